# Starts or stops the Wine prefix that one run of the Windows tests uses, so that no state leaks
# between runs or into the user's home.
#   cmake -DACTION=start|stop -DWINE=wine64 -DWINESERVER=wineserver -DPREFIX=dir -P Wine.cmake
set(ENV{WINEPREFIX} "${PREFIX}")
set(ENV{WINEDEBUG} "-all")
set(ENV{LC_ALL} "C.UTF-8")
# Wine would otherwise offer to install Mono and Gecko into the new prefix.
set(ENV{WINEDLLOVERRIDES} "mscoree,mshtml=")

if(ACTION STREQUAL "start")
  if(EXISTS "${PREFIX}")
    execute_process(COMMAND "${WINESERVER}" -k)
    file(REMOVE_RECURSE "${PREFIX}")
  endif()
  execute_process(COMMAND "${WINE}" wineboot --init RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "wineboot failed in ${PREFIX}")
  endif()
  # With no display, Wine creates windows only through its null driver; the server is
  # restarted so that the next program reads the setting.
  execute_process(COMMAND "${WINE}" reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f
                  RESULT_VARIABLE result OUTPUT_QUIET)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "could not choose Wine's null display driver in ${PREFIX}")
  endif()
  execute_process(COMMAND "${WINESERVER}" -w)
else()
  execute_process(COMMAND "${WINESERVER}" -k)
  execute_process(COMMAND "${WINESERVER}" -w)
  file(REMOVE_RECURSE "${PREFIX}")
endif()
