; zvProcess.nsh: the usual shapes of a script that meets a running program, over the zvProcess
; plugin. The installer itself and its ancestors are never found nor closed.
;
;   ${If} ${zvProcessIsRunning} "MyApp.exe"         ; a LogicLib test
;   ${If} ${zvProcessIsRunningUnder} "$INSTDIR"     ; any program inside the folder
;   ${If} ${zvProcessIsInUse} "$INSTDIR"            ; any program using the folder
;   !insertmacro zvProcessCloseOrAsk "MyApp.exe" 10000 "MyApp is running. Close it and retry."
;   !insertmacro zvProcessCloseUsingOrAsk "$INSTDIR" 10000 "These programs use $INSTDIR:"
;   !insertmacro zvProcessCloseTreesUsing "/RESTART" "$INSTDIR" 10000 "These programs use $INSTDIR:" 1 "Cannot continue."
;   !insertmacro zvProcessRestartApplication "MyApp.exe" 0 0 1 "These programs did not come back:"
;
; The tests count an error result (bad input) as running, and a folder that some processes
; could not be checked for as in use, so that a script never overwrites a program because a
; check failed.

!ifndef ZVPROCESS_NSH
!define ZVPROCESS_NSH

!include LogicLib.nsh

; The installer's exit status when the files are in place but some closed programs could not be
; started again, so that whoever waits for it can tell that run from a clean one.
!ifndef ZVPROCESS_RESTART_FAILED_LEVEL
  !define ZVPROCESS_RESTART_FAILED_LEVEL 3
!endif

!macro _zvProcessIsRunning _a _b _t _f
  !insertmacro _LOGICLIB_TEMP
  zvProcess::IsRunning `${_b}`
  Pop $_LOGICLIB_TEMP
  StrCmp $_LOGICLIB_TEMP 0 `${_f}` `${_t}`
!macroend
!define zvProcessIsRunning `"" zvProcessIsRunning`

!macro _zvProcessIsRunningUnder _a _b _t _f
  !insertmacro _LOGICLIB_TEMP
  zvProcess::IsRunningUnder `${_b}`
  Pop $_LOGICLIB_TEMP
  StrCmp $_LOGICLIB_TEMP 0 `${_f}` `${_t}`
!macroend
!define zvProcessIsRunningUnder `"" zvProcessIsRunningUnder`

!macro _zvProcessIsInUse _a _b _t _f
  !insertmacro _LOGICLIB_TEMP
  zvProcess::IsInUse `${_b}`
  Pop $_LOGICLIB_TEMP
  StrCmp $_LOGICLIB_TEMP 0 `${_f}` `${_t}`
!macroend
!define zvProcessIsInUse `"" zvProcessIsInUse`

; Asks the program NAME to close and waits up to TIMEOUT_MS milliseconds. While it still runs
; (also when it refused to close, as a program with unsaved work may, or started again during
; the close), asks the user: Abort stops the installation, Retry asks the program again, Ignore
; ends it by force. A silent installer ends it by force, and stops if even that fails.
!macro zvProcessCloseOrAsk NAME TIMEOUT_MS MESSAGE
  !define /redef _ZVPROCESS_ID ${__COUNTER__}
  Push $0
  _zvProcess_close_${_ZVPROCESS_ID}:
    zvProcess::Close `${NAME}` `${TIMEOUT_MS}`
    Pop $0
    StrCmp $0 0 _zvProcess_done_${_ZVPROCESS_ID}
  _zvProcess_ask_${_ZVPROCESS_ID}:
    MessageBox MB_ABORTRETRYIGNORE|MB_ICONEXCLAMATION `${MESSAGE}` /SD IDIGNORE \
      IDRETRY _zvProcess_close_${_ZVPROCESS_ID} IDIGNORE _zvProcess_end_${_ZVPROCESS_ID}
    Pop $0
    Abort
  _zvProcess_end_${_ZVPROCESS_ID}:
    zvProcess::End `${NAME}` `${TIMEOUT_MS}`
    Pop $0
    StrCmp $0 0 _zvProcess_done_${_ZVPROCESS_ID}
    IfSilent 0 _zvProcess_ask_${_ZVPROCESS_ID}
    Pop $0
    Abort
  _zvProcess_done_${_ZVPROCESS_ID}:
  Pop $0
!macroend

