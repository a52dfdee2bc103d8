# Puts the MinGW runtime DLLs that the project's Windows binaries import beside them, in the build
# tree and in the install tree, so that they run in place and a clean Windows machine needs
# nothing else.
#   zvrpf_ship_mingw_runtime(<target>)
find_program(ZVRPF_MINGW_OBJDUMP NAMES ${CMAKE_OBJDUMP} objdump REQUIRED)
set(zvrpf_ship_runtime_script "${CMAKE_CURRENT_LIST_DIR}/ShipMingwRuntime.cmake")

function(zvrpf_ship_mingw_runtime target)
  add_custom_command(
    TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} -DOBJDUMP=${ZVRPF_MINGW_OBJDUMP}
            -DBINARIES=$<TARGET_FILE:${target}> -DDESTINATION=$<TARGET_FILE_DIR:${target}> -P
            ${zvrpf_ship_runtime_script}
    VERBATIM)
endfunction()

# Run last, once every binary is in place (install rules run in the order they are declared).
# `cmake --install --strip` strips the runtime DLLs too, which Debian ships with their symbols.
function(zvrpf_install_mingw_runtime)
  install(
    CODE "set(strip \"\")
          if(CMAKE_INSTALL_DO_STRIP)
            set(strip \"-DSTRIP=${CMAKE_STRIP}\")
          endif()
          execute_process(COMMAND \"${CMAKE_COMMAND}\" -DCOMPILER=${CMAKE_CXX_COMPILER}
            -DOBJDUMP=${ZVRPF_MINGW_OBJDUMP} \${strip}
            \"-DDIRECTORY=\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\"
            -P \"${zvrpf_ship_runtime_script}\" COMMAND_ERROR_IS_FATAL ANY)")
endfunction()
