// Check and repair of the bank's browser controls.
#include "engine/BrowserPlugin.h"

#include "core/FileTrust.h"
#include "core/Misc.h"
#include "core/ServerConfig.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <cwchar>
#include <string>

namespace {

// ---- Small helpers ---------------------------------------------------------------

bool IsX64FileOn64BitWindows(const FileNode& file, BOOL bX86Windows)
{
    return !bX86Windows && !IsX86PlatformFile(&file);
}

// The long form of a path when the file exists, else the path itself.
std::wstring LongPathOf(const std::wstring& path)
{
    // GetLongPathNameW returns 0 on failure, for example for a missing file, and returns the size
    // it needs when the buffer is too small. Either case falls back to the given path. This lets
    // the short (8.3) and long spellings of one file compare equal in JudgeRegisteredFile.
    wchar_t wszLong[MAX_PATH] = {};
    const DWORD cch = GetLongPathNameW(path.c_str(), wszLong, MAX_PATH);
    return cch != 0 && cch < MAX_PATH ? std::wstring(wszLong) : path;
}

// A string value of hRoot\lpwSubKey (REG_EXPAND_SZ expanded); empty when the
// key or value is missing or not a string.
std::wstring ReadRegisteredPath(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, REGSAM samView)
{
    TraceHelper trace("ReadRegisteredPath");
    UniqueHKey key;
    if (RegOpenKeyExW(hRoot, lpwSubKey, 0, KEY_READ | samView, key.put()) != ERROR_SUCCESS) {
        LogValue(trace.Name(), "Key not found", lpwSubKey);
        return std::wstring();
    }
    wchar_t wszValue[MAX_PATH + 1] = {};
    // One wchar_t is held back from the byte count, so a value stored without a terminator still
    // ends in the zeroed last element. A longer value makes the query fail, and the function then
    // returns empty.
    DWORD cbValue = sizeof(wszValue) - sizeof(wchar_t);
    DWORD dwType = 0;
    if (RegQueryValueExW(key.get(), lpwName, NULL, &dwType, reinterpret_cast<BYTE*>(wszValue), &cbValue) !=
            ERROR_SUCCESS ||
        (dwType != REG_SZ && dwType != REG_EXPAND_SZ)) {
        LogValue(trace.Name(), "Value not found", lpwSubKey);
        return std::wstring();
    }
    std::wstring value = wszValue;
    if (dwType == REG_EXPAND_SZ) {
        wchar_t wszExpanded[MAX_PATH] = {};
        // ExpandEnvironmentStringsW counts the terminator and returns the size it needs when the
        // buffer is short. So a failure, or an expansion longer than MAX_PATH, keeps the
        // unexpanded string.
        const DWORD cch = ExpandEnvironmentStringsW(value.c_str(), wszExpanded, MAX_PATH);
        if (cch != 0 && cch <= MAX_PATH) {
            value = wszExpanded;
        }
    }
    LogValue(trace.Name(), "Registered path", value.c_str());
    return value;
}

HRESULT SetStringValue(HKEY hRoot, LPCWSTR lpwSubKey, LPCWSTR lpwName, LPCWSTR lpwValue, REGSAM samView)
{
    TraceHelper trace("SetStringValue");
    UniqueHKey key;
    // RegCreateKeyExW opens the key when it exists and creates it when it is missing. Writing a
    // value therefore needs no earlier step that makes the key.
    STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(hRoot, lpwSubKey, 0, NULL, REG_OPTION_NON_VOLATILE,
                                                 KEY_SET_VALUE | samView, NULL, key.put(), NULL));
    // The byte count includes the terminating null, as REG_SZ data should. For example, L"1.0.2"
    // has 5 characters, so (5 + 1) * 2 = 12 bytes.
    const DWORD cbValue = static_cast<DWORD>((wcslen(lpwValue) + 1) * sizeof(wchar_t));
    STEP_WIN32("RegSetValueEx",
               RegSetValueExW(key.get(), lpwName, 0, REG_SZ, reinterpret_cast<const BYTE*>(lpwValue), cbValue));
    return S_OK;
}

