# With ZVRPF_INSTALL_WINDOWS_PLUGINS on Linux, cross-builds the Windows plugins for both
# architectures with this project's own Windows toolchains, and installs them, so that the
# packages carry them for installers built on Linux: the NSIS plugin where Debian's NSIS looks for
# plugins, for both of NSIS's Unicode targets, and the Windows Installer custom actions with their
# WiX fragment. Asked for, they are all there or the configuration fails: the MinGW-w64 compilers
# and NSIS's plugin API must be installed.
include(ExternalProject)

set(zvrpf_nsis_targets "")
set(zvrpf_msi_architectures "")
foreach(architecture IN ITEMS x86_64 i686)
  if(architecture STREQUAL "x86_64")
    set(nsis_target amd64-unicode)
    set(msi_architecture x64)
  else()
    set(nsis_target x86-unicode)
    set(msi_architecture x86)
  endif()
  find_program(ZVRPF_MINGW_CXX_${architecture} ${architecture}-w64-mingw32-g++-posix)
  if(NOT ZVRPF_MINGW_CXX_${architecture})
    message(FATAL_ERROR "The ${msi_architecture} Windows plugins need "
                        "g++-mingw-w64-${architecture}-posix (ZVRPF_INSTALL_WINDOWS_PLUGINS)")
  endif()
  find_file(ZVRPF_NSIS_PLUGINAPI_${architecture} libpluginapi-${nsis_target}.a
            PATHS /usr/${architecture}-w64-mingw32/lib/nsis NO_DEFAULT_PATH)
  set(nsis OFF)
  if(ZVRPF_BUILD_NSIS_PLUGIN AND ZVRPF_NSIS_PLUGINAPI_${architecture})
    set(nsis ON)
  elseif(ZVRPF_BUILD_NSIS_PLUGIN)
    message(FATAL_ERROR "The ${nsis_target} NSIS plugin needs nsis-pluginapi "
                        "(ZVRPF_INSTALL_WINDOWS_PLUGINS)")
  endif()
  set(msi ${ZVRPF_BUILD_MSI_ACTIONS})

  set(binary_dir "${PROJECT_BINARY_DIR}/plugins-${msi_architecture}")
  # This project again, configured for Windows without its tests. Its own install, which this
  # one does not run, is the Windows SDK that scripts/release packs.
  ExternalProject_Add(
    zvrpf-plugins-${msi_architecture}
    SOURCE_DIR "${PROJECT_SOURCE_DIR}"
    BINARY_DIR "${binary_dir}"
    CMAKE_ARGS "-DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/${architecture}-w64-mingw32.cmake"
               -DCMAKE_BUILD_TYPE=Release -DZVRPF_BUILD_TESTS=OFF -DZVRPF_BUILD_CLI=ON
               -DZVRPF_INSTALL=ON -DZVRPF_BUILD_NSIS_PLUGIN=${nsis} -DZVRPF_BUILD_MSI_ACTIONS=${msi}
               -DZVRPF_WARNINGS_AS_ERRORS=${ZVRPF_WARNINGS_AS_ERRORS}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)
  if(nsis)
    install(FILES "${binary_dir}/nsis/Plugins/${nsis_target}/zvProcess.dll"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/nsis/Plugins/${nsis_target})
    list(APPEND zvrpf_nsis_targets ${nsis_target})
  endif()
  if(msi)
    install(FILES "${binary_dir}/msi/${msi_architecture}/zvProcessMsi.dll"
            DESTINATION ${CMAKE_INSTALL_DATADIR}/zvprocessmsi/${msi_architecture})
    list(APPEND zvrpf_msi_architectures ${msi_architecture})
  endif()
endforeach()
if(zvrpf_nsis_targets)
  include("${PROJECT_SOURCE_DIR}/nsis/IncludeFiles.cmake")
  list(TRANSFORM zvrpf_nsis_include_files PREPEND "${PROJECT_SOURCE_DIR}/nsis/")
  install(FILES ${zvrpf_nsis_include_files} DESTINATION ${CMAKE_INSTALL_DATADIR}/nsis/Include)
endif()
if(zvrpf_msi_architectures)
  install(FILES "${PROJECT_SOURCE_DIR}/msi/zvProcessMsi.wxi" DESTINATION ${CMAKE_INSTALL_DATADIR}/zvprocessmsi)
endif()

# The notices of the MinGW-w64 runtime that the plugins carry linked in, as Debian's packages of
# it state them, beside the package's copyright; scripts/release puts the same file beside the
# Windows downloads' binaries.
set(ZVRPF_RUNTIME_NOTICES "${PROJECT_BINARY_DIR}/THIRD-PARTY-NOTICES.txt")
file(WRITE "${ZVRPF_RUNTIME_NOTICES}"
     "The Windows binaries of libzvrunningprocessfinder carry parts of the MinGW-w64 runtime,\n"
     "linked in or as DLLs beside them: the GCC runtime libraries (libgcc, libstdc++),\n"
     "winpthreads and the mingw-w64 CRT start-up code. Their notices follow, as Debian's\n"
     "packages of them state them.\n")
foreach(package IN ITEMS gcc-mingw-w64-base mingw-w64-x86-64-dev)
  set(copyright "/usr/share/doc/${package}/copyright")
  if(NOT EXISTS "${copyright}")
    message(FATAL_ERROR "The plugins' runtime notices need ${copyright} (ZVRPF_INSTALL_WINDOWS_PLUGINS)")
  endif()
  file(READ "${copyright}" notices)
  file(APPEND "${ZVRPF_RUNTIME_NOTICES}" "\n==== ${package}: ${copyright}\n\n${notices}")
endforeach()
install(FILES "${ZVRPF_RUNTIME_NOTICES}" DESTINATION ${CMAKE_INSTALL_DOCDIR})
