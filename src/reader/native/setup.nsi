; The Windows setup: a per-user install (no administrator rights) of the release's files into
; %LOCALAPPDATA%\Programs\Corvane\OfflineDocs, a Start-menu shortcut (a desktop shortcut on request), the
; uninstall entry of the current user, and an uninstaller that keeps the user's data unless asked.
;
; Built by cmake/windows-setup.cmake with makensis, which defines:
;   VERSION       the release's version (the carried content version)
;   STAGE         the folder of the staged release files (reader.exe, README.txt, licenses\, the loader)
;   OUTFILE       the setup program to write
;   ICON          the reader's icon
;   RUNTIME_PAGE  the WebView2 Runtime's download page
;
;   setup.exe [/S] [/DESKTOP]          /DESKTOP also makes the desktop shortcut (silent mode makes none otherwise)
;   uninstall.exe [/S] [/REMOVEDATA]   /REMOVEDATA also removes the user's data (silent mode keeps it otherwise)
;
; Exit status: 0 installed; 1 cancelled by the user; 2 failed; 3 the reader of this folder is running and was
; not closed (silent mode stops at once). The setup appends what it decided to setup.log in the install folder.

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!define APP_NAME "Corvane Offline Docs"
!define APP_ID "com.corvane.OfflineDocs"
!define PUBLISHER "Corvane"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
!define DATA_KEY "Software\Corvane\OfflineDocs"
!define SHORTCUT "${APP_NAME}.lnk"
!define EXIT_RUNNING 3

Name "$(AppName)"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Corvane\OfflineDocs"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${APP_NAME} ${VERSION}"

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\reader.exe"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "SimpChinese"

; The program's title by language, as its own window shows it.
LangString AppName ${LANG_ENGLISH} "${APP_NAME}"
LangString AppName ${LANG_SIMPCHINESE} "Corvane 离线文档"
LangString SecProgram ${LANG_ENGLISH} "${APP_NAME} and its Start-menu shortcut"
LangString SecProgram ${LANG_SIMPCHINESE} "Corvane 离线文档及其开始菜单快捷方式"
LangString SecDesktop ${LANG_ENGLISH} "Desktop shortcut"
LangString SecDesktop ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString SecRemoveData ${LANG_ENGLISH} "Remove my data: downloads and settings"
LangString SecRemoveData ${LANG_SIMPCHINESE} "删除我的数据：下载的文档与设置"
LangString ProgramRunning ${LANG_ENGLISH} "${APP_NAME} is running. Close it, then choose Retry; Cancel stops here."
LangString ProgramRunning ${LANG_SIMPCHINESE} "Corvane 离线文档正在运行。请先关闭它，再选择“重试”；选择“取消”将就此停止。"
LangString RuntimeMissing ${LANG_ENGLISH} "Microsoft Edge WebView2 Runtime is required to read the offline docs.$\n$\nDownload it from Microsoft? The installation of ${APP_NAME} completes either way."
LangString RuntimeMissing ${LANG_SIMPCHINESE} "阅读离线文档需要 Microsoft Edge WebView2 运行时。$\n$\n是否从微软官网下载？无论如何，Corvane 离线文档的安装都会完成。"
LangString OpenFailed ${LANG_ENGLISH} "Open this link in your browser:$\n${RUNTIME_PAGE}"
LangString OpenFailed ${LANG_SIMPCHINESE} "请在浏览器中打开：$\n${RUNTIME_PAGE}"

; ---- Shared by the setup and the uninstaller (NSIS wants the uninstaller's functions prefixed "un.").

; The dialog language: Chinese when the primary language of the user's default UI language is Chinese (any
; region or script), English otherwise; the reader's own dialogs follow the same rule.
!macro ChooseLanguage
    System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
    IntOp $0 $0 & 0x3FF
    ${If} $0 = 4
        StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
    ${Else}
        StrCpy $LANGUAGE ${LANG_ENGLISH}
    ${EndIf}
!macroend

!macro LogFunction un
; Appends the line on the stack to setup.log in the install folder.
Function ${un}Log
    Exch $0
    Push $1
    SetDetailsPrint none
    CreateDirectory "$INSTDIR"
    SetDetailsPrint lastused
    ClearErrors
    FileOpen $1 "$INSTDIR\setup.log" a
    ${IfNot} ${Errors}
        FileSeek $1 0 END
        FileWrite $1 "$0$\r$\n"
        FileClose $1
    ${EndIf}
    Pop $1
    Pop $0
FunctionEnd
!macroend
!insertmacro LogFunction ""
!insertmacro LogFunction "un."