// 1 when the file has the entry's Size and SHA1, 2 when it differs, 3 when
// it is missing; a file that cannot be read fails.
HRESULT CompareFileWithEntry(LPCWSTR lpwPath, const FileNode& file, DWORD* pdwResult)
{
    TraceHelper trace("CompareFileWithEntry");
    LogValue(trace.Name(), "Path", lpwPath);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(lpwPath, GetFileExInfoStandard, &data) ||
        (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        LOG_STEP_FAILURE("Check file exists", "GetFileAttributesEx == FALSE", LastErrorResult());
        *pdwResult = COMPONENT_RESULT_MISSING;
        return S_OK;
    }
    // Only files under 4 GiB can match. A non-zero high word, a negative template Size or a
    // different low word all give 2. The size test runs first, so a file of the wrong size is
    // never hashed.
    if (data.nFileSizeHigh != 0 || file.Size < 0 || data.nFileSizeLow != static_cast<DWORD>(file.Size)) {
        LOG_STEP_FAILURE("Check file size", "size != Size", S_FALSE);
        *pdwResult = COMPONENT_RESULT_DIFFERENT;
        return S_OK;
    }
    std::wstring digest;
    // A hashing failure returns its error and leaves *pdwResult unset. A digest that is produced
    // is compared with the template's SHA1 text without regard to case.
    STEP_HR("CalculateFileHashValue", CalculateFileHashValue(lpwPath, CALG_SHA1, digest));
    if (_wcsicmp(digest.c_str(), file.SHA1) != 0) {
        LogValue(trace.Name(), "SHA1", digest.c_str());
        LOG_STEP_FAILURE("Check file SHA1", "_wcsicmp(digest, SHA1) != 0", S_FALSE);
        *pdwResult = COMPONENT_RESULT_DIFFERENT;
        return S_OK;
    }
    *pdwResult = COMPONENT_RESULT_VALID;
    return S_OK;
}

// A registered file's result: 3 when nothing is registered, 2 when another
// path is, else the file's own result from its size and digest.
HRESULT JudgeRegisteredFile(const std::wstring& registered, LPCWSTR lpwPath, FileNode* pFile)
{
    TraceHelper trace("JudgeRegisteredFile");
    if (registered.empty()) {
        LOG_STEP_FAILURE("Check registered path", "registered path is empty", S_FALSE);
        pFile->result = COMPONENT_RESULT_MISSING;
        return S_OK;
    }
    // Both sides go through LongPathOf, so an 8.3 form of the right path still matches. A
    // registered path that differs gives 2 without the file at lpwPath being opened.
    if (_wcsicmp(LongPathOf(registered).c_str(), LongPathOf(lpwPath).c_str()) != 0) {
        LOG_STEP_FAILURE("Check registered path", "_wcsicmp(registered, path) != 0", S_FALSE);
        pFile->result = COMPONENT_RESULT_DIFFERENT;
        return S_OK;
    }
    return CompareFileWithEntry(lpwPath, *pFile, &pFile->result);
}

// The registration key of a Type 3 entry's class.
std::wstring ClassKeyOf(const FileNode& file)
{
    // Callers open this key under HKEY_CLASSES_ROOT. The check appends \InprocServer32 to it,
    // while the repair writes Version on this key itself.
    return std::wstring(L"CLSID\\") + file.Guid;
}

REGSAM ViewOf(BOOL bIsX64File)
{
    BOOL bWow64 = FALSE;
    // A native process, or a failed IsWow64Process call, asks for the 64-bit view only for a
    // 64-bit file and otherwise uses the default view. A 32-bit process on 64-bit Windows always
    // names a view explicitly. For example, an x86 file there gets KEY_WOW64_32KEY.
    if (!IsWow64Process(GetCurrentProcess(), &bWow64) || !bWow64) {
        return bIsX64File ? KEY_WOW64_64KEY : 0;
    }
    return bIsX64File ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
}

// The path the check and the repair use for a file entry, and whether it is
// a 64-bit file on 64-bit Windows.
HRESULT ControlFilePath(const FileNode& file, BOOL bX86Windows, std::wstring& path)
{
    // The x86 folders are chosen only for a Type 0 or 3 entry marked x86 on 64-bit Windows. For
    // example, an x86 Type 3 entry on 64-bit Windows uses them, but the same entry as Type 4 does
    // not.
    const BOOL bX86Folder =
        file.Type != CONTROL_FILE_TYPE_PLUGIN && !bX86Windows && IsX86PlatformFile(&file) ? TRUE : FALSE;
    return GetComponentFilePath(file.TargetPath, GetControlFileName(file).c_str(), bX86Folder, path);
}

