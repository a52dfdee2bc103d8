; A silent installer built from the NSIS download's folders alone: it writes what
; zvProcess::IsRunning answers for a running program and for a missing one to
; result-TARGET.txt beside itself.
;   makensis -DTARGET=amd64-unicode -DZV=unpacked-zip -DNAME=app.exe -DOUTFILE=file Installer.nsi
Target ${TARGET}
!addplugindir /${TARGET} "${ZV}/Plugins/${TARGET}"
!addincludedir "${ZV}/Include"
!include zvProcess.nsh

Name "zvpc release check"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SilentInstall silent

Section
  zvProcess::IsRunning "${NAME}"
  Pop $0
  zvProcess::IsRunning "zvpc-r-missing.exe"
  Pop $1
  FileOpen $2 "$EXEDIR\result-${TARGET}.txt" w
  FileWrite $2 "$0 $1"
  FileClose $2
SectionEnd
