# Uses the package as its README tells a newcomer to: installs it with nuget from the folder
# that holds it (no other source) into the program's folder, builds a program against its
# assembly, which the program's config finds there, and runs it with mono on a copy of the
# fixture under a name and in a folder of its own, then the README's example. Nothing is copied
# and no LD_LIBRARY_PATH set: the assembly must load the native library that the package carries.
#   cmake -DNUGET=nuget -DMCS=mcs -DMONO=mono -DPACKAGES=dir -DFIXTURE=file
#         -DSOURCE=bindings/csharp -P Install.cmake
if(DEFINED ENV{TMPDIR})
  set(temporary "$ENV{TMPDIR}")
else()
  set(temporary "/tmp")
endif()
string(RANDOM LENGTH 10 ALPHABET "abcdefghijklmnopqrstuvwxyz0123456789" tag)
set(work "${temporary}/zvpc-cs-install-${tag}")
set(app "${work}/app")
set(target "${work}/zvpc-cs-install-${tag}/zvpc-cs-install-${tag}")
get_filename_component(target_folder "${target}" DIRECTORY)
file(MAKE_DIRECTORY "${app}" "${target_folder}")

# Each step's failure is kept, not fatal, so that the folder is removed whatever happens.
execute_process(COMMAND "${NUGET}" install Zv.ProcessControl -Source "${PACKAGES}"
                        -OutputDirectory "${app}/packages" -ExcludeVersion -NoCache
                        -NonInteractive
                RESULT_VARIABLE failed)
set(package "${app}/packages/Zv.ProcessControl")
if(NOT failed)
  execute_process(COMMAND "${MCS}" -nologo -warnaserror "-out:${app}/Program.exe"
                          "-r:${package}/lib/net45/Zv.ProcessControl.dll"
                          "${SOURCE}/tests/install/Program.cs"
                  RESULT_VARIABLE failed)
endif()
if(NOT failed)
  file(WRITE "${app}/Program.exe.config"
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<configuration><runtime>\n"
       "  <assemblyBinding xmlns=\"urn:schemas-microsoft-com:asm.v1\">\n"
       "    <probing privatePath=\"packages/Zv.ProcessControl/lib/net45\" />\n"
       "  </assemblyBinding>\n</runtime></configuration>\n")
endif()
if(NOT failed)
  file(COPY_FILE "${FIXTURE}" "${target}" RESULT failed)
endif()
if(NOT failed)
  file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          "${MONO}" "${app}/Program.exe" "${target}"
                  WORKING_DIRECTORY "${work}"
                  RESULT_VARIABLE failed)
endif()
# The README's example too, as written: its first call makes a RestartList.
if(NOT failed)
  file(READ "${SOURCE}/README.md" readme)
  string(REGEX MATCH "```csharp\n([^`]*)```" _ "${readme}")
  file(WRITE "${app}/example/Example.cs" "${CMAKE_MATCH_1}")
  file(MAKE_DIRECTORY "${app}/example/MyApp")
  configure_file("${app}/Program.exe.config" "${app}/example/Example.exe.config" COPYONLY)
  file(CREATE_LINK "${app}/packages" "${app}/example/packages" SYMBOLIC)
  execute_process(COMMAND "${MCS}" -nologo -warnaserror "-out:${app}/example/Example.exe"
                          "-r:${package}/lib/net45/Zv.ProcessControl.dll" "${app}/example/Example.cs"
                  RESULT_VARIABLE failed)
endif()
if(NOT failed)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                          "${MONO}" "${app}/example/Example.exe"
                  WORKING_DIRECTORY "${app}/example"
                  OUTPUT_VARIABLE said RESULT_VARIABLE failed)
  if(NOT failed AND NOT said MATCHES "still running")
    set(failed "the example said nothing")
  endif()
endif()
file(REMOVE_RECURSE "${work}")
if(failed)
  message(FATAL_ERROR "The package's program failed: ${failed}")
endif()