HRESULT RunAndWait(const std::wstring& program, const std::wstring& commandLine, DWORD dwTimeout, DWORD* pdwExitCode)
{
    TraceHelper trace("RunAndWait");
    LogValue(trace.Name(), "Command line", commandLine.c_str());
    std::wstring buffer = commandLine;  // CreateProcessW may write into it
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    // program is also passed as the application name, so no search path is used. The first token
    // of the command line is only what the child sees as its own name.
    if (!CreateProcessW(program.c_str(), &buffer[0], NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi)) {
        return LOG_STEP_FAILURE("CreateProcessW", "bRetCode == FALSE", LastErrorResult());
    }
    LOG_STEP("CreateProcessW");
    UniqueHandle process(pi.hProcess);
    // The wait and the exit code need only the process handle, so the thread handle is closed at
    // once.
    CloseHandle(pi.hThread);
    // Every wait result other than signalled, whether a timeout or WAIT_FAILED, is reported as a
    // WAIT_TIMEOUT error.
    STEP_IF("WaitForSingleObject", WaitForSingleObject(process.get(), dwTimeout) != WAIT_OBJECT_0,
            HResultFromWin32Error(WAIT_TIMEOUT));
    STEP_BOOL("GetExitCodeProcess", GetExitCodeProcess(process.get(), pdwExitCode));
    wchar_t wszCode[16] = {};
    // A DWORD has at most 10 decimal digits, so 15 characters plus the zeroed last element are
    // always enough.
    _snwprintf(wszCode, 15, L"%lu", *pdwExitCode);
    LogValue(trace.Name(), "Exit code", wszCode);
    return S_OK;
}

// Downloads the entry's file beside lpwDestination, checks it against the
// entry, and puts it in place: the old file is deleted, or moved away when
// it is in use (and moved back if the new one cannot take its place).
HRESULT FetchIntoPlace(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, const FileNode& file,
                       DownloadProgressContext* pContext)
{
    TraceHelper trace("FetchIntoPlace");
    std::wstring url;
    STEP_HR("GetComponentFileUrl", GetComponentFileUrl(lpwBaseUrl, file, GetControlFileName(file).c_str(), url));
    LogValue(trace.Name(), "URL", url.c_str());
    LogValue(trace.Name(), "Destination", lpwDestination);
    STEP_HR("CreateDirectories", CreateDirectories(lpwDestination, TRUE));
    std::wstring staged;
    // The staged name sits in the destination's folder, which was created just above. This keeps
    // the staged file on the same volume as the file it replaces.
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(lpwDestination, L".tmp", staged));
    TemporaryFile stagedFile(staged);
    // A Size of 0 or less passes 0 as the limit. For example, a Size of 1048576 caps the download
    // at 1048576 bytes.
    const DWORD dwMaxBytes = file.Size > 0 ? static_cast<DWORD>(file.Size) : 0;
    STEP_HR("DownloadFileWithUIUpdate", DownloadFileWithUIUpdate(url.c_str(), staged.c_str(), pContext, 0xFFFFFFFF, dwMaxBytes));
    // The check reads the staged copy, so a mismatched download fails with
    // VARDEN_E_DOWNLOAD_MISMATCH before the installed file is touched.
    if (file.Verify == 1) {
        DWORD dwResult = 0;
        STEP_HR("CompareFileWithEntry", CompareFileWithEntry(staged.c_str(), file, &dwResult));
        STEP_IF("Check download", dwResult != COMPONENT_RESULT_VALID, VARDEN_E_DOWNLOAD_MISMATCH);
    }
    stagedFile.Keep();  // ReplaceWithStagedFile removes it on every path
    STEP_HR("ReplaceWithStagedFile", ReplaceWithStagedFile(staged.c_str(), lpwDestination));
    return S_OK;
}

}  // namespace

// ---- Check ---------------------------------------------------------------------

HRESULT GetControlFilePath(const FileNode& file, std::wstring& path)
{
    TraceHelper trace("GetControlFilePath");
    BOOL bX86Windows = FALSE;
    // This wraps ControlFilePath for outside callers and queries the platform on every call.
    STEP_HR("GetWindowsOSPlatform", GetWindowsOSPlatform(&bX86Windows));
    STEP_HR("ControlFilePath", ControlFilePath(file, bX86Windows, path));
    return S_OK;
}

