; The per-user installer of the launcher (makensis 3.08, Unicode). Built by packaging/make-installer,
; which gives these defines:
;   VERSION    the launcher's version, dotted decimal (three numbers)
;   EXE        the launcher executable to install, as it will be shipped (signed)
;   ICON       the launcher's icon (.ico)
;   OUTFILE    the installer to write
;   SIGN       optional: a command that signs the file named by its last argument, run on the
;              uninstaller before it is stored in the installer
;
; Installs without elevation into $LOCALAPPDATA\Programs\Kavrona RP (/D= chooses another folder),
; adds a Start-menu shortcut and the uninstaller under the user's own Uninstall key. While the
; installed launcher runs its file cannot be opened for writing: the installer then asks to close
; it, or under /S waits WAIT_SECONDS and ends with status 2, leaving every file as it was.
; The uninstaller leaves the launcher's cache folder ($LOCALAPPDATA\KavronaRP) unless its
; component is chosen, or /PURGE is given.

Unicode true
ManifestDPIAware true
ManifestSupportedOS Win10
RequestExecutionLevel user
; No file's modification time in the installer: the same files give the same bytes anywhere.
SetDateSave off
SetCompressor /SOLID lzma
CRCCheck on

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT_NAME "Каврона RP"
!define PUBLISHER "Каврона RP"
!define EXE_NAME "kavrona-launcher.exe"
!define UNINSTALLER "uninstall.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KavronaRP"
!define CACHE_FOLDER "KavronaRP"
!define WAIT_SECONDS 20
!define STATUS_LAUNCHER_RUNNING 2

!ifndef VERSION | EXE | ICON | OUTFILE
  !error "VERSION, EXE, ICON and OUTFILE must be defined (packaging/make-installer)"
!endif

Name "${PRODUCT_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kavrona RP"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT_NAME} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT_NAME}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка лаунчера ${PRODUCT_NAME}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}.0"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PUBLISHER}"

!ifdef SIGN
  !uninstfinalize '${SIGN} "%1"'
!endif

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE_NAME}"
!define MUI_FINISHPAGE_RUN_TEXT "Запустить лаунчер"

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

LangString LAUNCHER_RUNNING ${LANG_RUSSIAN} "Лаунчер ${PRODUCT_NAME} запущен. Закройте его и нажмите «Повтор»."
LangString CACHE_SECTION ${LANG_RUSSIAN} "Удалить данные лаунчера (службу запуска, журнал, настройки)"
LangString CACHE_SECTION_TEXT ${LANG_RUSSIAN} "Папка %LOCALAPPDATA%\${CACHE_FOLDER}: её можно оставить для следующей установки."

; Waits until no running launcher holds $INSTDIR\kavrona-launcher.exe: a running executable cannot
; be opened for writing. Silent: at most WAIT_SECONDS, then the run ends with its status.
!macro WAIT_FOR_LAUNCHER_CLOSED un
Function ${un}wait_for_launcher_closed
  StrCpy $R1 0
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\${EXE_NAME}"
      Return
    ${EndIf}
    ClearErrors
    FileOpen $R0 "$INSTDIR\${EXE_NAME}" a
    ${IfNot} ${Errors}
      FileClose $R0
      Return
    ${EndIf}
    ${If} ${Silent}
      ${If} $R1 >= ${WAIT_SECONDS}
        SetErrorLevel ${STATUS_LAUNCHER_RUNNING}
        Quit
      ${EndIf}
      IntOp $R1 $R1 + 1
      Sleep 1000
    ${Else}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(LAUNCHER_RUNNING)" /SD IDCANCEL IDRETRY +3
      SetErrorLevel ${STATUS_LAUNCHER_RUNNING}
      Quit
    ${EndIf}
  ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_LAUNCHER_CLOSED ""
!insertmacro WAIT_FOR_LAUNCHER_CLOSED "un."

Section "-launcher"
  Call wait_for_launcher_closed
  SetOutPath "$INSTDIR"
  File "/oname=${EXE_NAME}" "${EXE}"
  WriteUninstaller "$INSTDIR\${UNINSTALLER}"

  SetShellVarContext current
  CreateShortcut "$SMPROGRAMS\${PRODUCT_NAME}.lnk" "$INSTDIR\${EXE_NAME}" "" "$INSTDIR\${EXE_NAME}" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE_NAME},0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "-un.launcher"
  Call un.wait_for_launcher_closed
  ; Only the files the installer and the launcher put here: /D= may have named a folder that
  ; holds other things.
  Delete "$INSTDIR\${EXE_NAME}"
  Delete "$INSTDIR\${EXE_NAME}.old"
  Delete "$INSTDIR\.kavrona-update-*"
  Delete "$INSTDIR\${UNINSTALLER}"
  RMDir "$INSTDIR"

  SetShellVarContext current
  Delete "$SMPROGRAMS\${PRODUCT_NAME}.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Section /o "un.$(CACHE_SECTION)" un_cache
  RMDir /r "$LOCALAPPDATA\${CACHE_FOLDER}"
SectionEnd

!insertmacro MUI_UNFUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${un_cache} "$(CACHE_SECTION_TEXT)"
!insertmacro MUI_UNFUNCTION_DESCRIPTION_END

Function un.onInit
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    SectionSetFlags ${un_cache} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
