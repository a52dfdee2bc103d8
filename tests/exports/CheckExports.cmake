# Checks a shared library's boundary: the symbols it exports are exactly those listed, it runs
# no static constructors of its own, and, when NEEDED is set, it imports from that library.
#   cmake -DFORMAT=elf|pe -DNM=... [-DREADELF=...] [-DOBJDUMP=... -DCXXFILT=...]
#         -DLIBRARY=... -DEXPECTED=list.txt [-DNEEDED=libname] -P CheckExports.cmake

set(actual "")
if(FORMAT STREQUAL "pe")
  execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}" OUTPUT_VARIABLE headers
                  COMMAND_ERROR_IS_FATAL ANY)
  # The export names follow "[Ordinal/Name Pointer] Table", one "[   N] name" a line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]+\n)*" table
               "${headers}")
  string(REGEX MATCHALL "\\] [^\n]+" names "${table}")
  list(TRANSFORM names REPLACE "^\\] " "")
  list(FILTER names EXCLUDE REGEX "^Table$")
  if(names)
    execute_process(COMMAND "${CXXFILT}" ${names} OUTPUT_VARIABLE demangled
                    COMMAND_ERROR_IS_FATAL ANY)
    string(STRIP "${demangled}" demangled)
    string(REPLACE "\n" ";" actual "${demangled}")
  endif()
  set(imports_pattern "DLL Name: ${NEEDED}")
else()
  execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}" OUTPUT_VARIABLE listing
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" lines "${listing}")
  foreach(line IN LISTS lines)
    # "0000000000003498 T name": keep the name.
    if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] (.+)$")
      list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(DEFINED NEEDED)
    execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE headers
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(imports_pattern "\\(NEEDED\\)[^\n]*\\[${NEEDED}")
endif()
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

if(DEFINED NEEDED AND NOT headers MATCHES "${imports_pattern}")
  message(FATAL_ERROR "${LIBRARY} does not import from ${NEEDED}")
endif()

# Nothing may run when the library is loaded or unloaded.
execute_process(COMMAND "${NM}" "${LIBRARY}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
if(symbols MATCHES "_GLOBAL__sub_I|_GLOBAL__sub_D")
  message(FATAL_ERROR "${LIBRARY} runs code of its own when it is loaded")
endif()
message(STATUS "${LIBRARY}: its boundary is as listed")