HRESULT CheckBrowserPlugin(ComponentNode* pComponent)
{
    TraceHelper trace("CheckBrowserPlugin");
    STEP_IF("Check parameter", pComponent == NULL, E_INVALIDARG);
    BOOL bX86Windows = FALSE;
    STEP_HR("GetWindowsOSPlatform", GetWindowsOSPlatform(&bX86Windows));
    // Results start at 1 and only get worse, with 3 ranking above 2 and 2 above 1. This holds for
    // files, items and the component alike.
    pComponent->result = COMPONENT_RESULT_VALID;
    for (ItemNode& item : pComponent->Items) {
        item.result = COMPONENT_RESULT_VALID;
        // platform starts at 1 for each item. It drops to 0 when any Scan file is not x86 while
        // Windows is 32-bit.
        item.platform = 1;
        FileNodeList* pScan = FindFileListHeadFromItemNode(&item, XML_ACTION_SCAN);
        FileNodeList* pRepair = FindFileListHeadFromItemNode(&item, XML_ACTION_REPAIR);
        // An item with no Scan list stays 1 and does not change the component.
        if (pScan == NULL) {
            continue;
        }
        for (FileNode& file : *pScan) {
            if (bX86Windows && !IsX86PlatformFile(&file)) {
                item.platform = 0;
            }
            // A failed check marks the item 3 and skips the copy to the Repair twin. That twin
            // keeps whatever result it already had.
            if (FAILED(CheckBrowserActiveXControl(&file))) {
                item.result = COMPONENT_RESULT_MISSING;
                continue;
            }
            // The twin is matched by FileName. Copying the result lets RepairkBrowserPlugin skip
            // Repair files whose Scan twin was found valid.
            if (FileNode* pTwin = FindSpecifiedFileNode(pRepair, file.FileName)) {
                pTwin->result = file.result;
            }
            if (file.result == COMPONENT_RESULT_MISSING) {
                item.result = COMPONENT_RESULT_MISSING;
            } else if (file.result == COMPONENT_RESULT_DIFFERENT && item.result != COMPONENT_RESULT_MISSING) {
                item.result = COMPONENT_RESULT_DIFFERENT;
            }
        }
        if (item.result == COMPONENT_RESULT_MISSING) {
            pComponent->result = COMPONENT_RESULT_MISSING;
        } else if (item.result == COMPONENT_RESULT_DIFFERENT && pComponent->result != COMPONENT_RESULT_MISSING) {
            pComponent->result = COMPONENT_RESULT_DIFFERENT;
        }
    }
    return S_OK;
}

HRESULT CheckBrowserActiveXControl(FileNode* pFile)
{
    TraceHelper trace("CheckBrowserActiveXControl");
    STEP_IF("Check parameter", pFile == NULL, E_INVALIDARG);
    LogValue(trace.Name(), "FileName", pFile->FileName);
    // An entry whose Verify is not 1 returns S_OK with its result untouched, so callers see
    // whatever result it held before.
    if (pFile->Verify != 1) {
        return S_OK;
    }
    BOOL bX86Windows = FALSE;
    STEP_HR("GetWindowsOSPlatform", GetWindowsOSPlatform(&bX86Windows));
    const bool bTypeChecked = pFile->Type == CONTROL_FILE_TYPE_ACTIVEX || pFile->Type == CONTROL_FILE_TYPE_PLAIN ||
                              pFile->Type == CONTROL_FILE_TYPE_PLUGIN;
    if (!bTypeChecked) {
        LogValue(trace.Name(), "Skipped type", pFile->FileName);
        return S_OK;
    }
    // Type 4 entries are examined on 32-bit Windows whatever platform they are marked for.
    if (pFile->Type != CONTROL_FILE_TYPE_PLUGIN && bX86Windows && !IsX86PlatformFile(pFile)) {
        // A 64-bit file has no place on 32-bit Windows.
        pFile->result = COMPONENT_RESULT_VALID;
        return S_OK;
    }
    std::wstring path;
    STEP_HR("GetComponentFilePath", ControlFilePath(*pFile, bX86Windows, path));
    // bX64File is TRUE only on 64-bit Windows for an entry not marked x86. It selects the 64-bit
    // registry view for Type 3 and turns redirection off for Types 3 and 0.
    const BOOL bX64File = IsX64FileOn64BitWindows(*pFile, bX86Windows) ? TRUE : FALSE;
    switch (pFile->Type) {
    case CONTROL_FILE_TYPE_ACTIVEX: {
        const std::wstring key = ClassKeyOf(*pFile) + L"\\InprocServer32";
        STEP_HR("CheckIEDLLInstallStatus", CheckIEDLLInstallStatus(key.c_str(), path.c_str(), pFile, bX64File));
        break;
    }
    case CONTROL_FILE_TYPE_PLUGIN:
        STEP_HR("CheckNonIEDLLInstallStatus", CheckNonIEDLLInstallStatus(pFile->NPPlugin, path.c_str(), pFile));
        break;
    default: {
        Wow64RedirectionOff redirection(bX64File);
        STEP_HR("CheckCommonTypeFileInstallStatus", CheckCommonTypeFileInstallStatus(path.c_str(), pFile));
        break;
    }
    }
    return S_OK;
}

