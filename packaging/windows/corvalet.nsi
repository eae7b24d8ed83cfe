; The Windows setup program of Corvalet: a per-user installation that needs no administrator rights.
;
;   %LocalAppData%\Programs\Corvalet\corvalet.exe        the desktop client
;   %LocalAppData%\Programs\Corvalet\corvalet-term.exe   beside it, where the client starts it
;   %LocalAppData%\Programs\Corvalet\bin\corvalet.exe    the terminal command (corvalet-term), the
;                                                        only folder put on the user's PATH: file
;                                                        names ignore case, so the command cannot
;                                                        share the client's folder
;   %LocalAppData%\Programs\Corvalet\uninstall.exe
;
; Command line (unknown options are ignored; without options it is an ordinary interactive setup):
;   /SILENT             no pages, no questions
;   /SUPPRESSMSGBOXES   no message boxes; every question takes its safe answer
;   /NORESTART          never restart Windows (this setup never does anyway)
;   /CLOSEAPPLICATIONS  close a running client first instead of failing
;   /CVRELAUNCH=1       start the client again when done (the client's self-update asks this)
;
; Exit status: 0 installed; 2 cancelled; 3 a newer version is installed; 4 the client kept running;
; 5 files could not be written.
;
; Built by makensis with: -DVERSION=x.y.z -DCLIENT_EXE= -DTERM_EXE= -DHELPER_EXE= -DICON= -DOUTFILE=

; A 64-bit program: it runs on every Windows that runs the client, and under Wine without 32-bit
; support.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define PRODUCT "Corvalet"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Corvalet"
!define HELPER "$PLUGINSDIR\corvalet-setup-helper.exe"
; How long a running client gets to finish its shut-down before the setup gives up.
!define CLOSE_TIMEOUT_MS 20000

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} 安装"
UninstallCaption "${PRODUCT} 卸载"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Corvalet"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "启动 Corvalet"
!define MUI_FINISHPAGE_RUN_FUNCTION StartClient
!define MUI_COMPONENTSPAGE_NODESC

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "FileDescription" "${PRODUCT} 安装程序"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "CompanyName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SIMPCHINESE} "LegalCopyright" "© ${PRODUCT}"

Var SuppressBoxes
Var CloseApps
Var Relaunch

; ---- The command line ------------------------------------------------------------------------------

; Sets the flags from the options above; the same for the setup program and the uninstaller.
!macro ReadOptions
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/SILENT" $R1
  ${IfNot} ${Errors}
    SetSilent silent
  ${EndIf}
  StrCpy $SuppressBoxes 0
  ClearErrors
  ${GetOptions} $R0 "/SUPPRESSMSGBOXES" $R1
  ${IfNot} ${Errors}
  ${OrIf} ${Silent}
    StrCpy $SuppressBoxes 1
  ${EndIf}
  StrCpy $CloseApps 0
  ClearErrors
  ${GetOptions} $R0 "/CLOSEAPPLICATIONS" $R1
  ${IfNot} ${Errors}
    StrCpy $CloseApps 1
  ${EndIf}
  StrCpy $Relaunch 0
  ClearErrors
  ${GetOptions} $R0 "/CVRELAUNCH=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == "1"
    StrCpy $Relaunch 1
  ${EndIf}
  ; /NORESTART needs nothing: no step of this program asks for a restart.
  InitPluginsDir
  SetOutPath "$PLUGINSDIR"
  File "/oname=corvalet-setup-helper.exe" "${HELPER_EXE}"
!macroend

; Ends the program with an error: a message box unless they are suppressed, then the exit status.
!macro Fail TEXT STATUS
  ${If} $SuppressBoxes == 0
    MessageBox MB_OK|MB_ICONSTOP "${TEXT}" /SD IDOK
  ${EndIf}
  DetailPrint "${TEXT}"
  SetErrorLevel ${STATUS}
  Quit
!macroend

; Closes a client started from this installation, if one runs: without /CLOSEAPPLICATIONS only
; after the user agreed (never in silent mode), and fails clearly when it does not end in time.
!macro CloseClient UN
  nsExec::Exec '"${HELPER}" is-running "$INSTDIR\corvalet.exe"'
  Pop $0
  ${If} $0 == 0
    ${If} $CloseApps == 0
      ${If} $SuppressBoxes == 1
        !insertmacro Fail "Corvalet 正在运行，请先关闭它再运行${UN}。" 4
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Corvalet 正在运行，${UN}将关闭它后继续。" /SD IDCANCEL IDOK`
        !insertmacro Fail "Corvalet 正在运行，请先关闭它再运行${UN}。" 2
      ${EndIf}
    ${EndIf}
    DetailPrint "正在关闭 Corvalet……"
    nsExec::Exec '"${HELPER}" close-client "$INSTDIR\corvalet.exe" ${CLOSE_TIMEOUT_MS}'
    Pop $0
    ${If} $0 != 0
      !insertmacro Fail "Corvalet 没有在限定时间内退出，请手动关闭它后重新运行${UN}。" 4
    ${EndIf}
  ${EndIf}
!macroend

