; A stand-in for electron-builder's NSIS installer, written from its documented hook points only:
; the nsis.include script, customCheckAppRunning in place of the template's own check for the
; running app, customInit, customInstall, customUnInit and customUnInstall at their points,
; APP_EXECUTABLE_FILENAME, PRODUCT_NAME and ${isUpdated} (--updated here: electron-updater runs
; it, and starts the app itself). Its own check follows too, so that a main program left running
; fails the install.

!include StandInApp.nsh

!define APP_EXECUTABLE_FILENAME "${APP}-main.exe"
!define PRODUCT_NAME "${APP}"
!macro _isUpdated _a _b _t _f
  Push $R9
  ${GetParameters} $R9
  ClearErrors
  ${GetOptions} $R9 "--updated" $R9
  Pop $R9
  IfErrors `${_f}` `${_t}`
!macroend
!define isUpdated `"" isUpdated ""`
!include "${HOOKS}"

Function .onInit
  !ifmacrodef customInit
    !insertmacro customInit
  !endif
FunctionEnd

Function un.onInit
  !ifmacrodef customUnInit
    !insertmacro customUnInit
  !endif
FunctionEnd

Section Install
  !ifmacrodef customCheckAppRunning
    !insertmacro customCheckAppRunning
  !endif
  !insertmacro StandInCheckAppRunning
  !insertmacro StandInFiles
  !ifmacrodef customInstall
    !insertmacro customInstall
  !endif
  ${If} ${isUpdated}
    !insertmacro StandInStartMain
  ${EndIf}
SectionEnd

Section Uninstall
  !ifmacrodef customCheckAppRunning
    !insertmacro customCheckAppRunning
  !endif
  !insertmacro StandInCheckAppRunning
  !ifmacrodef customUnInstall
    !insertmacro customUnInstall
  !endif
  !insertmacro StandInRemoveFiles
SectionEnd