HRESULT CheckIEDLLInstallStatus(LPCWSTR lpwRegistrationKey, LPCWSTR lpwPath, FileNode* pFile, BOOL bIsX64File)
{
    TraceHelper trace("CheckIEDLLInstallStatus");
    STEP_IF("Check parameter", lpwRegistrationKey == NULL || lpwPath == NULL || pFile == NULL, E_INVALIDARG);
    Wow64RedirectionOff redirection(bIsX64File);
    // lpwName NULL reads the default value of the InprocServer32 key, which holds the registered
    // path.
    const std::wstring registered =
        ReadRegisteredPath(HKEY_CLASSES_ROOT, lpwRegistrationKey, NULL, ViewOf(bIsX64File));
    STEP_HR("JudgeRegisteredFile", JudgeRegisteredFile(registered, lpwPath, pFile));
    return S_OK;
}

HRESULT CheckNonIEDLLInstallStatus(LPCWSTR lpwPluginKey, LPCWSTR lpwPath, FileNode* pFile)
{
    TraceHelper trace("CheckNonIEDLLInstallStatus");
    STEP_IF("Check parameter", lpwPluginKey == NULL || lpwPath == NULL || pFile == NULL, E_INVALIDARG);
    // Plug-in keys are read in the default view (samView 0), using the value named PATH.
    const std::wstring registered = ReadRegisteredPath(HKEY_LOCAL_MACHINE, lpwPluginKey, L"PATH", 0);
    STEP_HR("JudgeRegisteredFile", JudgeRegisteredFile(registered, lpwPath, pFile));
    return S_OK;
}

HRESULT CheckCommonTypeFileInstallStatus(LPCWSTR lpwPath, FileNode* pFile)
{
    TraceHelper trace("CheckCommonTypeFileInstallStatus");
    STEP_IF("Check parameter", lpwPath == NULL || pFile == NULL, E_INVALIDARG);
    // Type 0 entries have no registration, so only the file's presence, size and SHA-1 decide the
    // result.
    STEP_HR("CompareFileWithEntry", CompareFileWithEntry(lpwPath, *pFile, &pFile->result));
    return S_OK;
}

// ---- Repair --------------------------------------------------------------------

HRESULT RunRegsvr32(LPCWSTR lpwPath, BOOL bUnregister, DWORD* pdwExitCode)
{
    TraceHelper trace("RunRegsvr32");
    // An empty path is rejected before regsvr32 is started.
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0' || pdwExitCode == NULL, E_INVALIDARG);
    wchar_t wszSystem[MAX_PATH] = {};
    const UINT cch = GetSystemDirectoryW(wszSystem, MAX_PATH);
    // A return of MAX_PATH or more is the size the system folder needs, which means the buffer was
    // too small.
    STEP_IF("GetSystemDirectory", cch == 0 || cch >= MAX_PATH, LastErrorResult());
    const std::wstring program = std::wstring(wszSystem) + L"\\regsvr32.exe";
    // For example, bUnregister TRUE and C:\Ctl\a.dll give "<system>\regsvr32.exe" /s /u
    // "C:\Ctl\a.dll". The /s switch suppresses regsvr32's message boxes.
    const std::wstring commandLine =
        L"\"" + program + L"\" /s " + (bUnregister ? L"/u " : L"") + L"\"" + lpwPath + L"\"";
    // INFINITE waits for regsvr32 with no limit, unlike the INSTALLER_WAIT_MS limit on installers.
    STEP_HR("RunAndWait", RunAndWait(program, commandLine, INFINITE, pdwExitCode));
    return S_OK;
}

HRESULT DownloadFileNodeSpecifiedFile(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                      DownloadProgressContext* pContext)
{
    TraceHelper trace("DownloadFileNodeSpecifiedFile");
    STEP_IF("Check parameter", lpwDestination == NULL || pFile == NULL, E_INVALIDARG);
    // Method 0 only downloads and replaces the file; RepairOneFile sets the file's result
    // afterwards.
    STEP_HR("FetchIntoPlace", FetchIntoPlace(lpwBaseUrl, lpwDestination, *pFile, pContext));
    return S_OK;
}

HRESULT DownloadAndInstallSoftwareFile(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                       DownloadProgressContext* pContext)
{
    TraceHelper trace("DownloadAndInstallSoftwareFile");
    STEP_IF("Check parameter", lpwDestination == NULL || pFile == NULL, E_INVALIDARG);
    STEP_HR("FetchIntoPlace", FetchIntoPlace(lpwBaseUrl, lpwDestination, *pFile, pContext));
    const std::wstring program = lpwDestination;
    DWORD dwExitCode = 0;
    // The downloaded file itself is the program, started with /S. Its path is quoted so that
    // spaces in it stay a single token.
    STEP_HR("RunAndWait", RunAndWait(program, L"\"" + program + L"\" /S", INSTALLER_WAIT_MS, &dwExitCode));
    // The exit code is the installer's only success signal, so any non-zero code fails even though
    // the installer ran.
    STEP_IF("Check installer exit code", dwExitCode != 0, VARDEN_E_INSTALLER_FAILED);
    return S_OK;
}

