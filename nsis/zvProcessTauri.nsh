; zvProcessTauri.nsh: installer hooks for Tauri 2.x's NSIS installer, named in tauri.conf.json as
;   "bundle": { "windows": { "nsis": { "installerHooks": "path/to/zvProcessTauri.nsh" } } }
; Before the files are replaced they close the whole application that uses $INSTDIR (what runs
; from it, what loaded a file of it, and what those started), after them they start again what
; they closed, and before an uninstall they close it and start nothing.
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
;   ZVPROCESS_HOOK_OWN_MACROS  define no NSIS_HOOK_* macro: the project's own insert
;                            zvProcessTauriPreInstall, zvProcessTauriPostInstall and
;                            zvProcessTauriPreUninstall
;
; Modes: with a user at the desk the list is shown first, and the user closes the programs, looks
; again or cancels; a silent (/S), passive ($PassiveMode) or update ($UpdateMode) run closes them
; at once. The main program (${MAINBINARYNAME}.exe) is started again only by a silent or passive
; install that is no update: the updater starts it itself, and the finish page's "run" box does
; so for a user at the desk. Its children come back with it, whoever starts it.

!ifndef ZVPROCESS_TAURI_NSH
!define ZVPROCESS_TAURI_NSH

!ifndef ZVPROCESS_PLUGINS
  !define ZVPROCESS_PLUGINS "${__FILEDIR__}/../Plugins"
!endif
!addplugindir /amd64-unicode "${ZVPROCESS_PLUGINS}/amd64-unicode"
!addplugindir /x86-unicode "${ZVPROCESS_PLUGINS}/x86-unicode"
!include "${__FILEDIR__}/zvProcess.nsh"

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

Var zvProcessHookAsk
Var zvProcessHookMain

; Whether to ask: 1 only with a user at the desk.
!macro _zvProcessTauriAsk
  ${If} ${Silent}
  ${OrIf} $PassiveMode = 1
  ${OrIf} $UpdateMode = 1
    StrCpy $zvProcessHookAsk 0
  ${Else}
    StrCpy $zvProcessHookAsk 1
  ${EndIf}
!macroend

!macro zvProcessTauriPreInstall
  !insertmacro _zvProcessTauriAsk
  !insertmacro zvProcessCloseTreesUsing "/RESTART ${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
    ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
    "${ZVPROCESS_HOOK_FAILED}"
!macroend

!macro zvProcessTauriPostInstall
  Push $0
  !insertmacro _zvProcessTauriAsk
  ; Left to the updater or to the finish page, so that it never starts twice; the name may come
  ; with or without its extension.
  StrCpy $zvProcessHookMain ""
  ${If} $UpdateMode = 1
  ${OrIf} $zvProcessHookAsk = 1
    StrCpy $zvProcessHookMain "${MAINBINARYNAME}"
    StrCpy $0 $zvProcessHookMain "" -4
    ${If} $0 != ".exe"
      StrCpy $zvProcessHookMain "$zvProcessHookMain.exe"
    ${EndIf}
  ${EndIf}
  zvProcess::RestartClosedExcept $zvProcessHookMain
  Pop $0
  ${If} $0 != 0
    DetailPrint "zvProcess: not all the closed programs came back ($0)."
  ${EndIf}
  Pop $0
!macroend

!macro zvProcessTauriPreUninstall
  ; A passive or update run of the uninstaller has no one to answer either.
  !insertmacro _zvProcessTauriAsk
  !insertmacro zvProcessCloseTreesUsing "${_ZVPROCESS_HOOK_SWITCHES}" "$INSTDIR" \
    ${ZVPROCESS_HOOK_TIMEOUT} "${ZVPROCESS_HOOK_MESSAGE}" $zvProcessHookAsk \
    "${ZVPROCESS_HOOK_FAILED}"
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
