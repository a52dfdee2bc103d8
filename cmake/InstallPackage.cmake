# zvrpf_install_package(<package> TARGETS <target>... [HEADERS <dir>] [CONFIG <in>] [PKGCONFIG <in>])
# Installs targets and the files that find_package and pkg-config read to find them. The
# targets are exported under the namespace zv::.

# Where Debian's multiarch folders exist, the libraries go to lib/<multiarch> (lib/x86_64-linux-gnu),
# as GNUInstallDirs puts them for the prefix /usr and the Debian package wants them. One build has
# one layout, so every install of it does so, whatever its prefix; -DCMAKE_INSTALL_LIBDIR=lib
# chooses another. A build folder configured before this rule, with GNUInstallDirs' "lib", takes
# the multiarch folder once.
if(CMAKE_LIBRARY_ARCHITECTURE AND CMAKE_SYSTEM_NAME STREQUAL "Linux" AND NOT CMAKE_CROSSCOMPILING)
  set(zvrpf_multiarch_libdir "lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  if(NOT DEFINED CMAKE_INSTALL_LIBDIR
     OR (CMAKE_INSTALL_LIBDIR STREQUAL "lib" AND DEFINED CACHE{_GNUInstallDirs_LAST_CMAKE_INSTALL_PREFIX}
         AND NOT DEFINED CACHE{ZVRPF_MULTIARCH_LIBDIR}))
    set(CMAKE_INSTALL_LIBDIR "${zvrpf_multiarch_libdir}"
        CACHE PATH "Object code libraries (${zvrpf_multiarch_libdir})" FORCE)
  endif()
  set(ZVRPF_MULTIARCH_LIBDIR "${zvrpf_multiarch_libdir}" CACHE INTERNAL "")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

function(zvrpf_install_package package)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "HEADERS;CONFIG;PKGCONFIG" "TARGETS")
  set(config_dir "${CMAKE_INSTALL_LIBDIR}/cmake/${package}")

  install(
    TARGETS ${arg_TARGETS}
    EXPORT ${package}Targets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(DIRECTORY "${arg_HEADERS}/" DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT ${package}Targets NAMESPACE zv:: DESTINATION "${config_dir}")

  configure_package_config_file("${arg_CONFIG}" "${package}Config.cmake"
                                INSTALL_DESTINATION "${config_dir}")
  write_basic_package_version_file("${package}ConfigVersion.cmake"
                                   COMPATIBILITY SameMajorVersion)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${package}Config.cmake"
                "${CMAKE_CURRENT_BINARY_DIR}/${package}ConfigVersion.cmake"
          DESTINATION "${config_dir}")

  file(RELATIVE_PATH ZVRPF_PC_RELATIVE_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" ZVRPF_PC_RELATIVE_PREFIX "${ZVRPF_PC_RELATIVE_PREFIX}")
  configure_file("${arg_PKGCONFIG}" "${package}.pc" @ONLY)
  install(FILES "${CMAKE_CURRENT_BINARY_DIR}/${package}.pc"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endfunction()