; While programs use the folder DIR (their executable, a library, an open file or their working
; folder inside it), or may use it but could not be checked, shows MESSAGE with the list of them
; (description and PID, and "could not be checked" for those) and asks: Abort
; stops the installation, Retry looks again, Ignore closes them, waiting up to TIMEOUT_MS
; milliseconds, and ends by force those still running then. A silent installer closes them at
; once, and stops if even force leaves one running.
!macro zvProcessCloseUsingOrAsk DIR TIMEOUT_MS MESSAGE
  !define /redef _ZVPROCESS_ID ${__COUNTER__}
  Push $0
  _zvProcess_look_${_ZVPROCESS_ID}:
    zvProcess::ListUsing `${DIR}`
    Pop $0
    StrCmp $0 "" _zvProcess_done_${_ZVPROCESS_ID}
    MessageBox MB_ABORTRETRYIGNORE|MB_ICONEXCLAMATION `${MESSAGE}$\r$\n$\r$\n$0` /SD IDIGNORE \
      IDRETRY _zvProcess_look_${_ZVPROCESS_ID} IDIGNORE _zvProcess_end_${_ZVPROCESS_ID}
    Pop $0
    Abort
  _zvProcess_end_${_ZVPROCESS_ID}:
    zvProcess::CloseUsing `${DIR}` `${TIMEOUT_MS}`
    Pop $0
    StrCmp $0 0 _zvProcess_done_${_ZVPROCESS_ID}
    zvProcess::EndUsing `${DIR}` `${TIMEOUT_MS}`
    Pop $0
    StrCmp $0 0 _zvProcess_done_${_ZVPROCESS_ID}
    IfSilent 0 _zvProcess_look_${_ZVPROCESS_ID}
    Pop $0
    Abort
  _zvProcess_done_${_ZVPROCESS_ID}:
  Pop $0
!macroend

; Closes every program that uses DIR and what they started (/TREE), for a script about to
; replace or remove the folder's files; CLOSE_SWITCHES (/RESTART, /SERVICES, or none) go to the
; close. ASK is a value, 1 or not: with 1, a user at the desk first sees MESSAGE and the list and
; chooses, as in zvProcessCloseUsingOrAsk; otherwise they are closed at once. One close asks them
; politely and ends by force what still runs at TIMEOUT_MS; anything that runs then or could not be
; checked stops the installation with FAILED (with 1, after the list is shown again). A folder that
; does not exist yet holds nothing.
; A stop gives back first what the /RESTART closes of this installer ended: each comes back once
; (one that runs again by then, as a watchdog starts one, is not started a second time), and
; FAILED is followed, in the details and for a user at the desk in a message box, by one line per
; program that says whether it came back.
!macro zvProcessCloseTreesUsing CLOSE_SWITCHES DIR TIMEOUT_MS MESSAGE ASK FAILED
  !define /redef _ZVPROCESS_ID ${__COUNTER__}
  Push $0
  IfFileExists `${DIR}\*.*` 0 _zvProcess_done_${_ZVPROCESS_ID}
  StrCmp `${ASK}` 1 0 _zvProcess_end_${_ZVPROCESS_ID}
  _zvProcess_look_${_ZVPROCESS_ID}:
    zvProcess::ListUsing /TREE `${DIR}`
    Pop $0
    ; Nothing listed is no clean answer yet: the list leaves out an ancestor of the installer
    ; that holds the folder, which a polite close waits for and counts.
    StrCmp $0 "" _zvProcess_settle_${_ZVPROCESS_ID}
  _zvProcess_ask_${_ZVPROCESS_ID}:
    MessageBox MB_ABORTRETRYIGNORE|MB_ICONEXCLAMATION `${MESSAGE}$\r$\n$\r$\n$0` /SD IDIGNORE \
      IDRETRY _zvProcess_look_${_ZVPROCESS_ID} IDIGNORE _zvProcess_end_${_ZVPROCESS_ID}
    Goto _zvProcess_fail_${_ZVPROCESS_ID}
  _zvProcess_end_${_ZVPROCESS_ID}:
    zvProcess::EndUsing /TREE ${CLOSE_SWITCHES} `${DIR}` `${TIMEOUT_MS}`
    Pop $0
    StrCmp $0 0 _zvProcess_done_${_ZVPROCESS_ID}
    StrCmp `${ASK}` 1 0 _zvProcess_fail_${_ZVPROCESS_ID}
  _zvProcess_again_${_ZVPROCESS_ID}:
    ; Asked even when the list is empty, so that only a close that leaves none running ends it;
    ; a silent run, whose answer is always Ignore, stops rather than loop.
    IfSilent _zvProcess_fail_${_ZVPROCESS_ID}
    zvProcess::ListUsing /TREE `${DIR}`
    Pop $0
    Goto _zvProcess_ask_${_ZVPROCESS_ID}
  _zvProcess_settle_${_ZVPROCESS_ID}:
    zvProcess::CloseUsing /TREE ${CLOSE_SWITCHES} `${DIR}` `${TIMEOUT_MS}`
    Pop $0
    StrCmp $0 0 _zvProcess_done_${_ZVPROCESS_ID} _zvProcess_again_${_ZVPROCESS_ID}
  _zvProcess_fail_${_ZVPROCESS_ID}:
    ; Nothing stays ended for an installation that does not happen.
    zvProcess::RestartClosedExcept /ONCE ""
    Pop $0
    zvProcess::ListRestarted
    Pop $0
    StrCmp $0 "" _zvProcess_stop_${_ZVPROCESS_ID}
    DetailPrint `${FAILED}`
    DetailPrint $0
    StrCmp `${ASK}` 1 0 _zvProcess_stop_${_ZVPROCESS_ID}
    MessageBox MB_OK|MB_ICONEXCLAMATION `${FAILED}$\r$\n$\r$\n$0` /SD IDOK
  _zvProcess_stop_${_ZVPROCESS_ID}:
    Pop $0
    Abort `${FAILED}`
  _zvProcess_done_${_ZVPROCESS_ID}:
  Pop $0