HRESULT RepairIEDLLInstallStatus(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                 DownloadProgressContext* pContext)
{
    TraceHelper trace("RepairIEDLLInstallStatus");
    STEP_IF("Check parameter", lpwDestination == NULL || pFile == NULL, E_INVALIDARG);
    BOOL bX86Windows = FALSE;
    STEP_HR("GetWindowsOSPlatform", GetWindowsOSPlatform(&bX86Windows));
    const BOOL bX64File = IsX64FileOn64BitWindows(*pFile, bX86Windows) ? TRUE : FALSE;
    // Redirection and samView come from the same bX64File test the check used. The repair
    // therefore reads and writes the same registry view and folder that CheckIEDLLInstallStatus
    // examined.
    Wow64RedirectionOff redirection(bX64File);
    const REGSAM samView = ViewOf(bX64File);
    const std::wstring classKey = ClassKeyOf(*pFile);

    // A result of 2 means some file is registered but it is not the expected one. A result of 3
    // has no usable registration, so nothing is unregistered.
    if (pFile->result == COMPONENT_RESULT_DIFFERENT) {
        const std::wstring registered =
            ReadRegisteredPath(HKEY_CLASSES_ROOT, (classKey + L"\\InprocServer32").c_str(), NULL, samView);
        if (!registered.empty()) {
            DWORD dwExitCode = 0;
            // The old file may be gone already: only its registration matters.
            if (FAILED(RunRegsvr32(registered.c_str(), TRUE, &dwExitCode)) || dwExitCode != 0) {
                LOG_STEP_FAILURE("Unregister old control", "regsvr32 /u failed", S_FALSE);
            } else {
                LOG_STEP("Unregister old control");
            }
        }
    }
    // The download comes after unregistration, so regsvr32 /u has already run on the registered
    // file before the new one is put in place.
    STEP_HR("FetchIntoPlace", FetchIntoPlace(lpwBaseUrl, lpwDestination, *pFile, pContext));
    DWORD dwExitCode = 0;
    STEP_HR("RunRegsvr32", RunRegsvr32(lpwDestination, FALSE, &dwExitCode));
    // A non-zero regsvr32 exit leaves the new file in place but unregistered, with result 5.
    if (dwExitCode != 0) {
        pFile->result = COMPONENT_RESULT_REPAIR_FAILED;
        return LOG_STEP_FAILURE("Check regsvr32 exit code", "dwExitCode != 0", VARDEN_E_REGISTER_FAILED);
    }
    // Version is written on CLSID\<Guid> itself, not on its InprocServer32 subkey, in the same
    // view as the registration read.
    STEP_HR("Write Version", SetStringValue(HKEY_CLASSES_ROOT, classKey.c_str(), L"Version", pFile->Version, samView));
    pFile->result = COMPONENT_RESULT_REPAIRED;
    return S_OK;
}

HRESULT RepairNonIEDLLInstallStatus(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                    DownloadProgressContext* pContext)
{
    TraceHelper trace("RepairNonIEDLLInstallStatus");
    STEP_IF("Check parameter", lpwDestination == NULL || pFile == NULL, E_INVALIDARG);
    // An entry with no NPPlugin key fails before any download, because there is no key to register
    // it under.
    STEP_IF("Check NPPlugin", pFile->NPPlugin[0] == L'\0', E_INVALIDARG);
    STEP_HR("FetchIntoPlace", FetchIntoPlace(lpwBaseUrl, lpwDestination, *pFile, pContext));
    // Registry value names ignore case, so this "Path" is the "PATH" value that the check reads.
    // Path is written before Version, so a failure between the two leaves the path registered
    // without a version.
    STEP_HR("Write Path", SetStringValue(HKEY_LOCAL_MACHINE, pFile->NPPlugin, L"Path", lpwDestination, 0));
    STEP_HR("Write Version", SetStringValue(HKEY_LOCAL_MACHINE, pFile->NPPlugin, L"Version", pFile->Version, 0));
    pFile->result = COMPONENT_RESULT_REPAIRED;
    return S_OK;
}

