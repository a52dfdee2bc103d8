# zvrpf_embed_inspect64(<target>)
# A 32-bit plugin that is loaded alone (NSIS's, Windows Installer's) carries the 64-bit helper
# inside as its ZVPC_INSPECT64 resource and writes it out where the library looks when a call
# needs it. Does nothing in a 64-bit build or where the helper is not built.
function(zvrpf_embed_inspect64 target)
  get_property(inspect64 GLOBAL PROPERTY ZVRPF_INSPECT64)
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4 OR NOT inspect64)
    return()
  endif()
  enable_language(RC)
  set(resource "${CMAKE_CURRENT_BINARY_DIR}/${target}Inspect64.rc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/Inspect64Resource.rc.in" "${resource}" @ONLY)
  target_sources(${target} PRIVATE "${resource}")
  set_source_files_properties("${resource}" PROPERTIES OBJECT_DEPENDS "${inspect64}")
  add_dependencies(${target} zvpc_inspect64)
endfunction()