!macroend

; After the files, starts again what the /RESTART closes of this installer ended, each once (one
; that runs again by then is not started a second time), for an application whose main program
; is MAIN (its executable's file name; empty when not known). The other arguments are values,
; 1 or not:
;   MAIN_STARTED  whoever runs the installer starts MAIN itself afterwards (an updater's
;                 relaunch, a finish page's "run" box): MAIN and what it started are left to it;
;                 with MAIN empty, so are all the programs of the folder, so that none starts twice
;   UPDATE        an update's run: when it ended no MAIN and no one starts MAIN (the application
;                 had quit for the update), the application stays closed, and only the programs
;                 outside the folder that used it come back, not the folder's own or what they
;                 started
;   ASK           a user at the desk
; Should any not come back, MESSAGE and one line per program go to the details, and with ASK to
; a message box, and the installer's exit status becomes ZVPROCESS_RESTART_FAILED_LEVEL.
!macro zvProcessRestartApplication MAIN MAIN_STARTED UPDATE ASK MESSAGE
  Push $0
  Push $1
  Push $2
  StrCpy $1 0
  ${If} `${MAIN}` != ""
    zvProcess::WasClosed `${MAIN}`
    Pop $1
  ${EndIf}
  ; An error (a MAIN that is no file name) never keeps the application closed: all come back,
  ; and the error is told as a failure.
  StrCpy $2 ""
  ${If} $1 != 0
  ${AndIf} $1 != 1
    StrCpy $2 $1
    StrCpy $1 1
  ${EndIf}
  ${If} `${MAIN_STARTED}` == 1
    ${If} `${MAIN}` == ""
      zvProcess::RestartClosedExcept /ONCE /OUTSIDE ""
    ${Else}
      zvProcess::RestartClosedExcept /ONCE `${MAIN}`
    ${EndIf}
  ${ElseIf} `${UPDATE}` == 1
  ${AndIf} $1 != 1
    zvProcess::RestartClosedExcept /ONCE /OUTSIDE ""
  ${Else}
    zvProcess::RestartClosedExcept /ONCE ""
  ${EndIf}
  Pop $0
  ${If} $2 != ""
    StrCpy $0 $2
  ${EndIf}
  ${If} $0 != 0
    zvProcess::ListRestarted
    Pop $1
    ${If} $1 == ""
      StrCpy $1 $0
    ${ElseIf} $2 != ""
      StrCpy $1 "$2$\r$\n$1"
    ${EndIf}
    DetailPrint `${MESSAGE}`
    DetailPrint $1
    ${If} `${ASK}` == 1
      MessageBox MB_OK|MB_ICONEXCLAMATION `${MESSAGE}$\r$\n$\r$\n$1` /SD IDOK
    ${EndIf}
    SetErrorLevel ${ZVPROCESS_RESTART_FAILED_LEVEL}
  ${EndIf}
  Pop $2
  Pop $1
  Pop $0
!macroend

!endif
