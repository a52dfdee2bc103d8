# Stages the assembly and the native libraries given, packs them with nuget, and checks that the
# package holds each where .NET looks for it.
#   cmake -DNUGET=nuget -DSOURCE=dir -DSTAGING=dir -DASSEMBLY=file
#         -DNATIVE="rid=file;..." -P Pack.cmake
# For example linux-x64=build/debug/lib/libzvprocesscontrol.so.1 and, from the Windows builds,
# win-x64=build/mingw/bin/libzvprocesscontrol.dll with the runtime DLLs beside it, each an entry.
file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${STAGING}/lib/net45")
file(COPY "${ASSEMBLY}" "${SOURCE}/Zv.ProcessControl.dll.config" DESTINATION "${STAGING}/lib/net45")
set(expected "lib/net45/Zv.ProcessControl.dll")
foreach(entry IN LISTS NATIVE)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 rid)
  list(GET parts 1 library)
  # The library under the name .NET asks for; what it needs beside it (a Windows build's
  # runtime DLLs and 64-bit helper) under its own.
  get_filename_component(name "${library}" NAME)
  if(name MATCHES "^libzvprocesscontrol" AND rid MATCHES "^win")
    set(name "libzvprocesscontrol.dll")
  elseif(name MATCHES "^libzvprocesscontrol")
    set(name "libzvprocesscontrol.so")
  endif()
  file(MAKE_DIRECTORY "${STAGING}/runtimes/${rid}/native")
  file(COPY_FILE "${library}" "${STAGING}/runtimes/${rid}/native/${name}")
  list(APPEND expected "runtimes/${rid}/native/${name}")
endforeach()
configure_file("${SOURCE}/Zv.ProcessControl.nuspec" "${STAGING}/Zv.ProcessControl.nuspec" COPYONLY)
execute_process(COMMAND "${NUGET}" pack "${STAGING}/Zv.ProcessControl.nuspec" -BasePath "${STAGING}"
                        -OutputDirectory "${STAGING}" -NonInteractive
                WORKING_DIRECTORY "${STAGING}" COMMAND_ERROR_IS_FATAL ANY)
set(package "${STAGING}/Zv.ProcessControl.1.7.0.nupkg")
file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${STAGING}/unpacked")
foreach(entry IN LISTS expected)
  if(NOT EXISTS "${STAGING}/unpacked/${entry}")
    message(FATAL_ERROR "${package} lacks ${entry}")
  endif()
endforeach()
message(STATUS "${package}: ${expected}")