HRESULT RepairOtherDLLInstallStatus(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                    DownloadProgressContext* pContext)
{
    TraceHelper trace("RepairOtherDLLInstallStatus");
    STEP_IF("Check parameter", lpwDestination == NULL || pFile == NULL, E_INVALIDARG);
    BOOL bX86Windows = FALSE;
    STEP_HR("GetWindowsOSPlatform", GetWindowsOSPlatform(&bX86Windows));
    // The redirection object lives until the function returns, so it spans the whole download and
    // replacement.
    Wow64RedirectionOff redirection(IsX64FileOn64BitWindows(*pFile, bX86Windows) ? TRUE : FALSE);
    STEP_HR("FetchIntoPlace", FetchIntoPlace(lpwBaseUrl, lpwDestination, *pFile, pContext));
    pFile->result = COMPONENT_RESULT_REPAIRED;
    return S_OK;
}

HRESULT RepairBrowserActiveXControl(FileNode* pFile, DownloadProgressContext* pContext, LPCWSTR lpwBaseUrl)
{
    TraceHelper trace("RepairBrowserActiveXControl");
    STEP_IF("Check parameter", pFile == NULL, E_INVALIDARG);
    LogValue(trace.Name(), "FileName", pFile->FileName);
    // A null base URL takes the configured download server, as RepairkBrowserPlugin does.
    if (lpwBaseUrl == NULL) {
        lpwBaseUrl = GetDownloadServerUrl();
    }
    BOOL bX86Windows = FALSE;
    STEP_HR("GetWindowsOSPlatform", GetWindowsOSPlatform(&bX86Windows));
    HRESULT hr = S_OK;
    std::wstring destination;
    switch (pFile->Type) {
    case CONTROL_FILE_TYPE_ACTIVEX:
    case CONTROL_FILE_TYPE_PLUGIN:
    case CONTROL_FILE_TYPE_PLAIN:
        hr = ControlFilePath(*pFile, bX86Windows, destination);
        break;
    // Other types return S_OK with their result unchanged. RepairOneFile then counts such a file
    // as repaired unless its result was already 5.
    default:
        LogValue(trace.Name(), "Skipped type", pFile->FileName);
        return S_OK;
    }
    if (SUCCEEDED(hr)) {
        if (pFile->Type == CONTROL_FILE_TYPE_ACTIVEX) {
            hr = RepairIEDLLInstallStatus(lpwBaseUrl, destination.c_str(), pFile, pContext);
        } else if (pFile->Type == CONTROL_FILE_TYPE_PLUGIN) {
            hr = RepairNonIEDLLInstallStatus(lpwBaseUrl, destination.c_str(), pFile, pContext);
        } else {
            hr = RepairOtherDLLInstallStatus(lpwBaseUrl, destination.c_str(), pFile, pContext);
        }
    }
    if (FAILED(hr)) {
        // Any failure here ends as result 5, whether it came from the path, the download, the
        // registration or the Version write.
        pFile->result = COMPONENT_RESULT_REPAIR_FAILED;
        return LOG_STEP_FAILURE("Repair file", "FAILED(hResult)", hr);
    }
    return S_OK;
}

namespace {

// One file of a Repair list by the action's Method; the file's result is 4
// or 5 afterwards. Returns whether the repair succeeded.
bool RepairOneFile(FileNode& file, LONG lMethod, LPCWSTR lpwBaseUrl, DownloadProgressContext* pContext)
{
    TraceHelper trace("RepairOneFile");
    // The status post names the file before any method runs, including a method that later fails.
    PostRepairStep(pContext, REPAIR_STEP_PLUGIN_FILE, GetControlFileName(file).c_str());
    // Method 2 dispatches by Type. Methods 0 and 1 below download to the same path whatever the
    // Type.
    if (lMethod == 2) {
        if (FAILED(RepairBrowserActiveXControl(&file, pContext, lpwBaseUrl))) {
            file.result = COMPONENT_RESULT_REPAIR_FAILED;
            return false;
        }
        // A skipped type keeps its checked result, such as 2 or 3, and counts as success. Only a
        // result of 5 counts as failure.
        if (file.result != COMPONENT_RESULT_REPAIRED) {
            return file.result != COMPONENT_RESULT_REPAIR_FAILED;
        }
        if (file.Verify != 1) {
            return true;  // nothing to verify against
        }
        // The re-check rewrites file.result to 1, 2 or 3, so it is mapped back. A 1 becomes 4,
        // while any other value or a failed check becomes 5.
        const HRESULT hr = CheckBrowserActiveXControl(&file);
        const bool bValid = SUCCEEDED(hr) && file.result == COMPONENT_RESULT_VALID;
        file.result = bValid ? COMPONENT_RESULT_REPAIRED : COMPONENT_RESULT_REPAIR_FAILED;
        if (!bValid) {
            LOG_STEP_FAILURE("Check repaired file", "result != 1", FAILED(hr) ? hr : E_FAIL);
        }
        return bValid;
    }
    // Any other Method value fails the file without downloading anything.
    if (lMethod != 0 && lMethod != 1) {
        file.result = COMPONENT_RESULT_REPAIR_FAILED;
        LOG_STEP_FAILURE("Check Method", "Method not 0, 1 or 2", E_INVALIDARG);
        return false;
    }
    BOOL bX86Windows = FALSE;
    std::wstring destination;
    HRESULT hr = GetWindowsOSPlatform(&bX86Windows);
    if (SUCCEEDED(hr)) {
        hr = ControlFilePath(file, bX86Windows, destination);
    }
    if (SUCCEEDED(hr)) {
        hr = lMethod == 1 ? DownloadAndInstallSoftwareFile(lpwBaseUrl, destination.c_str(), &file, pContext)
                          : DownloadFileNodeSpecifiedFile(lpwBaseUrl, destination.c_str(), &file, pContext);
    }
    // For Methods 0 and 1, success means only that the steps ran. The installed file is not
    // checked again.
    file.result = SUCCEEDED(hr) ? COMPONENT_RESULT_REPAIRED : COMPONENT_RESULT_REPAIR_FAILED;
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("Repair file", "FAILED(hResult)", hr);
    }
    return SUCCEEDED(hr);
}

}  // namespace

