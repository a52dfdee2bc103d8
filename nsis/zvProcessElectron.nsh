; zvProcessElectron.nsh: an include script for electron-builder's NSIS installer, named in the
; build configuration as
;   "nsis": { "include": "path/to/zvProcessElectron.nsh" }
; Before the files are replaced it closes the whole application that uses $INSTDIR (what runs
; from it, what loaded a file of it, and what those started) in place of the template's own
; check for the running app, after them it starts again what it closed, and before an uninstall
; it closes it and starts nothing.
;
; The plugin must be in NSIS's layout beside this file's folder, as the package installs them:
; ..\Plugins\amd64-unicode\zvProcess.dll and ..\Plugins\x86-unicode\zvProcess.dll (or in
; ZVPROCESS_PLUGINS, which holds those two folders), with zvProcess.nsh beside this file.
;
; A project may !define, in an include script of its own that then !includes this one:
;   ZVPROCESS_HOOK_TIMEOUT   milliseconds the programs have to close before they are ended by
;                            force (10000)
;   ZVPROCESS_HOOK_SERVICES  stop the services that use the folder through the Service Control
;                            Manager, and start them again after the files (not by default)
;   ZVPROCESS_HOOK_MESSAGE   what a user at the desk reads above the list of programs
;   ZVPROCESS_HOOK_FAILED    what the installer says when it stops because one still runs
;   ZVPROCESS_HOOK_OWN_MACROS  define none of customCheckAppRunning, customInstall and
;                            customUnInstall: the project's own insert zvProcessElectronCheck,
;                            zvProcessElectronInstall and zvProcessElectronUnInstall
;
; Modes: with a user at the desk the list is shown first, and the user closes the programs, looks
; again or cancels; a silent run (/S, as electron-updater's) closes them at once. The main program
; (${APP_EXECUTABLE_FILENAME}) is started again only by a silent install that is no update
; (${isUpdated}) and has no --force-run: otherwise the updater, the one-click installer or the
; finish page's "run" box starts it. Its children come back with it, whoever starts it.

!ifndef ZVPROCESS_ELECTRON_NSH
!define ZVPROCESS_ELECTRON_NSH

!ifndef ZVPROCESS_PLUGINS
  !define ZVPROCESS_PLUGINS "${__FILEDIR__}/../Plugins"
!endif
!addplugindir /amd64-unicode "${ZVPROCESS_PLUGINS}/amd64-unicode"
!addplugindir /x86-unicode "${ZVPROCESS_PLUGINS}/x86-unicode"
!include "${__FILEDIR__}/zvProcess.nsh"
!include FileFunc.nsh

!ifndef ZVPROCESS_HOOK_TIMEOUT
  !define ZVPROCESS_HOOK_TIMEOUT 10000
!endif
!ifdef ZVPROCESS_HOOK_SERVICES
  !define _ZVPROCESS_HOOK_SWITCHES "/SERVICES"
!else
  !define _ZVPROCESS_HOOK_SWITCHES ""
!endif
!ifndef ZVPROCESS_HOOK_MESSAGE
  !define ZVPROCESS_HOOK_MESSAGE "These programs use $INSTDIR and must close first. Ignore closes \
    them, Retry looks again, Abort cancels."
!endif
!ifndef ZVPROCESS_HOOK_FAILED
  !define ZVPROCESS_HOOK_FAILED "${PRODUCT_NAME} cannot be changed while programs that use \
    $INSTDIR are running."
!endif

Var zvProcessHookAsk
Var zvProcessHookMain
; Set once this run has closed them: the uninstall's close runs once, wherever it comes first.
Var zvProcessHookClosed

; In the installer the closed programs are recorded, to be started again after the files; in the
; uninstaller nothing is.
!macro zvProcessElectronCheck
  ${If} $zvProcessHookClosed != 1
    ${If} ${Silent}
      StrCpy $zvProcessHookAsk 0
    ${Else}
      StrCpy $zvProcessHookAsk 1
    ${EndIf}
    !ifdef __UNINSTALL__
      !insertmacro zvProcessCloseTreesUsing "${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
        ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
        "${ZVPROCESS_HOOK_FAILED}"
    !else
      !insertmacro zvProcessCloseTreesUsing "/RESTART ${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
        ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
        "${ZVPROCESS_HOOK_FAILED}"
    !endif
    StrCpy $zvProcessHookClosed 1
  ${EndIf}
!macroend

!macro zvProcessElectronInstall
  Push $0
  ; Left to electron-updater, the one-click installer, the finish page or --force-run, so that
  ; it never starts twice; the name may come with or without its extension.
  StrCpy $zvProcessHookMain ""
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "--force-run" $0
  ${IfNot} ${Errors}
  ${OrIfNot} ${Silent}
  ${OrIf} ${isUpdated}
    StrCpy $zvProcessHookMain "${APP_EXECUTABLE_FILENAME}"
    StrCpy $0 $zvProcessHookMain "" -4
    ${If} $0 != ".exe"
      StrCpy $zvProcessHookMain "$zvProcessHookMain.exe"
    ${EndIf}
  ${EndIf}
  ClearErrors
  zvProcess::RestartClosedExcept $zvProcessHookMain
  Pop $0
  ${If} $0 != 0
    DetailPrint "zvProcess: not all the closed programs came back ($0)."
  ${EndIf}
  Pop $0
!macroend

; Should the template not check for the running app in its uninstaller, the close runs here.
!macro zvProcessElectronUnInstall
  !insertmacro zvProcessElectronCheck
!macroend

!ifndef ZVPROCESS_HOOK_OWN_MACROS
  !macro customCheckAppRunning
    !insertmacro zvProcessElectronCheck
  !macroend
  !macro customInstall
    !insertmacro zvProcessElectronInstall
  !macroend
  !macro customUnInstall
    !insertmacro zvProcessElectronUnInstall
  !macroend
!endif

!endif
