; The Varden Assistant's setup program: a per-machine install of the program
; folder that the build lays out, with silent install (/S), upgrade in place
; and uninstall.
;
; Defines from the build (installer/CMakeLists.txt):
;   VERSION     the program's version, "1.2.3"
;   DIST_DIR    the program folder to pack (build/win32/dist)
;   PAYLOAD     the generated list of its files (ListPayload.cmake)
;   OUT_FILE    the setup program to write
;   SIGN        the command that signs a finished binary in place ("%1" is the file)

Unicode true
ManifestSupportedOS all
RequestExecutionLevel admin
SetCompressor /SOLID lzma
AllowSkipFiles off

!include LogicLib.nsh
!include FileFunc.nsh
!include "${PAYLOAD}"

!define PRODUCT "Varden Assistant"
!define PUBLISHER "Varden Bank"
!define PROGRAM "VardenAssistant.exe"
!define UNINSTALLER "uninstall.exe"
!define PASSWORD_CONTROL "VardenPasswordCtl.dll"
!define UNINSTALL_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\VardenAssistant"
!define RUN_KEY "SOFTWARE\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "VardenAssistantTool"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; The program's named events: the instance event exists as long as an
; instance runs; setting the terminate event makes it close its windows
; and end.
!define INSTANCE_EVENT "{2F11EDF4-1FB8-4CAC-9238-F7EBBD61C8C1}"
!define TERMINATE_EVENT "{A13E9F66-95A0-42E3-AEEF-9C864C390E7B}"
; How long a running assistant gets to end: 60 polls of 500 ms.
!define QUIT_POLLS 60
; Files in use are moved out of the way into the temporary folder under the
; names that the program's own component repair uses (and later deletes).
!define RENAMED_PREFIX "varden-rnoccp-exec-"
!define RENAMED_SLOTS 50

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$PROGRAMFILES32\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUnInstDetails show
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${PUBLISHER}"

!finalize '${SIGN}'
!uninstfinalize '${SIGN}'

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var Upgrade

; ---- Shared by the installer and the uninstaller ------------------------------

; Asks a running assistant to end through its terminate event and waits until
; its instance event is gone. Pushes "ok" or "running".
!macro QUIT_ASSISTANT UN
Function ${UN}QuitAssistant
    Push $0
    Push $1
    StrCpy $1 0
    ${Do}
        ; EVENT_MODIFY_STATE | SYNCHRONIZE
        System::Call 'kernel32::OpenEventW(i 0x00100002, i 0, w "${TERMINATE_EVENT}") p .r0'
        ${If} $0 P<> 0
            System::Call 'kernel32::SetEvent(p r0)'
            System::Call 'kernel32::CloseHandle(p r0)'
        ${EndIf}
        ; SYNCHRONIZE
        System::Call 'kernel32::OpenEventW(i 0x00100000, i 0, w "${INSTANCE_EVENT}") p .r0'
        ${If} $0 P= 0
            ${Break}
        ${EndIf}
        System::Call 'kernel32::CloseHandle(p r0)'
        ${If} $1 = 0
            DetailPrint "Waiting for ${PRODUCT} to end..."
        ${EndIf}
        IntOp $1 $1 + 1
        ${If} $1 >= ${QUIT_POLLS}
            ${Break}
        ${EndIf}
        Sleep 500
    ${Loop}
    ${If} $0 P= 0
        StrCpy $0 "ok"
    ${Else}
        StrCpy $0 "running"
    ${EndIf}
    Pop $1
    Exch $0
FunctionEnd
!macroend
!insertmacro QUIT_ASSISTANT ""
!insertmacro QUIT_ASSISTANT "un."

; Ends with a clear message (and exit code 2 for silent runs) when the
; assistant does not end.
!macro REQUIRE_ASSISTANT_ENDED UN
    Call ${UN}QuitAssistant
    Pop $0
    ${If} $0 != "ok"
        SetErrorLevel 2
        MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running and did not end when asked to. Quit it from its tray icon and run this program again. Nothing was changed." /SD IDOK
        DetailPrint "${PRODUCT} is still running; nothing was changed."
        Abort
    ${EndIf}
!macroend

; ---- Install ------------------------------------------------------------------

; Makes room for one file of the package: the old file is deleted; when it is
; in use (a library loaded by another process) it is moved into the temporary
; folder, where it goes at the next restart at the latest. Aborts when neither
; works, before the new file is written.
; Stack: the full path.
Function MakeRoomFor
    Exch $0
    Push $1
    Push $2
    ${If} ${FileExists} "$0"
        SetFileAttributes "$0" NORMAL
        ClearErrors
        Delete "$0"
        ${If} ${FileExists} "$0"
            StrCpy $1 0
            ${Do}
                StrCpy $2 "$TEMP\${RENAMED_PREFIX}$1"
                ClearErrors
                ${If} ${FileExists} "$2"
                    SetFileAttributes "$2" NORMAL
                    Delete "$2"
                ${EndIf}
                ${IfNot} ${FileExists} "$2"
                    ClearErrors
                    Rename "$0" "$2"
                    ${IfNot} ${Errors}
                        Delete /REBOOTOK "$2"
                        DetailPrint "In use, moved aside: $0"
                        ${Break}
                    ${EndIf}
                ${EndIf}
                IntOp $1 $1 + 1
                ${If} $1 >= ${RENAMED_SLOTS}
                    SetErrorLevel 3
                    MessageBox MB_OK|MB_ICONSTOP "$0 is in use and cannot be replaced. Close the programs that use it and run this program again." /SD IDOK
                    DetailPrint "In use and cannot be replaced: $0"
                    Abort
                ${EndIf}
            ${Loop}
        ${EndIf}
    ${EndIf}
    Pop $2
    Pop $1
    Pop $0
