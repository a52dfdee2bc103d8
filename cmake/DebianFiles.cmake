# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) in its staging folder, before the Debian package is made
# from it: adds the copyright and the changelog that Debian wants in /usr/share/doc and the lintian
# overrides, and compresses the manual pages and the changelog as Debian wants them (gzip -9n),
# links among the pages pointing at the compressed files. Other generators get the staged files as
# they are.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
if(NOT CPACK_ZVRPF_GZIP)
  message(FATAL_ERROR "The Debian package needs gzip")
endif()
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "CPack's staging folder ${root} is missing")
endif()

function(gzip file)
  execute_process(COMMAND "${CPACK_ZVRPF_GZIP}" -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()

set(doc "${root}/${CPACK_ZVRPF_DOCDIR}")
file(COPY "${CPACK_ZVRPF_DEBIAN_DOC}/copyright" "${CPACK_ZVRPF_DEBIAN_DOC}/changelog"
     DESTINATION "${doc}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
gzip("${doc}/changelog")
# The lintian warnings that this one package draws by design, each with the reason.
file(COPY "${CPACK_ZVRPF_LINTIAN_OVERRIDES}" DESTINATION "${root}/share/lintian/overrides"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${root}/share/lintian/overrides/lintian-overrides"
     "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

file(GLOB_RECURSE pages LIST_DIRECTORIES false "${root}/${CPACK_ZVRPF_MANDIR}/*")
foreach(page IN LISTS pages)
  if(IS_SYMLINK "${page}")
    file(READ_SYMLINK "${page}" target)
    file(REMOVE "${page}")
    file(CREATE_LINK "${target}.gz" "${page}.gz" SYMBOLIC)
  elseif(NOT page MATCHES "\\.gz$")
    gzip("${page}")
  endif()
endforeach()
