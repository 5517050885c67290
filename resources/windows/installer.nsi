; The launcher's installer for Windows: per user, into the user's local application data,
; with a Start-menu shortcut and an uninstaller; /S installs (and uninstalls) silently.
; makensis is given: PRODUCT_NAME, VENDOR, PRODUCT_ID, VERSION, LAUNCHER (the asInvoker build
; of the launcher), EXE (the name it is installed as), ICON (.ico) and OUT_FILE; and
; SIGN_SCRIPT, a command that signs a program in place, when the installer and the
; uninstaller it writes are to be signed.
Unicode true
Target amd64-unicode
!include "MUI2.nsh"

Name "${PRODUCT_NAME}"
OutFile "${OUT_FILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT_NAME}"
SetCompressor /SOLID lzma
BrandingText "${PRODUCT_NAME} by ${VENDOR}"
!ifdef SIGN_SCRIPT
!finalize 'sh "${SIGN_SCRIPT}" "%1"' = 0
!uninstfinalize 'sh "${SIGN_SCRIPT}" "%1"' = 0
!endif

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PRODUCT_ID}-launcher"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "$(StartNow)"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!include "${__FILEDIR__}/installer-languages.nsh"

; Neither installing nor uninstalling goes on while the launcher or the application runs from
; the folder: Windows keeps a running program's file, so an uninstall would leave it and the
; folder behind, and an install would fail half-way. A running program's file cannot be
; opened for writing; each program of the folder is tried so. Silently (/S) the run ends with
; exit code 3 and changes nothing.
!macro REFUSE_WHILE_RUNNING un
Function ${un}refuseWhileRunning
  FindFirst $0 $1 "$INSTDIR\*.exe"
  loop:
    StrCmp $1 "" done
    ; The uninstaller is itself running: it is no program of the application's.
    StrCmp $1 "uninstall.exe" next
    ClearErrors
    FileOpen $2 "$INSTDIR\$1" a
    IfErrors busy
    FileClose $2
    next:
    FindNext $0 $1
    Goto loop
  busy:
    FindClose $0
    MessageBox MB_ICONSTOP|MB_OK "$(Running)" /SD IDOK
    SetErrorLevel 3
    Quit
  done:
    FindClose $0
FunctionEnd
!macroend
!insertmacro REFUSE_WHILE_RUNNING ""
!insertmacro REFUSE_WHILE_RUNNING "un."

Function .onInit
  Call refuseWhileRunning
FunctionEnd

Function un.onInit
  Call un.refuseWhileRunning
FunctionEnd

Section
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${LAUNCHER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${VENDOR}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The folder holds the launcher and what it installed: the application, its state and the
  ; logs. It goes whole, and only when it is the launcher's. What the application keeps of
  ; its user's elsewhere stays.
  IfFileExists "$INSTDIR\${EXE}" 0 +2
    RMDir /r "$INSTDIR"
SectionEnd