HRESULT RepairkBrowserPlugin(ComponentNode* pComponent, DownloadProgressContext* pContext, LPCWSTR lpwBaseUrl)
{
    TraceHelper trace("RepairkBrowserPlugin");
    STEP_IF("Check parameter", pComponent == NULL, E_INVALIDARG);
    // The repair relies on the results CheckBrowserPlugin left, so a check must run first. A
    // component result of 1 returns at once.
    if (pComponent->result == COMPONENT_RESULT_VALID) {
        LOG_STEP("Nothing to repair");
        return S_OK;
    }
    if (lpwBaseUrl == NULL) {
        lpwBaseUrl = GetDownloadServerUrl();
    }
    DeleteUnusefulRenamedFiles();
    // The component starts at 4 and drops to 5 when any item fails. An item without a Repair
    // action fails on its own, and the loop goes on.
    pComponent->result = COMPONENT_RESULT_REPAIRED;
    for (ItemNode& item : pComponent->Items) {
        // Items already at 1 or 4 are skipped, so a second run retries only the items that failed.
        if (item.result == COMPONENT_RESULT_VALID || item.result == COMPONENT_RESULT_REPAIRED) {
            continue;
        }
        ActionNode* pAction = FindSpecifiedActionNode(&item, XML_ACTION_REPAIR);
        if (pAction == NULL) {
            LogValue(trace.Name(), "No Repair action in item", item.id);
            item.result = COMPONENT_RESULT_REPAIR_FAILED;
            pComponent->result = COMPONENT_RESULT_REPAIR_FAILED;
            continue;
        }
        item.result = COMPONENT_RESULT_REPAIRED;
        for (FileNode& file : pAction->Files) {
            // Files at 1, copied from their Scan twin by the check, are skipped. Every other
            // result, including 4 from an earlier run, is repaired again.
            if (file.result == COMPONENT_RESULT_VALID) {
                continue;
            }
            // A failed file marks its item 5, but the item's remaining files are still tried.
            if (!RepairOneFile(file, pAction->Method, lpwBaseUrl, pContext)) {
                item.result = COMPONENT_RESULT_REPAIR_FAILED;
            }
            // A cancelled download ends the repair; what is left stays unrepaired.
            if (pContext != NULL && pContext->hCancelEvent != NULL &&
                WaitForSingleObject(pContext->hCancelEvent, 0) == WAIT_OBJECT_0) {
                // The cancel event is polled with a zero timeout after each file, so a cancel
                // takes effect only once the current file finishes.
                item.result = COMPONENT_RESULT_REPAIR_FAILED;
                pComponent->result = COMPONENT_RESULT_REPAIR_FAILED;
                return LOG_STEP_FAILURE("User Cancelled", "WaitForSingleObject(hCancelEvent) == WAIT_OBJECT_0",
                                        VARDEN_E_CANCELLED);
            }
        }
        // Any failed item makes the component 5, and a later successful item does not raise it
        // back to 4.
        if (item.result == COMPONENT_RESULT_REPAIR_FAILED) {
            pComponent->result = COMPONENT_RESULT_REPAIR_FAILED;
        }
    }
    return S_OK;
}
