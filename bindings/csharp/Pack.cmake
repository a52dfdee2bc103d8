# Stages the assembly (with its XML documentation beside it) and the native libraries given,
# packs them with nuget, and checks that the package holds each where .NET and mono look for it.
#   cmake -DNUGET=nuget -DSOURCE=dir -DSTAGING=dir -DASSEMBLY=file
#         -DNATIVE="rid=file;..." -P Pack.cmake
# For example linux-x64=build/debug/lib/libzvprocesscontrol.so.1 and, from the Windows builds,
# win-x64=build/mingw/bin/libzvprocesscontrol.dll with the runtime DLLs beside it, each an entry.
# The build's target csharp_package runs it for the build's own library.
file(REMOVE_RECURSE "${STAGING}")
file(MAKE_DIRECTORY "${STAGING}/lib/net45")
get_filename_component(assembly_dir "${ASSEMBLY}" DIRECTORY)
get_filename_component(assembly_name "${ASSEMBLY}" NAME_WLE)
file(COPY "${ASSEMBLY}" "${assembly_dir}/${assembly_name}.xml"
          "${SOURCE}/Zv.ProcessControl.dll.config" DESTINATION "${STAGING}/lib/net45")
file(COPY "${SOURCE}/README.md" "${SOURCE}/../../LICENSE" DESTINATION "${STAGING}")
set(expected "lib/net45/Zv.ProcessControl.dll" "lib/net45/Zv.ProcessControl.xml"
             "lib/net45/Zv.ProcessControl.dll.config" "README.md" "LICENSE")
foreach(entry IN LISTS NATIVE)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 rid)
  list(GET parts 1 library)
  # The library under the names it is asked for; what it needs beside it (a Windows build's
  # runtime DLLs and 64-bit helper) under its own. On Linux .NET asks for
  # libzvprocesscontrol.so, and mono for the name that the .dll.config maps, the soname, which
  # is also all that an installed library has without its development files.
  get_filename_component(name "${library}" NAME)
  if(name MATCHES "^libzvprocesscontrol" AND rid MATCHES "^win")
    set(names "libzvprocesscontrol.dll")
  elseif(name MATCHES "^libzvprocesscontrol" AND rid MATCHES "^osx")
    set(names "libzvprocesscontrol.dylib")
  elseif(name MATCHES "^libzvprocesscontrol")
    set(names "libzvprocesscontrol.so" "libzvprocesscontrol.so.1")
  else()
    set(names "${name}")
  endif()
  file(MAKE_DIRECTORY "${STAGING}/runtimes/${rid}/native")
  foreach(name IN LISTS names)
    file(COPY_FILE "${library}" "${STAGING}/runtimes/${rid}/native/${name}")
    list(APPEND expected "runtimes/${rid}/native/${name}")
  endforeach()
endforeach()
configure_file("${SOURCE}/Zv.ProcessControl.nuspec" "${STAGING}/Zv.ProcessControl.nuspec" COPYONLY)
file(READ "${SOURCE}/Zv.ProcessControl.nuspec" nuspec)
string(REGEX MATCH "<version>([^<]+)</version>" _ "${nuspec}")
set(version "${CMAKE_MATCH_1}")
execute_process(COMMAND "${NUGET}" pack "${STAGING}/Zv.ProcessControl.nuspec" -BasePath "${STAGING}"
                        -OutputDirectory "${STAGING}" -NonInteractive
                WORKING_DIRECTORY "${STAGING}" COMMAND_ERROR_IS_FATAL ANY)
set(package "${STAGING}/Zv.ProcessControl.${version}.nupkg")
file(ARCHIVE_EXTRACT INPUT "${package}" DESTINATION "${STAGING}/unpacked")
foreach(entry IN LISTS expected)
  if(NOT EXISTS "${STAGING}/unpacked/${entry}")
    message(FATAL_ERROR "${package} lacks ${entry}")
  endif()
endforeach()
message(STATUS "${package}: ${expected}")