!macro ReaderRunningFunction un
; $R0 = 1 when a process runs the reader.exe of the install folder, else 0: every process's image path
; (Toolhelp snapshot, QueryFullProcessImageNameW) against $INSTDIR\reader.exe, compared without case.
Function ${un}ReaderRunning
    Push $0
    Push $1
    Push $2
    Push $3
    Push $4
    Push $5
    Push $6
    StrCpy $R0 0
    System::Call 'kernel32::CreateToolhelp32Snapshot(i 2, i 0) p .r0'
    ${If} $0 P<> -1
        ; PROCESSENTRY32W on x64: 568 bytes, dwSize first, th32ProcessID at offset 8.
        System::Alloc 568
        Pop $1
        System::Call '*$1(i 568)'
        System::Call 'kernel32::Process32FirstW(p r0, p r1) i .r2'
        ${DoWhile} $2 <> 0
            System::Call '*$1(i, i, i .r3)'
            System::Call 'kernel32::OpenProcess(i 0x1000, i 0, i r3) p .r4'
            ${If} $4 P<> 0
                StrCpy $6 ${NSIS_MAX_STRLEN}
                System::Call 'kernel32::QueryFullProcessImageNameW(p r4, i 0, w .r5, *i r6) i .r2'
                System::Call 'kernel32::CloseHandle(p r4)'
                ${If} $2 <> 0
                ${AndIf} $5 == "$INSTDIR\reader.exe"
                    StrCpy $R0 1
                ${EndIf}
            ${EndIf}
            System::Call '*$1(i 568)'
            System::Call 'kernel32::Process32NextW(p r0, p r1) i .r2'
        ${Loop}
        System::Free $1
        System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
    Pop $6
    Pop $5
    Pop $4
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; Asks the user to close a running reader of the install folder (Retry / Cancel); Cancel, and silent mode,
; end the program with the status EXIT_RUNNING.
Function ${un}CloseReader
    ${Do}
        Call ${un}ReaderRunning
        ${If} $R0 = 0
            Return
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(ProgramRunning)" /SD IDCANCEL IDRETRY retry
        ${Break}
      retry:
    ${Loop}
    Push "stopped: $INSTDIR\reader.exe is running"
    Call ${un}Log
    SetErrorLevel ${EXIT_RUNNING}
    Quit
FunctionEnd
!macroend
!insertmacro ReaderRunningFunction ""
!insertmacro ReaderRunningFunction "un."

; ---- The WebView2 Runtime check, by the rule of our WebView2 loader: for each channel (stable, beta, dev,
; canary), the EBWebView value of EdgeUpdate\ClientState\{channel} in the 32-bit view of HKLM, then in
; HKCU, names a version folder; the first whose name is a dotted version of at least 86.0.616.0 and that
; holds EBWebView\x64\EmbeddedBrowserWebView.dll is the runtime.

; $R1 = 1 when the version folder $R2 is a usable runtime, else 0.
Function RuntimeFolderUsable
    Push $0
    Push $1
    Push $2
    Push $3
    StrCpy $R1 0
    ; The folder's last component is the version (a trailing backslash leaves it empty).
    StrCpy $0 "$R2" "" -1
    ${If} $0 == "\"
        StrCpy $0 ""
    ${Else}
        ${GetFileName} "$R2" $0
    ${EndIf}
    StrLen $1 "$0"
    ${If} $1 > 0
        ; Digits and dots only.
        StrCpy $R1 1
        IntOp $1 $1 - 1
        ${For} $2 0 $1
            StrCpy $3 "$0" 1 $2
            ${If} $3 S< "0"
            ${OrIf} $3 S> "9"
                ${If} $3 != "."
                    StrCpy $R1 0
                ${EndIf}
            ${EndIf}
        ${Next}
    ${EndIf}
    ${If} $R1 = 1
        ${VersionCompare} "$0" "86.0.616.0" $1
        ${If} $1 = 2
        ${OrIfNot} ${FileExists} "$R2\EBWebView\x64\EmbeddedBrowserWebView.dll"
            StrCpy $R1 0
        ${EndIf}
    ${EndIf}
    Pop $3
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; $R1 = 1 and $R2 = the version folder when a runtime is found; else $R1 = 0.
Function FindRuntime
    Push $0
    Push $1
    StrCpy $R1 0
    ${ForEach} $0 1 4 + 1
        ${Select} $0
            ${Case} 1
                StrCpy $1 "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
            ${Case} 2
                StrCpy $1 "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}"
            ${Case} 3
                StrCpy $1 "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}"
            ${Case} 4
                StrCpy $1 "{65C35B14-6C1D-4122-AC46-7148CC9D6497}"
        ${EndSelect}
        SetRegView 32
        ReadRegStr $R2 HKLM "Software\Microsoft\EdgeUpdate\ClientState\$1" "EBWebView"
        SetRegView default
        ${If} $R2 != ""
            Call RuntimeFolderUsable
            ${If} $R1 = 1
                ${Break}
            ${EndIf}
        ${EndIf}
        ReadRegStr $R2 HKCU "Software\Microsoft\EdgeUpdate\ClientState\$1" "EBWebView"
        ${If} $R2 != ""
            Call RuntimeFolderUsable
            ${If} $R1 = 1
                ${Break}
            ${EndIf}
        ${EndIf}
    ${Next}
    Pop $1
    Pop $0
