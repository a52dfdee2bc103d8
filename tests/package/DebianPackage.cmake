# Makes the Debian package and unpacks it into a scratch root.
#   cmake -DCPACK=cpack -DCONFIG=CPackConfig.cmake -DOUTPUT=dir -DROOT=dir -P DebianPackage.cmake
file(REMOVE_RECURSE "${OUTPUT}" "${ROOT}")
execute_process(COMMAND "${CPACK}" -G DEB --config "${CONFIG}" -B "${OUTPUT}"
                COMMAND_ERROR_IS_FATAL ANY)
file(GLOB packages "${OUTPUT}/*.deb")
list(LENGTH packages count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one package in ${OUTPUT}, found: ${packages}")
endif()
execute_process(COMMAND dpkg-deb --info ${packages} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND dpkg-deb -x ${packages} "${ROOT}" COMMAND_ERROR_IS_FATAL ANY)
