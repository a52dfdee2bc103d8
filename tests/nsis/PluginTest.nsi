; A silent installer that makes one call of the zvProcess plugin and writes its result, so that
; a test can drive NSIS itself. It reads zvProcess-in.txt beside it (UTF-16LE, one line each:
; the function, then its arguments, then for the Switched forms one switch) and writes the result to zvProcess-out.txt (UTF-16LE). Exit
; status 0, or 3 when the plugin did not load.
;   makensis -DTARGET=amd64-unicode -DPLUGINS=dir -DINCLUDE=dir -DOUTFILE=file PluginTest.nsi

Target ${TARGET}
!addplugindir /${TARGET} "${PLUGINS}/${TARGET}"
!addincludedir "${INCLUDE}"
!include zvProcess.nsh

Name "zvProcess plugin test"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent

Var function
Var first
Var second
Var switch
Var result

; Reads one line into $R0, without its line end.
!macro ReadLine HANDLE OUT
  FileReadUTF16LE ${HANDLE} ${OUT}
  Push ${OUT}
  Call TrimLineEnd
  Pop ${OUT}
!macroend

Function TrimLineEnd
  Exch $R0
  Push $R1
  again:
    StrCpy $R1 $R0 1 -1
    StrCmp $R1 "$\n" trim
    StrCmp $R1 "$\r" trim done
  trim:
    StrCpy $R0 $R0 -1
    Goto again
  done:
  Pop $R1
  Exch $R0
FunctionEnd

Section
  FileOpen $0 "$EXEDIR\zvProcess-in.txt" r
  !insertmacro ReadLine $0 $function
  !insertmacro ReadLine $0 $first
  !insertmacro ReadLine $0 $second
  !insertmacro ReadLine $0 $switch
  FileClose $0

  ; Left on the stack when the plugin does not load.
  Push "zvProcess-stack-bottom"
  ClearErrors
  ${If} $function == "IsRunning"
    zvProcess::IsRunning $first
  ${ElseIf} $function == "IsRunningUnder"
    zvProcess::IsRunningUnder $first
  ${ElseIf} $function == "Close"
    zvProcess::Close $first $second
  ${ElseIf} $function == "End"
    zvProcess::End $first $second
  ${ElseIf} $function == "CloseUnder"
    zvProcess::CloseUnder $first $second
  ${ElseIf} $function == "EndUnder"
    zvProcess::EndUnder $first $second
  ${ElseIf} $function == "IsRunningSwitched"
    zvProcess::IsRunning $switch $first
  ${ElseIf} $function == "IsRunningUnderSwitched"
    zvProcess::IsRunningUnder $switch $first
  ${ElseIf} $function == "EndSwitched"
    zvProcess::End $switch $first $second
  ${ElseIf} $function == "EndUnderSwitched"
    zvProcess::EndUnder $switch $first $second
  ${ElseIf} $function == "CloseUsingSwitched"
    zvProcess::CloseUsing $switch $first $second
  ${ElseIf} $function == "EndUnderTreeAndBroad"
    zvProcess::EndUnder /tree /ALLOWBROAD $first $second
  ${ElseIf} $function == "IsInUse"
    zvProcess::IsInUse $first
  ${ElseIf} $function == "CloseUsing"
    zvProcess::CloseUsing $first $second
  ${ElseIf} $function == "EndUsing"
    zvProcess::EndUsing $first $second
  ${ElseIf} $function == "ListUsing"
    zvProcess::ListUsing $first
  ${ElseIf} $function == "CloseUsingThenList"
    ; The list of the same run of the installer names what the close left running, and why.
    zvProcess::CloseUsing $first $second
    Pop $result
    zvProcess::ListUsing $first
    Pop $R0
    Push "$result|$R0"
  ${ElseIf} $function == "CloseUsingOrAsk"
    !insertmacro zvProcessCloseUsingOrAsk $first $second "in use"
    Push "done"
  ${ElseIf} $function == "CloseThenRestart"
    ; Both in one run of the installer: the records live as long as it does.
    zvProcess::Close /RESTART $first $second
    Pop $result
  ; A call takes exactly its own arguments.
  Pop $R9
  StrCmp $R9 "zvProcess-stack-bottom" +2 0
    StrCpy $result "$result (left on the stack: $R9)"
    zvProcess::RestartClosed
    Pop $R0
    Push "$result $R0"
  ${ElseIf} $function == "EndUnderThenRestart"
    zvProcess::EndUnder /TREE /RESTART $first $second
    Pop $result
    zvProcess::RestartClosed
    Pop $R0
    zvProcess::RestartClosed
    Pop $R1
    Push "$result $R0 $R1"
  ${ElseIf} $function == "CloseTwiceThenRestartExcept"
    ; The first close leaves a console child running, which the second ends outside its parent's
    ; tree, so that the records hold both; the switch line holds the name left out.
    zvProcess::CloseUsing /TREE /RESTART $first $second
    Pop $result
    zvProcess::EndUsing /TREE /RESTART $first $second
    Pop $R0
    zvProcess::RestartClosedExcept $switch
    Pop $R1
    Push "$result $R0 $R1"
  ${ElseIf} $function == "RestartClosed"
    zvProcess::RestartClosed
  ${ElseIf} $function == "ListOutdated"
    zvProcess::ListOutdated $first
  ${ElseIf} $function == "RestartOutdated"
    zvProcess::RestartOutdated $first $second
  ${ElseIf} $function == "InUseLogicLibTest"
    ${If} ${zvProcessIsInUse} $first
      Push "in use"
    ${Else}
      Push "not in use"
    ${EndIf}
  ${ElseIf} $function == "LogicLibTest"
    ${If} ${zvProcessIsRunning} $first
      Push "running"
    ${Else}
      Push "not running"
    ${EndIf}
  ${ElseIf} $function == "CloseTreesAsking"
    !insertmacro zvProcessCloseTreesUsing "" $first $second "still in use" 1 "stopped"
    Push "done"
  ${ElseIf} $function == "CloseOrAsk"
    !insertmacro zvProcessCloseOrAsk $first $second "still running"
    Push "done"
  ${EndIf}
  ${If} ${Errors}
    SetErrorLevel 3
    Quit
  ${EndIf}
  Pop $result

  FileOpen $0 "$EXEDIR\zvProcess-out.txt" w
  FileWriteUTF16LE $0 $result
  FileClose $0
  SetErrorLevel 0
SectionEnd
