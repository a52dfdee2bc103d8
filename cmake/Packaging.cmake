# cpack -G DEB: one package with the libraries, their development files and the program.
set(CPACK_PACKAGE_NAME "libzvrunningprocessfinder")
set(CPACK_PACKAGE_VENDOR "libzvrunningprocessfinder developers")
set(CPACK_PACKAGE_CONTACT "libzvrunningprocessfinder developers <maintainers@invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
# Dependencies come from what the binaries link, as dpkg-shlibdeps reads them; the package's own
# libraries are resolved within it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/lib")
include(CPack)
