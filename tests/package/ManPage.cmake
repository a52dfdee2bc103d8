# Renders a manual page with groff and fails on any warning; with FUNCTIONS, also fails when the
# page leaves one of those functions unnamed.
#   cmake -DGROFF=groff -DPAGE=page.3 [-DFUNCTIONS=zvpc_find;...] -P ManPage.cmake
execute_process(COMMAND "${GROFF}" -man -Tutf8 -ww -z "${PAGE}" RESULT_VARIABLE result
                ERROR_VARIABLE warnings)
if(NOT result EQUAL 0 OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "${PAGE} does not render cleanly (${result}):\n${warnings}")
endif()
file(READ "${PAGE}" text)
foreach(function IN LISTS FUNCTIONS)
  if(NOT text MATCHES "(^|[^a-z_])${function}([^a-z_]|$)")
    message(FATAL_ERROR "${PAGE} does not name ${function}")
  endif()
endforeach()
