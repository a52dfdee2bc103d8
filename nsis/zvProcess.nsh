; zvProcess.nsh: the usual shapes of a script that meets a running program, over the zvProcess
; plugin. The installer itself and its ancestors are never found nor closed.
;
;   ${If} ${zvProcessIsRunning} "MyApp.exe"         ; a LogicLib test
;   ${If} ${zvProcessIsRunningUnder} "$INSTDIR"     ; any program inside the folder
;   ${If} ${zvProcessIsInUse} "$INSTDIR"            ; any program using the folder
;   !insertmacro zvProcessCloseOrAsk "MyApp.exe" 10000 "MyApp is running. Close it and retry."
;   !insertmacro zvProcessCloseUsingOrAsk "$INSTDIR" 10000 "These programs use $INSTDIR:"
;   !insertmacro zvProcessCloseTreesUsing "/RESTART" "$INSTDIR" 10000 "These programs use $INSTDIR:" 1 "Cannot continue."
;
; The tests count an error result (bad input) as running, and a folder that some processes
; could not be checked for as in use, so that a script never overwrites a program because a
; check failed.

!ifndef ZVPROCESS_NSH
!define ZVPROCESS_NSH

!include LogicLib.nsh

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
    Pop $0
    Abort `${FAILED}`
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
    Pop $0
    Abort `${FAILED}`
  _zvProcess_done_${_ZVPROCESS_ID}:
  Pop $0
!macroend

!endif
