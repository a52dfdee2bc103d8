; zvProcessTauri.nsh: installer hooks for Tauri 2.x's NSIS installer, named in tauri.conf.json as
;   "bundle": { "windows": { "nsis": { "installerHooks": "path/to/zvProcessTauri.nsh" } } }
; Before the files are replaced they close the whole application that uses $INSTDIR (what runs
; from it, what loaded a file of it, and what those started), after them they start again what
; they closed, and before an uninstall they close it and start nothing. An installation or
; uninstallation that they stop gets back first what they had closed.
;
; The plugin must be in NSIS's layout beside this file's folder, as the package installs them:
; ..\Plugins\amd64-unicode\zvProcess.dll and ..\Plugins\x86-unicode\zvProcess.dll (or in
; ZVPROCESS_PLUGINS, which holds those two folders), with zvProcess.nsh beside this file.
;
; A project may !define, in a hooks file of its own that then !includes this one:
;   ZVPROCESS_HOOK_TIMEOUT   milliseconds the programs have to close before they are ended by
;                            force (10000)
;   ZVPROCESS_HOOK_SERVICES  stop the services that use the folder through the Service Control
;                            Manager, and start them again after the files (not by default)
;   ZVPROCESS_HOOK_MESSAGE   what a user at the desk reads above the list of programs
;   ZVPROCESS_HOOK_FAILED    what the installer says when it stops because one still runs
;   ZVPROCESS_HOOK_RESTART_FAILED  what it says above the programs that did not come back
;   ZVPROCESS_HOOK_MAIN      the main program's file name, should it not be ${MAINBINARYNAME}.exe
;   ZVPROCESS_HOOK_OWN_MACROS  define no NSIS_HOOK_* macro: the project's own insert
;                            zvProcessTauriPreInstall, zvProcessTauriPostInstall and
;                            zvProcessTauriPreUninstall
;
; Modes, from the installer's documented switches (never from the template's variables, which a
; template may rename or drop): with a user at the desk the list is shown first, and the user
; closes the programs, looks again or cancels; a silent (/S), passive (/P) or update (/UPDATE) run
; closes them at once. The main program (MAINBINARYNAME) is left after the files to whoever
; starts it: the template when the installer has /R (as the updater runs it, /P /R or /S /R,
; with /NS and /UPDATE), the finish page's "run" box with a user at the desk. Otherwise the hook
; starts it, but in an update with no /R in which the main program had already quit: then the
; application stays closed, and only the programs outside the folder that used it come back.
; Its children come back with it, whoever starts it. A program that does not come back is named
; in the details (and to a user at the desk in a message box), and the exit status becomes
; ZVPROCESS_RESTART_FAILED_LEVEL (3). An uninstaller run with /UPDATE closes nothing.

!ifndef ZVPROCESS_TAURI_NSH
!define ZVPROCESS_TAURI_NSH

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
Var zvProcessHookDesk
Var zvProcessHookPassive
Var zvProcessHookUpdate
Var zvProcessHookRelaunch
Var zvProcessHookMain

; OUT becomes 1 when the installer's command line holds SWITCH with no value, else 0.
!macro _zvProcessTauriSwitch PARAMETERS SWITCH OUT
  ClearErrors
  ${GetOptions} `${PARAMETERS}` `${SWITCH}` $1
  ${If} ${Errors}
  ${OrIf} $1 != ""
    StrCpy ${OUT} 0
  ${Else}
    StrCpy ${OUT} 1
  ${EndIf}
  ClearErrors
!macroend

; The run's mode from its switches, and the main program's file name, with .exe added when the
; name lacks it.
!macro _zvProcessTauriMode
  Push $0
  Push $1
  ${GetParameters} $0
  !insertmacro _zvProcessTauriSwitch $0 "/UPDATE" $zvProcessHookUpdate
  !insertmacro _zvProcessTauriSwitch $0 "/P" $zvProcessHookPassive
  !insertmacro _zvProcessTauriSwitch $0 "/R" $zvProcessHookRelaunch
  ${If} ${Silent}
  ${OrIf} $zvProcessHookPassive = 1
    StrCpy $zvProcessHookDesk 0
  ${Else}
    StrCpy $zvProcessHookDesk 1
  ${EndIf}
  ; An update's installer runs while the app quits for it: there is no one to ask.
  ${If} $zvProcessHookDesk = 1
  ${AndIf} $zvProcessHookUpdate != 1
    StrCpy $zvProcessHookAsk 1
  ${Else}
    StrCpy $zvProcessHookAsk 0
  ${EndIf}
  ; With a user at the desk the finish page offers to run it.
  ${If} $zvProcessHookDesk = 1
    StrCpy $zvProcessHookRelaunch 1
  ${EndIf}
  !ifdef ZVPROCESS_HOOK_MAIN
    StrCpy $zvProcessHookMain "${ZVPROCESS_HOOK_MAIN}"
  !else ifdef MAINBINARYNAME
    StrCpy $zvProcessHookMain "${MAINBINARYNAME}"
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

!macro zvProcessTauriPreInstall
  !insertmacro _zvProcessTauriMode
  !insertmacro zvProcessCloseTreesUsing "/RESTART ${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
    ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
    "${ZVPROCESS_HOOK_FAILED}"
!macroend

!macro zvProcessTauriPostInstall
  !insertmacro _zvProcessTauriMode
  !insertmacro zvProcessRestartApplication $zvProcessHookMain $zvProcessHookRelaunch \
    $zvProcessHookUpdate $zvProcessHookDesk "${ZVPROCESS_HOOK_RESTART_FAILED}"
!macroend

; The closed programs are recorded only to be given back should the uninstall stop.
!macro zvProcessTauriPreUninstall
  !insertmacro _zvProcessTauriMode
  ${If} $zvProcessHookUpdate != 1
    !insertmacro zvProcessCloseTreesUsing "/RESTART ${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
      ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
      "${ZVPROCESS_HOOK_FAILED}"
  ${EndIf}
!macroend

!ifndef ZVPROCESS_HOOK_OWN_MACROS
  !macro NSIS_HOOK_PREINSTALL
    !insertmacro zvProcessTauriPreInstall
  !macroend
  !macro NSIS_HOOK_POSTINSTALL
    !insertmacro zvProcessTauriPostInstall
  !macroend
  !macro NSIS_HOOK_PREUNINSTALL
    !insertmacro zvProcessTauriPreUninstall
  !macroend
!endif

!endif