; Puts one program file in place. A terminal may still run corvalet-term (a tool session lasts
; hours); Windows lets a running program be renamed but not replaced, so the old file moves aside
; first and is deleted when nothing runs it any more (here, or by a later setup or the uninstaller).
!macro PutProgram DIR NAME SOURCE
  SetOutPath "${DIR}"
  Delete "${DIR}\${NAME}.old"
  ${If} ${FileExists} "${DIR}\${NAME}"
    Rename "${DIR}\${NAME}" "${DIR}\${NAME}.old"
  ${EndIf}
  ClearErrors
  File "/oname=${NAME}" "${SOURCE}"
  ${If} ${Errors}
    Rename "${DIR}\${NAME}.old" "${DIR}\${NAME}"
    !insertmacro Fail "无法写入 ${DIR}\${NAME}。" 5
  ${EndIf}
  Delete "${DIR}\${NAME}.old"
!macroend

; ---- Installation ----------------------------------------------------------------------------------

Function .onInit
  SetShellVarContext current
  !insertmacro ReadOptions
  ; An upgrade in place is the normal case; a downgrade only when the user confirms it.
  ReadRegStr $R2 HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $R2 != ""
    ${VersionCompare} "${VERSION}" $R2 $R3
    ${If} $R3 == 2
      ${If} $SuppressBoxes == 1
        SetErrorLevel 3
        Quit
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONEXCLAMATION "已安装的 Corvalet $R2 比本安装程序的版本 ${VERSION} 新。$\r$\n确定要换成旧版本吗？" /SD IDNO IDYES`
        SetErrorLevel 3
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}
FunctionEnd

Function StartClient
  ; This program runs as the user without elevation, so the client it starts does too.
  Exec '"$INSTDIR\corvalet.exe"'
FunctionEnd

Function .onInstSuccess
  ${If} $Relaunch == 1
    Call StartClient
  ${EndIf}
FunctionEnd

Section "Corvalet" SecProgram
  SectionIn RO
  !insertmacro CloseClient "安装程序"

  SetOverwrite on
  SetOutPath "$INSTDIR"
  !insertmacro PutProgram "$INSTDIR" "corvalet.exe" "${CLIENT_EXE}"
  !insertmacro PutProgram "$INSTDIR" "corvalet-term.exe" "${TERM_EXE}"
  !insertmacro PutProgram "$INSTDIR\bin" "corvalet.exe" "${TERM_EXE}"
  SetOutPath "$INSTDIR"
  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  ${If} ${Errors}
    !insertmacro Fail "无法写入 $INSTDIR 中的程序文件。" 5
  ${EndIf}

  CreateShortcut "$SMPROGRAMS\Corvalet.lnk" "$INSTDIR\corvalet.exe" "" "$INSTDIR\uninstall.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\uninstall.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /SILENT'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" "$0"

  ; The terminal command: bin on the user's PATH, once, with the value's type and other entries
  ; kept (the helper does it, because this language cuts strings at 1024 characters).
  nsExec::Exec '"${HELPER}" path-add "$INSTDIR\bin"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "未能把 $INSTDIR\bin 加入用户 PATH，请手动添加后再在终端里使用 corvalet"
    ${If} $SuppressBoxes == 0
      MessageBox MB_OK|MB_ICONEXCLAMATION "未能把 $INSTDIR\bin 加入用户 PATH，请手动添加后再在终端里使用 corvalet。" /SD IDOK
    ${EndIf}
  ${EndIf}
SectionEnd

; ---- Uninstallation --------------------------------------------------------------------------------

Function un.onInit
  SetShellVarContext current
  !insertmacro ReadOptions
  ; The uninstaller runs in silent mode also for NSIS's own "/S".
  ${If} ${Silent}
    StrCpy $SuppressBoxes 1
  ${EndIf}
FunctionEnd

Section "un.Corvalet" SecUnProgram
  SectionIn RO
  !insertmacro CloseClient "卸载程序"

  ; Every tool configuration the client took over goes back first, while the client still exists.
  ${If} ${FileExists} "$INSTDIR\corvalet.exe"
    DetailPrint "正在还原工具配置……"
    ExecWait '"$INSTDIR\corvalet.exe" --restore-configs' $0
    ${If} $0 != 0
      ${If} $SuppressBoxes == 1
        !insertmacro Fail "还原工具配置失败，卸载已停止。详情见 $APPDATA\Corvalet\restore-configs.log。" 1
      ${EndIf}
      ${IfNot} ${Cmd} `MessageBox MB_YESNO|MB_ICONEXCLAMATION "还原工具配置失败，详情见 $APPDATA\Corvalet\restore-configs.log。$\r$\n仍要继续卸载吗？" /SD IDNO IDYES`
        !insertmacro Fail "卸载已取消。" 2
      ${EndIf}
    ${EndIf}
  ${EndIf}

  nsExec::Exec '"${HELPER}" path-remove "$INSTDIR\bin"'
  Pop $0
  ${If} $0 != 0
    DetailPrint "未能从用户 PATH 中移除 $INSTDIR\bin，请手动删除这一项"
  ${EndIf}
  Delete "$SMPROGRAMS\Corvalet.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\bin\corvalet.exe"
  Delete "$INSTDIR\bin\corvalet.exe.old"
  RMDir "$INSTDIR\bin"
  Delete "$INSTDIR\corvalet.exe"
  Delete "$INSTDIR\corvalet.exe.old"
  Delete "$INSTDIR\corvalet-term.exe"
  Delete "$INSTDIR\corvalet-term.exe.old"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

; Unticked unless the user ticks it, so a silent uninstall keeps the user's data.
Section /o "un.删除用户数据（登录信息、设置和配置备份）" SecUnData
  RMDir /r "$APPDATA\Corvalet"
SectionEnd
