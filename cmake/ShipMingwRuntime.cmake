# Copies the MinGW runtime DLLs that Windows binaries import, directly or through each other,
# into a folder beside them, so that a clean Windows machine needs nothing else. The names come
# from the import tables, since they differ between the 32-bit and 64-bit runtimes.
#   cmake -DCOMPILER=g++ -DOBJDUMP=objdump -DDESTINATION=dir [-DSTRIP=strip]
#         (-DBINARIES=file;... | -DDIRECTORY=dir, every .exe and .dll in it) -P ShipMingwRuntime.cmake
# With STRIP, the copies lose their symbols.

cmake_policy(VERSION 3.21)

if(DEFINED DIRECTORY)
  file(GLOB BINARIES "${DIRECTORY}/*.exe" "${DIRECTORY}/*.dll")
  # The 64-bit helper of a 32-bit build is linked statically, and this objdump cannot read it.
  list(FILTER BINARIES EXCLUDE REGEX "/zvpc-inspect64\\.exe$")
  set(DESTINATION "${DIRECTORY}")
endif()

set(pending ${BINARIES})
set(seen "")
while(pending)
  list(POP_FRONT pending binary)
  execute_process(COMMAND "${OBJDUMP}" -p "${binary}" OUTPUT_VARIABLE headers
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
  foreach(import IN LISTS imports)
    string(REPLACE "DLL Name: " "" import "${import}")
    string(TOLOWER "${import}" key)
    if(key IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${key}")
    # The compiler knows the path of its own runtime's DLLs; for the system's it echoes the name.
    execute_process(COMMAND "${COMPILER}" -print-file-name=${import} OUTPUT_VARIABLE runtime
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(IS_ABSOLUTE "${runtime}" AND EXISTS "${runtime}")
      file(COPY_FILE "${runtime}" "${DESTINATION}/${import}" ONLY_IF_DIFFERENT)
      if(STRIP)
        execute_process(COMMAND "${STRIP}" --strip-unneeded "${DESTINATION}/${import}"
                        COMMAND_ERROR_IS_FATAL ANY)
      endif()
      list(APPEND pending "${runtime}")
    endif()
  endforeach()
endwhile()
