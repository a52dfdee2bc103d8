# Compares the dynamic symbols a shared library defines with the list it is meant to export,
# that it has no static constructors, and, when NEEDED is set in the environment, that it
# names that library as a dependency.
#   cmake -DNM=nm -DREADELF=readelf -DLIBRARY=lib.so -DEXPECTED=list.txt -P CheckExports.cmake

execute_process(
  COMMAND "${NM}" -D --defined-only -C "${LIBRARY}"
  OUTPUT_VARIABLE listing
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()

string(REPLACE "\n" ";" lines "${listing}")
set(actual "")
foreach(line IN LISTS lines)
  # "0000000000003498 T name": keep the name.
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
    list(APPEND actual "${CMAKE_MATCH_1}")
  endif()
endforeach()
list(REMOVE_DUPLICATES actual)
list(SORT actual)

file(STRINGS "${EXPECTED}" expected)
list(SORT expected)

if(NOT actual STREQUAL expected)
  set(extra ${actual})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${actual})
  list(JOIN extra "\n  " extra)
  list(JOIN missing "\n  " missing)
  message(FATAL_ERROR "${LIBRARY} exports differ from ${EXPECTED}\n"
                      "exported but not listed:\n  ${extra}\nlisted but not exported:\n  ${missing}")
endif()

if(DEFINED ENV{NEEDED})
  execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE dynamic)
  if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[$ENV{NEEDED}")
    message(FATAL_ERROR "${LIBRARY} does not name $ENV{NEEDED} as NEEDED")
  endif()
endif()
# Nothing may run when the library is loaded or unloaded: no static constructors of its own.
execute_process(COMMAND "${NM}" "${LIBRARY}" OUTPUT_VARIABLE symbols)
if(symbols MATCHES "_GLOBAL__sub_I|_GLOBAL__sub_D")
  message(FATAL_ERROR "${LIBRARY} runs code of its own when it is loaded")
endif()
message(STATUS "${LIBRARY}: exports as listed")
