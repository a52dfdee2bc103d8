; A stand-in for Tauri 2's NSIS installer, written from its documented hook points only: the
; installerHooks file, the NSIS_HOOK_PREINSTALL, NSIS_HOOK_POSTINSTALL, NSIS_HOOK_PREUNINSTALL
; and NSIS_HOOK_POSTUNINSTALL macros inserted with !ifmacrodef, MAINBINARYNAME, and the variables
; $UpdateMode (/UPDATE here: the updater runs it, and it starts the app itself) and $PassiveMode
; (/P). Its check for the running app comes after NSIS_HOOK_PREINSTALL, as since Tauri 2.

!include StandInApp.nsh

!define MAINBINARYNAME "${APP}-main"
Var UpdateMode
Var PassiveMode
!include "${HOOKS}"

Function .onInit
  ${GetParameters} $R0
  StrCpy $UpdateMode 0
  StrCpy $PassiveMode 0
  ClearErrors
  ${GetOptions} $R0 "/UPDATE" $R1
  ${IfNot} ${Errors}
    StrCpy $UpdateMode 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/P" $R1
  ${IfNot} ${Errors}
    StrCpy $PassiveMode 1
  ${EndIf}
FunctionEnd

Section Install
  !ifmacrodef NSIS_HOOK_PREINSTALL
    !insertmacro NSIS_HOOK_PREINSTALL
  !endif
  !insertmacro StandInCheckAppRunning
  !insertmacro StandInFiles
  !ifmacrodef NSIS_HOOK_POSTINSTALL
    !insertmacro NSIS_HOOK_POSTINSTALL
  !endif
  ${If} $UpdateMode = 1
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
