# Makes the Debian package, unpacks it into a scratch root and checks what Debian wants of it: the
# copyright, a changelog whose latest entry is this version, a recommended bash-completion, compressed manual pages, the bash
# completions, the Windows plugins only when the build was asked for them, and with LINTIAN no
# lintian error.
#   cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUTPUT=dir -DROOT=dir -DVERSION=x.y.z
#         -DWINDOWS_PLUGINS=ON|OFF [-DLINTIAN=lintian] -P DebianPackage.cmake
file(REMOVE_RECURSE "${OUTPUT}" "${ROOT}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${CONFIG}" -B "${OUTPUT}"
                COMMAND_ERROR_IS_FATAL ANY)
file(GLOB packages "${OUTPUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUTPUT}, found: ${packages}")
endif()
execute_process(COMMAND dpkg-deb --info ${packages} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND dpkg-deb --field ${packages} Recommends OUTPUT_VARIABLE recommends
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT recommends MATCHES "bash-completion")
  message(FATAL_ERROR "the package does not recommend bash-completion, which its completions need")
endif()
execute_process(COMMAND dpkg-deb -x ${packages} "${ROOT}" COMMAND_ERROR_IS_FATAL ANY)

set(share "${ROOT}/usr/share")
foreach(file IN ITEMS doc/libzvrunningprocessfinder/copyright man/man3/libzvprocesscontrol.3.gz
                      man/man1/is-process-running.1.gz man/man1/close-process.1.gz
                      bash-completion/completions/is-process-running
                      bash-completion/completions/close-process)
  if(NOT EXISTS "${share}/${file}")
    message(FATAL_ERROR "the package lacks /usr/share/${file}")
  endif()
endforeach()
execute_process(COMMAND gzip -dc "${share}/doc/libzvrunningprocessfinder/changelog.gz"
                OUTPUT_VARIABLE changelog COMMAND_ERROR_IS_FATAL ANY)
if(NOT changelog MATCHES "^libzvrunningprocessfinder \\(${VERSION}\\) ")
  message(FATAL_ERROR "the changelog's latest entry is not ${VERSION}: add one to "
                      "CHANGELOG.md")
endif()
if(NOT WINDOWS_PLUGINS AND (EXISTS "${share}/nsis" OR EXISTS "${share}/zvprocessmsi"))
  message(FATAL_ERROR "the package holds Windows plugins that the build was not asked for")
endif()

if(LINTIAN)
  execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(as_root "")
  if(user STREQUAL "0")
    set(as_root --allow-root)
  endif()
  execute_process(COMMAND "${LINTIAN}" ${as_root} --fail-on error ${packages}
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "lintian finds errors in ${packages}")
  endif()
endif()