FunctionEnd

; One file of the package: WINDOWS_PATH below the install folder, POSIX_PATH
; below DIST_DIR.
!macro VARDEN_FILE WINDOWS_PATH POSIX_PATH
    Push "$INSTDIR\${WINDOWS_PATH}"
    Call MakeRoomFor
    File "/oname=${WINDOWS_PATH}" "${DIST_DIR}/${POSIX_PATH}"
!macroend
!macro VARDEN_FOLDER WINDOWS_PATH
    CreateDirectory "$INSTDIR\${WINDOWS_PATH}"
!macroend

Function .onInit
    SetShellVarContext all
    SetRegView 32
    StrCpy $Upgrade 0
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "UninstallString"
    ${If} $0 != ""
        StrCpy $Upgrade 1
    ${EndIf}
FunctionEnd

Section "Install"
    SetShellVarContext all
    SetRegView 32
    !insertmacro REQUIRE_ASSISTANT_ENDED ""

    SetOutPath "$INSTDIR"
    SetOverwrite on
    ; The package's files; the user's settings ("CustomConfig.dat") and the
    ; program's downloads are not among them, so an upgrade keeps them.
    !insertmacro VARDEN_PAYLOAD_INSTALL

    ; The trade-password control that the certificate pages host.
    ${If} ${FileExists} "$INSTDIR\${PASSWORD_CONTROL}"
        ClearErrors
        RegDLL "$INSTDIR\${PASSWORD_CONTROL}"
        ${If} ${Errors}
            SetErrorLevel 4
            MessageBox MB_OK|MB_ICONSTOP "The password control $INSTDIR\${PASSWORD_CONTROL} could not be registered." /SD IDOK
            DetailPrint "Registering failed: $INSTDIR\${PASSWORD_CONTROL}"
            Abort
        ${EndIf}
    ${EndIf}

    Push "$INSTDIR\${UNINSTALLER}"
    Call MakeRoomFor
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"

    CreateShortCut "${SHORTCUT}" "$INSTDIR\${PROGRAM}" "" "$INSTDIR\${PROGRAM}" 0

    ; Start at log-on, quoted as the program writes it. An upgrade keeps the
    ; user's choice from the settings dialog: it only rewrites a value that
    ; is there.
    ReadRegStr $0 HKLM "${RUN_KEY}" "${RUN_VALUE}"
    ${If} $Upgrade = 0
    ${OrIf} $0 != ""
        WriteRegStr HKLM "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\${PROGRAM}" -min'
    ${EndIf}

    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\${PROGRAM}",0'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; ---- Uninstall ----------------------------------------------------------------

Function un.onInit
    SetShellVarContext all
    SetRegView 32
FunctionEnd

Section "Uninstall"
    SetShellVarContext all
    SetRegView 32
    !insertmacro REQUIRE_ASSISTANT_ENDED "un."

    ${If} ${FileExists} "$INSTDIR\${PASSWORD_CONTROL}"
        UnRegDLL "$INSTDIR\${PASSWORD_CONTROL}"
    ${EndIf}
    ; The package's own files and folders.
    !insertmacro VARDEN_PAYLOAD_UNINSTALL

    ; What the program writes into its own folder: the settings and their
    ; plain-text working copies, the server and offline configuration, the
    ; USB-key driver list, the update index and "Download\" folder of the
    ; component update, the configuration template, the announcement, the
    ; diagnostic report in "Log\", the help pages it writes out of the skin
    ; library and the first-start marker.
    Delete "$INSTDIR\CustomConfig.dat"
    Delete "$INSTDIR\CustomConfig.ini"
    Delete "$INSTDIR\CustomConfig.dat.*"
    Delete "$INSTDIR\CustomServerConfig.ini"
    Delete "$INSTDIR\CustomServerConfig.ini.*"
    Delete "$INSTDIR\BasicServerConfig.ini"
    Delete "$INSTDIR\BasicServerConfig.ini.*"
    Delete "$INSTDIR\CustomDecrypt.ini"
    Delete "$INSTDIR\CustomDecrypt.ini.*"
    Delete "$INSTDIR\CustomEncrypt.dat"
    Delete "$INSTDIR\USBKeyConfig.dat"
    Delete "$INSTDIR\USBKeyConfig.ini"
    Delete "$INSTDIR\USBKeyConfig.ini.*"
    Delete "$INSTDIR\RemedraUpdateIndex.ini"
    Delete "$INSTDIR\XMLTemplate.xml"
    Delete "$INSTDIR\XMLTemplate.xml.*"
    Delete "$INSTDIR\BillBoard.txt"
    Delete "$INSTDIR\CustomHelpZh.html"
    Delete "$INSTDIR\CustomHelpBig.html"
    Delete "$INSTDIR\CustomHelpEn.html"
    Delete "$INSTDIR\bankx"
    RMDir /r "$INSTDIR\Download"
    RMDir /r "$INSTDIR\xml"
    RMDir /r "$INSTDIR\BillBoard"
    RMDir /r "$INSTDIR\Log"

    Delete "$INSTDIR\${UNINSTALLER}"
    ; Only an empty folder goes: whatever else the customer put there stays.
    RMDir "$INSTDIR"

    Delete "${SHORTCUT}"
    ReadRegStr $0 HKLM "${RUN_KEY}" "${RUN_VALUE}"
    ${If} $0 != ""
        DeleteRegValue HKLM "${RUN_KEY}" "${RUN_VALUE}"
    ${EndIf}
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
