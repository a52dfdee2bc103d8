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
else()
  execute_process(COMMAND "${WINESERVER}" -k)
  execute_process(COMMAND "${WINESERVER}" -w)
  file(REMOVE_RECURSE "${PREFIX}")
endif()
