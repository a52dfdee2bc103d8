# On Linux, cross-builds the NSIS plugin for both of NSIS's Unicode targets with this project's
# own Windows toolchains, and installs it where Debian's NSIS looks for plugins, so that the
# packages carry it for installers built on Linux. Left out, with a note, when the MinGW-w64
# compilers or NSIS's plugin API are missing.
include(ExternalProject)

set(zvrpf_nsis_targets "")
foreach(architecture IN ITEMS x86_64 i686)
  if(architecture STREQUAL "x86_64")
    set(nsis_target amd64-unicode)
  else()
    set(nsis_target x86-unicode)
  endif()
  find_program(ZVRPF_MINGW_CXX_${architecture} ${architecture}-w64-mingw32-g++-posix)
  find_file(ZVRPF_NSIS_PLUGINAPI_${architecture} libpluginapi-${nsis_target}.a
            PATHS /usr/${architecture}-w64-mingw32/lib/nsis NO_DEFAULT_PATH)
  if(NOT ZVRPF_MINGW_CXX_${architecture} OR NOT ZVRPF_NSIS_PLUGINAPI_${architecture})
    message(STATUS "The ${nsis_target} NSIS plugin is not built: it needs "
                   "g++-mingw-w64-${architecture}-posix and nsis-pluginapi")
    continue()
  endif()

  set(binary_dir "${PROJECT_BINARY_DIR}/nsis-${nsis_target}")
  # This project again, configured for Windows with only its libraries and the plugin.
  ExternalProject_Add(
    zvProcess-${nsis_target}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${binary_dir}"
    CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${architecture}-w64-mingw32.cmake"
               -DCMAKE_BUILD_TYPE=Release -DZVRPF_BUILD_TESTS=OFF -DZVRPF_BUILD_CLI=OFF
               -DZVRPF_INSTALL=OFF -DZVRPF_BUILD_NSIS_PLUGIN=ON
               -DZVRPF_WARNINGS_AS_ERRORS=${ZVRPF_WARNINGS_AS_ERRORS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  install(FILES "${binary_dir}/nsis/Plugins/${nsis_target}/zvProcess.dll"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/nsis/Plugins/${nsis_target})
  list(APPEND zvrpf_nsis_targets ${nsis_target})
endforeach()
if(zvrpf_nsis_targets)
  install(FILES "${PROJECT_SOURCE_DIR}/nsis/zvProcess.nsh"
          DESTINATION ${CMAKE_INSTALL_DATADIR}/nsis/Include)
endif()
