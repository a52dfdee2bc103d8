; What both stand-in installers carry and do beside their framework's hook points: the files of a
; small application named APP, its uninstaller, the running-app check of the templates and the
; updaters' own start of the main program. Each is built with
;   makensis -DTARGET=amd64-unicode|x86-unicode -DHOOKS=file -DAPP=name -DWINDOW=exe
;            -DFIXTURE=exe -DMODULE=dll -DOUTFILE=file [-DZVPROCESS_HOOK_TIMEOUT=ms] StandIn.nsi
; and installs APP-main.exe (WINDOW), APP-sidecar.exe and APP-helper.exe (FIXTURE) and
; APP-plugin.dll (MODULE) into the folder app beside itself. Exit status 0, or 2 when it stopped.

Unicode true
Target ${TARGET}
RequestExecutionLevel user
Name "${APP}"
OutFile "${OUTFILE}"
; The test's folder "app" beside the installer.
InstallDir "$EXEDIR\app"

!include LogicLib.nsh
!include FileFunc.nsh

!macro StandInFiles
  SetOutPath "$INSTDIR"
  File "/oname=${APP}-main.exe" "${WINDOW}"
  File "/oname=${APP}-sidecar.exe" "${FIXTURE}"
  File "/oname=${APP}-helper.exe" "${FIXTURE}"
  File "/oname=${APP}-plugin.dll" "${MODULE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
!macroend

!macro StandInRemoveFiles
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

; An updater starts the application itself after the update: here with the arguments that the
; test put in main-arguments.txt beside the installer.
!macro StandInStartMain
  FileOpen $R0 "$EXEDIR\main-arguments.txt" r
  FileRead $R0 $R1
  FileClose $R0
  Exec '"$INSTDIR\${APP}-main.exe" $R1'
!macroend