FunctionEnd

; ---- The setup.

Section "$(SecProgram)" SecProgram
    SectionIn RO
    Call CloseReader
    SetOutPath "$INSTDIR"
    File "${STAGE}\reader.exe"
    File "${STAGE}\README.txt"
!if /FileExists "${STAGE}\WebView2Loader.dll"
    File "${STAGE}\WebView2Loader.dll"
!endif
    SetOutPath "$INSTDIR\licenses"
    File "${STAGE}\licenses\*.txt"
    SetOutPath "$INSTDIR"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\${SHORTCUT}" "$INSTDIR\reader.exe" "" "$INSTDIR\reader.exe" 0

    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\reader.exe,0"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
    Push "installed ${VERSION} into $INSTDIR"
    Call Log
SectionEnd

Section /o "$(SecDesktop)" SecDesktop
    CreateShortcut "$DESKTOP\${SHORTCUT}" "$INSTDIR\reader.exe" "" "$INSTDIR\reader.exe" 0
SectionEnd

; The runtime is looked for last: the program is installed whatever the answer.
Section "-WebView2 Runtime"
    Call FindRuntime
    ${If} $R1 = 1
        Push "runtime: found $R2"
        Call Log
        Return
    ${EndIf}
    Push "runtime: missing, offered ${RUNTIME_PAGE}"
    Call Log
    MessageBox MB_YESNO|MB_ICONINFORMATION|MB_DEFBUTTON2 "$(RuntimeMissing)" /SD IDNO IDNO done
    ClearErrors
    ExecShell "open" "${RUNTIME_PAGE}"
    IfErrors 0 done
    MessageBox MB_OK|MB_ICONSTOP "$(OpenFailed)" /SD IDOK
  done:
SectionEnd

Function .onInit
    !insertmacro ChooseLanguage
    ; /DESKTOP ticks the desktop shortcut ahead (for silent mode, which otherwise makes none).
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} "$0" "/DESKTOP" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecDesktop} ${SF_SELECTED}
    ${EndIf}
FunctionEnd

; ---- The uninstaller.


Section "-un.Program"
    Call un.CloseReader
    Delete "$SMPROGRAMS\${SHORTCUT}"
    Delete "$DESKTOP\${SHORTCUT}"
    Delete "$INSTDIR\reader.exe"
    Delete "$INSTDIR\WebView2Loader.dll"
    Delete "$INSTDIR\README.txt"
    Delete "$INSTDIR\setup.log"
    RMDir /r "$INSTDIR\licenses"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    RMDir "$INSTDIR\.."
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; The user's data: the cache folder (downloaded documentation, the web view's data, the log), the
; configuration folder (the chosen language) and the registry key of the window's placement.
Section /o "un.$(SecRemoveData)" SecRemoveData
    RMDir /r "$LOCALAPPDATA\Corvane\OfflineDocs"
    RMDir "$LOCALAPPDATA\Corvane"
    RMDir /r "$APPDATA\Corvane\OfflineDocs"
    RMDir "$APPDATA\Corvane"
    DeleteRegKey HKCU "${DATA_KEY}"
    DeleteRegKey /ifempty HKCU "Software\Corvane"
SectionEnd

Function un.onInit
    !insertmacro ChooseLanguage
    ; /REMOVEDATA ticks "remove my data" ahead (for silent mode, which otherwise keeps the data).
    ${GetParameters} $0
    ClearErrors
    ${GetOptions} "$0" "/REMOVEDATA" $1
    ${IfNot} ${Errors}
        SectionSetFlags ${SecRemoveData} ${SF_SELECTED}
    ${EndIf}
FunctionEnd
