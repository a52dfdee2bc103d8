; A stand-in for electron-builder's NSIS installer, written from its documents and bug-tracker
; threads only. Documented (the NSIS page's custom script): the nsis.include script, customInit,
; customUnInit, customInstall and customUnInstall at their points, ${isUpdated} (--updated here).
; From bug-tracker threads: customCheckAppRunning in place of the template's own check for the
; running app, in the installer and the uninstaller (electron-userland/electron-builder#3796,
; #4551); APP_EXECUTABLE_FILENAME; an update running the old version's uninstaller from the
; temporary folder, after the check and before the files, as "/S /KEEP_APP_DATA /currentuser
; --keep-shortcuts --updated _?=folder" (/allusers for a per-machine install, no /S in some
; reports), a non-zero exit of which fails the update (#7114, #9593); the app started again after
; --force-run, or by the one-click installer, but not after a silent run without it (#2059). Its
; own check follows the hook's too, so that a main program left running fails the install.

!include StandInApp.nsh

!define APP_EXECUTABLE_FILENAME "${APP}-main.exe"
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
!insertmacro StandInCallbacks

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

; The old version's uninstaller, copied out of the folder that it empties.
!macro StandInUninstallOldVersion
  ${If} ${FileExists} "$INSTDIR\uninstall.exe"
    InitPluginsDir
    CopyFiles /SILENT "$INSTDIR\uninstall.exe" "$PLUGINSDIR\old-uninstaller.exe"
    StrCpy $R1 "/KEEP_APP_DATA"
    ${If} ${Silent}
      StrCpy $R1 "/S $R1"
    ${EndIf}
    ${GetParameters} $R2
    ClearErrors
    ${GetOptions} $R2 "/allusers" $R3
    ${If} ${Errors}
      StrCpy $R1 "$R1 /currentuser"
    ${Else}
      StrCpy $R1 "$R1 /allusers"
    ${EndIf}
    ClearErrors
    ExecWait '"$PLUGINSDIR\old-uninstaller.exe" $R1 --keep-shortcuts --updated _?=$INSTDIR' $R0
    ${If} ${Errors}
    ${OrIf} $R0 != 0
      MessageBox MB_OK|MB_ICONSTOP "The old version could not be removed ($R0)." /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
  ${EndIf}
!macroend

Section Install
  !ifmacrodef customCheckAppRunning
    !insertmacro customCheckAppRunning
  !endif
  !insertmacro StandInCheckAppRunning
  !insertmacro StandInUninstallOldVersion
  !insertmacro StandInFiles
  !ifmacrodef customInstall
    !insertmacro customInstall
  !endif
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "--force-run" $R1
  ${IfNot} ${Errors}
  ${OrIfNot} ${Silent}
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
