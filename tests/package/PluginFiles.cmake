# Checks that an installed tree holds the Windows plugins: the NSIS plugin for each target, in
# NSIS's own layout, with its include files, and the Windows Installer custom actions for each
# architecture, with their WiX fragment; each DLL of its architecture.
#   cmake -DROOT=prefix [-DNSIS_TARGETS=x86-unicode;amd64-unicode] [-DMSI_ARCHITECTURES=x64;x86]
#         -DOBJDUMP=objdump -P PluginFiles.cmake

function(check_dll dll format)
  if(NOT EXISTS "${dll}")
    message(FATAL_ERROR "${dll} is missing")
  endif()
  execute_process(COMMAND "${OBJDUMP}" -f "${dll}" OUTPUT_VARIABLE header COMMAND_ERROR_IS_FATAL ANY)
  if(NOT header MATCHES "file format ${format}")
    message(FATAL_ERROR "${dll} is not ${format}:\n${header}")
  endif()
endfunction()

function(check_file file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${file} is missing")
  endif()
endfunction()

# Each of names as a DLL at pattern, "<name>" replaced by it: 64-bit for sixty_four, else 32-bit.
function(check_dlls names pattern sixty_four)
  foreach(name IN LISTS names)
    string(REPLACE "<name>" "${name}" dll "${pattern}")
    if(name STREQUAL sixty_four)
      check_dll("${dll}" pei-x86-64)
    else()
      check_dll("${dll}" pei-i386)
    endif()
  endforeach()
endfunction()

check_dlls("${NSIS_TARGETS}" "${ROOT}/share/nsis/Plugins/<name>/zvProcess.dll" amd64-unicode)
if(NSIS_TARGETS)
  foreach(include_file IN ITEMS zvProcess.nsh zvProcessTauri.nsh zvProcessElectron.nsh)
    check_file("${ROOT}/share/nsis/Include/${include_file}")
  endforeach()
endif()
check_dlls("${MSI_ARCHITECTURES}" "${ROOT}/share/zvprocessmsi/<name>/zvProcessMsi.dll" x64)
if(MSI_ARCHITECTURES)
  check_file("${ROOT}/share/zvprocessmsi/zvProcessMsi.wxi")
endif()
message(STATUS "${ROOT}: the NSIS plugin for ${NSIS_TARGETS}, the custom actions for "
               "${MSI_ARCHITECTURES}, with their include files")
