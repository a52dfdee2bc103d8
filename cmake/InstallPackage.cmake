# zvrpf_install_package(<package> TARGETS <target>... [HEADERS <dir>] [CONFIG <in>] [PKGCONFIG <in>])
# Installs targets and the files that find_package and pkg-config read to find them. The
# targets are exported under the namespace zv::.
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
