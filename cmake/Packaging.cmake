# cpack -G DEB: one package with the libraries, their development files, both programs, their
# manual pages and bash completions. What it holds depends only on this build's options, never on
# what else the build machine has installed.
set(ZVRPF_PACKAGE_CONTACT
    "libzvrunningprocessfinder developers <maintainers@libzvrunningprocessfinder.invalid>"
    CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")

set(CPACK_PACKAGE_NAME "libzvrunningprocessfinder")
set(CPACK_PACKAGE_VENDOR "libzvrunningprocessfinder developers")
set(CPACK_PACKAGE_CONTACT "${ZVRPF_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
file(READ "${PROJECT_SOURCE_DIR}/cmake/package/description.txt" CPACK_PACKAGE_DESCRIPTION)
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "libs")
# Dependencies come from what the binaries link, as dpkg-shlibdeps reads them; the package's own
# libraries are resolved within it.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS "${CMAKE_BINARY_DIR}/lib")
# Without it the completions it ships do nothing on a minimal system.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "bash-completion")
# A shlibs file for the packages that link the libraries, and the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${PROJECT_SOURCE_DIR}/cmake/package/triggers")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What Debian wants beside the files that the install rules put in place: the copyright and the
# changelog in /usr/share/doc, the manual pages compressed, and the lintian overrides that say why
# the warnings left are expected. DebianFiles.cmake adds them in CPack's staging folder.
set(ZVRPF_DEBIAN_DOC "${PROJECT_BINARY_DIR}/debian-doc")
configure_file("${PROJECT_SOURCE_DIR}/cmake/package/copyright.in" "${ZVRPF_DEBIAN_DOC}/copyright"
               @ONLY)
include("${PROJECT_SOURCE_DIR}/cmake/DebianChangelog.cmake")
zvrpf_debian_changelog("${PROJECT_SOURCE_DIR}/CHANGELOG.md" "${ZVRPF_DEBIAN_DOC}/changelog"
                       "${CPACK_PACKAGE_NAME}" "${ZVRPF_PACKAGE_CONTACT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/CHANGELOG.md")
set(CPACK_ZVRPF_DEBIAN_DOC "${ZVRPF_DEBIAN_DOC}")
set(CPACK_ZVRPF_DOCDIR "${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME}")
set(CPACK_ZVRPF_MANDIR "${CMAKE_INSTALL_MANDIR}")
set(CPACK_ZVRPF_LINTIAN_OVERRIDES "${PROJECT_SOURCE_DIR}/cmake/package/lintian-overrides")
find_program(ZVRPF_GZIP gzip)
set(CPACK_ZVRPF_GZIP "${ZVRPF_GZIP}")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/DebianFiles.cmake")
include(CPack)
