# Checks a shared library's boundary: the symbols it exports are exactly those listed, it runs
# no static constructors of its own, when NEEDED is set it imports to_wstring from that library, and a DLL
# imports only from the system and the DLLs shipped beside it.
#   cmake -DFORMAT=elf|pe -DNM=... [-DREADELF=...] [-DOBJDUMP=... -DCXXFILT=...]
#         -DLIBRARY=... -DEXPECTED=list.txt [-DNEEDED=libname] [-DRUNTIME_STARTUP=regex]
#         [-DALSO_SYSTEM=dll;...]   (more system DLLs that this one may import)
#         -P CheckExports.cmake

cmake_policy(VERSION 3.21)

set(listing "")
if(FORMAT STREQUAL "pe")
  execute_process(COMMAND "${OBJDUMP}" -p "${LIBRARY}" OUTPUT_VARIABLE headers
                  COMMAND_ERROR_IS_FATAL ANY)
  # The export names follow "[Ordinal/Name Pointer] Table", one "[   N] name" a line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n(\t\\[ *[0-9]+\\] [^\n]+\n)*" table
               "${headers}")
  string(REPLACE "[Ordinal/Name Pointer] Table\n" "" table "${table}")
  string(REGEX REPLACE "\t\\[ *[0-9]+\\] " "" table "${table}")
  string(STRIP "${table}" table)
  if(table)
    string(REPLACE "\n" ";" names "${table}")
    execute_process(COMMAND "${CXXFILT}" ${names} OUTPUT_VARIABLE listing
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  # The import directory lists each DLL's functions below its name, one indented line each.
  set(imports_pattern "DLL Name: ${NEEDED}\n(\t[^\n]*\n)*\t[^\n]*to_wstring")

  # A clean Windows machine has the system's DLLs; the MinGW runtime and libzvi18n ship beside
  # ours. Nothing else may be imported.
  set(system kernel32.dll msvcrt.dll user32.dll advapi32.dll shell32.dll ole32.dll
             version.dll userenv.dll ${ALSO_SYSTEM})
  get_filename_component(library_dir "${LIBRARY}" DIRECTORY)
  file(GLOB beside RELATIVE "${library_dir}" "${library_dir}/*.dll")
  string(TOLOWER "${beside}" beside)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" import "${import}")
    string(TOLOWER "${import}" import)
    if(NOT import IN_LIST system AND NOT import IN_LIST beside)
      message(FATAL_ERROR "${LIBRARY} imports ${import}, which a clean Windows machine lacks")
    endif()
  endforeach()
else()
  execute_process(COMMAND "${NM}" -D --defined-only -C "${LIBRARY}" OUTPUT_VARIABLE listing
                  COMMAND_ERROR_IS_FATAL ANY)
  # "0000000000003498 T name": keep the name.
  string(REGEX REPLACE "[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f]+ [A-Za-z] ([^\n]+)"
                       "\\1" listing "${listing}")
  if(DEFINED NEEDED)
    execute_process(COMMAND "${READELF}" -d "${LIBRARY}" OUTPUT_VARIABLE headers
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(imports_pattern "\\(NEEDED\\)[^\n]*\\[${NEEDED}")
endif()
file(READ "${EXPECTED}" expected_listing)

# One name a list element. Brackets, as in "[abi:cxx11]", would keep CMake from splitting a
# list, so they become angle brackets here and in the messages.
function(to_list text out)
  string(STRIP "${text}" text)
  string(REPLACE "[" "<" text "${text}")
  string(REPLACE "]" ">" text "${text}")
  string(REPLACE "\n" ";" text "${text}")
  list(REMOVE_DUPLICATES text)
  list(SORT text)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()
to_list("${listing}" actual)
to_list("${expected_listing}" expected)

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
  message(FATAL_ERROR "${LIBRARY} does not import to_wstring from ${NEEDED}")
endif()

# Nothing of ours may run when the library is loaded or unloaded. A library that carries the
# C++ runtime inside names the runtime's own start-up code in RUNTIME_STARTUP (a regex).
execute_process(COMMAND "${NM}" "${LIBRARY}" OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "_GLOBAL__sub_[ID]_[^\n]*" startup "${symbols}")
foreach(symbol IN LISTS startup)
  if(NOT DEFINED RUNTIME_STARTUP OR NOT symbol MATCHES "${RUNTIME_STARTUP}")
    message(FATAL_ERROR "${LIBRARY} runs code of its own when it is loaded: ${symbol}")
  endif()
endforeach()
message(STATUS "${LIBRARY}: its boundary is as listed")
