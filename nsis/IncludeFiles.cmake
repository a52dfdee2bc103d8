# The include files shipped with the NSIS plugin: its own, and the hook files for the installer
# frameworks that name one.
set(zvrpf_nsis_include_files zvProcess.nsh zvProcessTauri.nsh zvProcessElectron.nsh)
