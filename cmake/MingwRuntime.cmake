# Puts the MinGW runtime DLLs beside the programs, so that they run from the build tree and a
# clean Windows machine needs nothing else.
set(zvrpf_mingw_runtime "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "The MinGW runtime ${dll} was not found")
  endif()
  list(APPEND zvrpf_mingw_runtime "${path}")
endforeach()
add_custom_target(zvrpf_mingw_runtime ALL
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${zvrpf_mingw_runtime} "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
  COMMENT "Copying the MinGW runtime DLLs")
if(ZVRPF_INSTALL)
  install(FILES ${zvrpf_mingw_runtime} DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
