; A stand-in for Tauri 2's NSIS installer, written from its documents only: the installerHooks
; file with the NSIS_HOOK_PREINSTALL, NSIS_HOOK_POSTINSTALL, NSIS_HOOK_PREUNINSTALL and
; NSIS_HOOK_POSTUNINSTALL macros, inserted with !ifmacrodef where the configuration schema says
; they run (tauri-utils' NsisConfig::installer_hooks); the updater's switches /P or /S with /R
; (WindowsUpdateInstallMode::nsis_args), /NS and /UPDATE, of which /R starts the app again after
; the installation. MAINBINARYNAME, the main program's name without its extension, is named in
; projects' hook files in bug-tracker threads, and the order of NSIS_HOOK_PREINSTALL before the
; template's check for the running app comes from a pull request (tauri-apps/tauri#10271). It
; declares none of the template's variables ($UpdateMode, $PassiveMode), so a hook file that
; relied on them would not build.

!include StandInApp.nsh

!define MAINBINARYNAME "${APP}-main"
!include "${HOOKS}"
!insertmacro StandInCallbacks

Section Install
  !ifmacrodef NSIS_HOOK_PREINSTALL
    !insertmacro NSIS_HOOK_PREINSTALL
  !endif
  !insertmacro StandInCheckAppRunning
  !insertmacro StandInFiles
  !ifmacrodef NSIS_HOOK_POSTINSTALL
    !insertmacro NSIS_HOOK_POSTINSTALL
  !endif
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/R" $R1
  ${IfNot} ${Errors}
    !insertmacro StandInStartMain
  ${EndIf}
SectionEnd

Section Uninstall
  !ifmacrodef NSIS_HOOK_PREUNINSTALL
    !insertmacro NSIS_HOOK_PREUNINSTALL
  !endif
  !insertmacro StandInCheckAppRunning
  !insertmacro StandInRemoveFiles
  !ifmacrodef NSIS_HOOK_POSTUNINSTALL
    !insertmacro NSIS_HOOK_POSTUNINSTALL
  !endif
SectionEnd
