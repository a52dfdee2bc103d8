; zvProcessElectron.nsh: an include script for electron-builder's NSIS installer, named in the
; build configuration as
;   "nsis": { "include": "path/to/zvProcessElectron.nsh" }
; Before the files are replaced it closes the whole application that uses $INSTDIR (what runs
; from it, what loaded a file of it, and what those started) in place of the template's own
; check for the running app, after them it starts again what it closed, and before an uninstall
; it closes it and starts nothing. An installation or uninstallation that it stops gets back
; first what it had closed.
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
;   ZVPROCESS_HOOK_RESTART_FAILED  what it says above the programs that did not come back
;   ZVPROCESS_HOOK_MAIN      the main program's file name, should it not be
;                            ${APP_EXECUTABLE_FILENAME}
;   ZVPROCESS_HOOK_OWN_MACROS  define none of customCheckAppRunning, customInstall and
;                            customUnInstall: the project's own insert zvProcessElectronCheck,
;                            zvProcessElectronInstall and zvProcessElectronUnInstall
;
; Modes: with a user at the desk the list is shown first, and the user closes the programs, looks
; again or cancels; a silent run (/S, as electron-updater's) closes them at once. The main
; program (APP_EXECUTABLE_FILENAME) is left after the files to whoever starts it: the template
; with --force-run, the one-click installer or the finish page's "run" box with a user at the
; desk. Otherwise the hook starts it, but in an update (${isUpdated}, --updated) in which the
; main program had already quit, as it does for electron-updater's install on quit: then the
; application stays closed, and only the programs outside the folder that used it come back. Its
; children come back with it, whoever starts it. A program that does not come back is named in
; the details (and to a user at the desk in a message box), and the exit status becomes
; ZVPROCESS_RESTART_FAILED_LEVEL (3). The old version's uninstaller, which an update runs
; after this installer closed the application and whose failure fails the update, closes nothing.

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
  !define ZVPROCESS_HOOK_FAILED "Programs that use $INSTDIR are still running; nothing was changed."
!endif
!ifndef ZVPROCESS_HOOK_RESTART_FAILED
  !define ZVPROCESS_HOOK_RESTART_FAILED "$INSTDIR is up to date, but these programs that were \
    closed for it could not be started again:"
!endif

Var zvProcessHookAsk
Var zvProcessHookUpdate
Var zvProcessHookRelaunch
Var zvProcessHookMain
; Set once this run has closed them: the uninstall's close runs once, wherever it comes first.
Var zvProcessHookClosed

; The run's mode, and the main program's file name, with .exe added when the name lacks it.
!macro _zvProcessElectronMode
  Push $0
  Push $1
  ${If} ${Silent}
    StrCpy $zvProcessHookAsk 0
  ${Else}
    StrCpy $zvProcessHookAsk 1
  ${EndIf}
  ${GetParameters} $0
  StrCpy $zvProcessHookUpdate 0
  ClearErrors
  ${GetOptions} $0 "--updated" $1
  ${IfNot} ${Errors}
    StrCpy $zvProcessHookUpdate 1
  ${EndIf}
  !ifdef isUpdated
    ${If} ${isUpdated}
      StrCpy $zvProcessHookUpdate 1
    ${EndIf}
  !endif
  ; The template starts the app after --force-run, and so do the one-click installer and the
  ; finish page with a user at the desk.
  ClearErrors
  ${GetOptions} $0 "--force-run" $1
  ${If} ${Errors}
  ${AndIf} $zvProcessHookAsk != 1
    StrCpy $zvProcessHookRelaunch 0
  ${Else}
    StrCpy $zvProcessHookRelaunch 1
  ${EndIf}
  ClearErrors
  !ifdef ZVPROCESS_HOOK_MAIN
    StrCpy $zvProcessHookMain "${ZVPROCESS_HOOK_MAIN}"
  !else ifdef APP_EXECUTABLE_FILENAME
    StrCpy $zvProcessHookMain "${APP_EXECUTABLE_FILENAME}"
  !else
    StrCpy $zvProcessHookMain ""
  !endif
  StrCpy $0 $zvProcessHookMain "" -4
  ${If} $zvProcessHookMain != ""
  ${AndIf} $0 != ".exe"
    StrCpy $zvProcessHookMain "$zvProcessHookMain.exe"
  ${EndIf}
  Pop $1
  Pop $0
!macroend

; In the installer the closed programs are recorded, to be started again after the files; in the
; uninstaller only to be given back should it stop.
!macro zvProcessElectronCheck
  ${If} $zvProcessHookClosed != 1
    !insertmacro _zvProcessElectronMode
    !ifdef __UNINSTALL__
      ; The new version's installer runs this one with --updated once it has closed them; a
      ; failure here would fail the whole update.
      ${If} $zvProcessHookUpdate != 1
        !insertmacro zvProcessCloseTreesUsing "/RESTART ${_ZVPROCESS_HOOK_SWITCHES}" \
          "$INSTDIR" ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
          "${ZVPROCESS_HOOK_FAILED}"
      ${EndIf}
    !else
      !insertmacro zvProcessCloseTreesUsing "/RESTART ${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
        ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
        "${ZVPROCESS_HOOK_FAILED}"
    !endif
    StrCpy $zvProcessHookClosed 1
  ${EndIf}
!macroend

!macro zvProcessElectronInstall
  !insertmacro _zvProcessElectronMode
  !insertmacro zvProcessRestartApplication $zvProcessHookMain $zvProcessHookRelaunch \
    $zvProcessHookUpdate $zvProcessHookAsk "${ZVPROCESS_HOOK_RESTART_FAILED}"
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
