; What both stand-in installers carry and do beside their framework's hook points: the files of a
; small application named APP, its uninstaller, the running-app check of the templates and the
; updaters' own start of the main program. Each is built with
;   makensis -DTARGET=amd64-unicode|x86-unicode -DHOOKS=file -DAPP=name -DWINDOW=exe
;            -DFIXTURE=exe -DMODULE=dll -DOUTFILE=file [-DZVPROCESS_HOOK_TIMEOUT=ms] StandIn.nsi
; and installs APP-main.exe (WINDOW), APP-sidecar.exe and APP-helper.exe (FIXTURE) and
; APP-plugin.dll (MODULE) into the folder app beside itself, or into /D=. Exit status 0, or 2 when
; it stopped.
;
; A test talks to it through the folder that ZVPC_STANDIN_PROBE names, when set: each files step
; (the installer's, and the uninstaller's, also the old one's that an update runs) first creates
; files-step there and waits until the test has removed it; the updater's start of the main
; program takes its arguments from main-arguments.txt there (UTF-16LE); and at its end the run
; writes what the last restart of the plugin did to restart-report.txt there (UTF-16LE).

Unicode true
Target ${TARGET}
RequestExecutionLevel user
Name "${APP}"
OutFile "${OUTFILE}"
; The test's folder "app" beside the installer.
InstallDir "$EXEDIR\app"
; The progress only, and closed at the end, as a passive run (/P) shows it.
Page instfiles
AutoCloseWindow true

!include LogicLib.nsh
!include FileFunc.nsh

!macro StandInFilesStep
  ReadEnvStr $R0 ZVPC_STANDIN_PROBE
  ${If} $R0 != ""
    FileOpen $R1 "$R0\files-step" w
    FileClose $R1
    StrCpy $R2 0
    ; A minute at most, should no test take it away.
    ${DoWhile} ${FileExists} "$R0\files-step"
      ${IfThen} $R2 >= 1200 ${|} ${ExitDo} ${|}
      Sleep 50
      IntOp $R2 $R2 + 1
    ${Loop}
  ${EndIf}
!macroend

!macro StandInFiles
  !insertmacro StandInFilesStep
  SetOutPath "$INSTDIR"
  File "/oname=${APP}-main.exe" "${WINDOW}"
  File "/oname=${APP}-sidecar.exe" "${FIXTURE}"
  File "/oname=${APP}-helper.exe" "${FIXTURE}"
  File "/oname=${APP}-plugin.dll" "${MODULE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
!macroend

!macro StandInRemoveFiles
  !insertmacro StandInFilesStep
  Delete "$INSTDIR\${APP}-main.exe"
  Delete "$INSTDIR\${APP}-sidecar.exe"
  Delete "$INSTDIR\${APP}-helper.exe"
  Delete "$INSTDIR\${APP}-plugin.dll"
!macroend

; The templates' own check, which knows the main program only: here through the plugin's name
; test, since the templates' process-finding is their own.
!macro StandInCheckAppRunning
  zvProcess::IsRunning "${APP}-main.exe"
  Pop $R0
  ${If} $R0 != 0
    Abort "${APP} is running."
  ${EndIf}
!macroend

; The framework starts the application itself after the update: here with the arguments that
; the test put in main-arguments.txt.
!macro StandInStartMain
  ReadEnvStr $R0 ZVPC_STANDIN_PROBE
  FileOpen $R1 "$R0\main-arguments.txt" r
  FileReadUTF16LE $R1 $R2
  FileClose $R1
  Exec '"$INSTDIR\${APP}-main.exe" $R2'
!macroend

!macro StandInReportRestart
  ReadEnvStr $R0 ZVPC_STANDIN_PROBE
  ${If} $R0 != ""
    zvProcess::ListRestarted
    Pop $R1
    FileOpen $R2 "$R0\restart-report.txt" w
    FileWriteUTF16LE $R2 $R1
    FileClose $R2
  ${EndIf}
!macroend

; Inserted after the hook file, which names the plugin's folders.
!macro StandInCallbacks
  Function .onInstSuccess
    !insertmacro StandInReportRestart
  FunctionEnd

  Function .onInstFailed
    !insertmacro StandInReportRestart
  FunctionEnd

  Function un.onUninstSuccess
    !insertmacro StandInReportRestart
  FunctionEnd

  Function un.onUninstFailed
    !insertmacro StandInReportRestart
  FunctionEnd
!macroend
