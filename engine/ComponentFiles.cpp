// Shared parts of the browser-control and key-driver items.
#include "engine/ComponentFiles.h"

#include "core/Misc.h"
#include "core/Update.h"
#include "platform/Memory.h"
#include "platform/Step.h"

#include <cwchar>

// Gives the display word for a result value so logs and pages can show it. A value outside 0 to 5
// maps to "unknown" rather than failing.
LPCWSTR ComponentResultWord(DWORD dwResult)
{
    switch (dwResult) {
    case COMPONENT_RESULT_NOT_VERIFIED:
        return L"not verified";
    case COMPONENT_RESULT_VALID:
        return L"valid";
    case COMPONENT_RESULT_DIFFERENT:
        return L"different";
    case COMPONENT_RESULT_MISSING:
        return L"missing";
    case COMPONENT_RESULT_REPAIRED:
        return L"repaired";
    case COMPONENT_RESULT_REPAIR_FAILED:
        return L"repair failed";
    default:
        return L"unknown";
    }
}

HRESULT GetWindowsOSPlatform(BOOL* pbX86Windows)
{
    TraceHelper trace("GetWindowsOSPlatform");
    STEP_IF("Check parameter", pbX86Windows == NULL, E_INVALIDARG);
    SYSTEM_INFO si = {};
    // GetNativeSystemInfo reports the operating system's architecture even to a 32-bit process
    // under WOW64. That is why the answer does not depend on this process's own bitness.
    GetNativeSystemInfo(&si);
    switch (si.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_INTEL:
        *pbX86Windows = TRUE;
        return S_OK;
    case PROCESSOR_ARCHITECTURE_AMD64:
    case PROCESSOR_ARCHITECTURE_IA64:
        *pbX86Windows = FALSE;
        return S_OK;
    // Any architecture value other than the three above ends here, and *pbX86Windows is left
    // untouched.
    default:
        return LOG_STEP_FAILURE("GetNativeSystemInfo", "unsupported wProcessorArchitecture",
                                HResultFromWin32Error(ERROR_NOT_SUPPORTED));
    }
}

Wow64RedirectionOff::Wow64RedirectionOff(BOOL bDisable)
{
    BOOL bWow64 = FALSE;
    // When IsWow64Process fails or the process is native, m_bDisabled stays false and the
    // destructor does nothing. Redirection is a per-thread setting, so the object must be
    // destroyed on the thread that created it.
    if (bDisable && IsWow64Process(GetCurrentProcess(), &bWow64) && bWow64) {
        // m_bDisabled records whether the call succeeded, so the destructor reverts only a change
        // that really happened. m_pvOldValue must reach the revert call unchanged.
        m_bDisabled = Wow64DisableWow64FsRedirection(&m_pvOldValue) != FALSE;
    }
}

Wow64RedirectionOff::~Wow64RedirectionOff()
{
    if (m_bDisabled) {
        // Reverting restores the state saved in m_pvOldValue, which may differ from a plain "on".
        Wow64RevertWow64FsRedirection(m_pvOldValue);
    }
}

// ---- Names and paths -----------------------------------------------------------

std::wstring GetControlFileName(const FileNode& file)
{
    const std::wstring name = file.FileName;
    // The prefix is found anywhere in the name and is case-sensitive. "ActiveX_X.dll" matches at
    // 0, and substr(0 + 8) gives "X.dll".
    const size_t prefix = name.find(ACTIVEX_NAME_PREFIX);
    if (prefix == std::wstring::npos) {
        return name;
    }
    return name.substr(prefix + wcslen(ACTIVEX_NAME_PREFIX));
}

std::wstring GetFileNameVariant(const FileNode& file, LANGID wUiLanguage)
{
    // Guid is tried before NPPlugin. The language must equal the number exactly; any other
    // language falls through to FileName.
    if (file.Guid[0] != L'\0' && wUiLanguage == 2052) {
        return file.Guid;
    }
    if (file.NPPlugin[0] != L'\0' && wUiLanguage == 1028) {
        return file.NPPlugin;
    }
    return file.FileName;
}

HRESULT GetComponentFilePath(LPCWSTR lpwTargetPath, LPCWSTR lpwName, BOOL bUseX86Folder, std::wstring& path)
{
    TraceHelper trace("GetComponentFilePath");
    STEP_IF("Check parameter", lpwTargetPath == NULL || lpwName == NULL, E_INVALIDARG);
    std::wstring macro;
    std::wstring folder = lpwTargetPath;
    // Only a text starting with '%' has a macro. "%SYSTEM32%\sub\" splits into macro "%SYSTEM32%"
    // and folder "\sub\", which the trimming below turns into "sub".
    if (!folder.empty() && folder[0] == L'%') {
        const size_t close = folder.find(L'%', 1);
        // An unclosed macro such as "%SYSTEM32" is refused. The length limit keeps the macro and
        // its terminator inside the MAX_PATH buffer that wcscpy fills below.
        STEP_IF("Check TargetPath macro", close == std::wstring::npos || close + 1 >= MAX_PATH, E_INVALIDARG);
        macro = folder.substr(0, close + 1);
        folder.erase(0, close + 1);
    }
    // One leading and any trailing separators belong to the macro's folder.
    if (!folder.empty() && (folder[0] == L'\\' || folder[0] == L'/')) {
        folder.erase(0, 1);
    }
    // Trailing separators are dropped so that the join below puts exactly one backslash between
    // folder and name.
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    // An empty folder means the macro's folder itself and needs no check.
    if (!folder.empty() && !IsContainedRelativePath(folder)) {
        LogValue(trace.Name(), "Refused TargetPath", lpwTargetPath);
        return LOG_STEP_FAILURE("Check TargetPath", "!IsContainedRelativePath(folder)", E_INVALIDARG);
    }
    if (!IsContainedRelativePath(lpwName)) {
        LogValue(trace.Name(), "Refused FileName", lpwName);
        return LOG_STEP_FAILURE("Check FileName", "!IsContainedRelativePath(lpwName)", E_INVALIDARG);
    }
    // Folder "sub" and name "x.dll" give "sub\x.dll"; with no folder the name stands alone.
    const std::wstring relative = folder.empty() ? std::wstring(lpwName) : folder + L"\\" + lpwName;
    wchar_t wszPath[MAX_PATH] = {};
    // wszPath is both input and output. It carries the macro in, possibly empty, and receives the
    // combined full path from CombineFilePath.
    wcscpy(wszPath, macro.c_str());
    STEP_HR("CombineFilePath", CombineFilePath(relative.c_str(), wszPath, bUseX86Folder));
    path = wszPath;
    return S_OK;
}

HRESULT GetComponentFileUrl(LPCWSTR lpwBaseUrl, const FileNode& file, LPCWSTR lpwName, std::wstring& url)
{
    TraceHelper trace("GetComponentFileUrl");
    STEP_IF("Check parameter", lpwBaseUrl == NULL || lpwBaseUrl[0] == L'\0' || lpwName == NULL, E_INVALIDARG);
    LPCWSTR lpwRelative = file.URL;
    // Only when the entry has no URL of its own is the file name used as the relative part. The
    // placeholder check therefore applies only then.
    if (lpwRelative[0] == L'\0') {
        const size_t cch = wcslen(lpwName);
        // Compares the last four characters. "a.***" has cch 5, so "a" is skipped and ".***" is
        // compared and refused.
        STEP_IF("Check extension", cch >= 4 && wcscmp(lpwName + cch - 4, L".***") == 0, E_INVALIDARG);
        lpwRelative = lpwName;
    }
    wchar_t wszUrl[MAX_PATH] = {};
    STEP_HR("CombineFileURL", CombineFileURL(lpwBaseUrl, lpwRelative, wszUrl));
    url = wszUrl;
    return S_OK;
}

// ---- Files in use --------------------------------------------------------------

namespace {

HRESULT RenamedFilePath(DWORD dwIndex, std::wstring& path)
{
    wchar_t wszTemp[MAX_PATH] = {};
    const HRESULT hr = GetTempDirPath(wszTemp, MAX_PATH);
    if (FAILED(hr)) {
        return hr;
    }
    wchar_t wszPath[MAX_PATH + 32] = {};
    // The count is one less than the zeroed array, so the last character always stays a terminator
    // even if the text is cut. Index 7 gives "<temp>\varden-rnoccp-exec-7".
    _snwprintf(wszPath, MAX_PATH + 31, L"%ls\\%ls%lu", wszTemp, RENAMED_FILE_PREFIX, dwIndex);
    path = wszPath;
    return S_OK;
}

}  // namespace

HRESULT RenameOccupiedExecutableFile(LPCWSTR lpwPath, std::wstring* pMovedTo)
{
    TraceHelper trace("RenameOccupiedExecutableFile");
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    HRESULT hrLast = E_FAIL;
    // Slots are tried from 0 upward, and the first one that is free or can be freed wins.
    for (DWORD n = 0; n < RENAMED_FILE_SLOTS; ++n) {
        std::wstring slot;
        STEP_HR("GetTempDirPath", RenamedFilePath(n, slot));
        if (GetFileAttributesW(slot.c_str()) != INVALID_FILE_ATTRIBUTES) {
            // Attributes are reset first so that a read-only file at the slot does not block its
            // deletion.
            SetFileAttributesW(slot.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(slot.c_str())) {
                // hrLast keeps the error of the latest slot that could not be cleared. It is the
                // result reported when all 50 are taken.
                hrLast = LastErrorResult();
                continue;  // still in use: try the next name
            }
        }
        LogValue(trace.Name(), "Path", lpwPath);
        // Flags 0 mean no replacing and no copying to another volume. A failed move returns at
        // once instead of trying the next slot.
        STEP_BOOL("MoveFileEx", MoveFileExW(lpwPath, slot.c_str(), 0));
        LogValue(trace.Name(), "Moved to", slot.c_str());
        if (pMovedTo != nullptr) {
            *pMovedTo = slot;
        }
        return S_OK;
    }
    LogValue(trace.Name(), "Path", lpwPath);
    return LOG_STEP_FAILURE("MoveFileEx", "no free name among 50", hrLast);
}

// Failures to delete are only logged. The function returns S_OK unless the temp folder cannot be
// found.
HRESULT DeleteUnusefulRenamedFiles()
{
    TraceHelper trace("DeleteUnusefulRenamedFiles");
    for (DWORD n = 0; n < RENAMED_FILE_SLOTS; ++n) {
        std::wstring slot;
        STEP_HR("GetTempDirPath", RenamedFilePath(n, slot));
        if (GetFileAttributesW(slot.c_str()) == INVALID_FILE_ATTRIBUTES) {
            continue;
        }
        SetFileAttributesW(slot.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (!DeleteFileW(slot.c_str())) {
            // Still loaded somewhere; a later run removes it.
            LOG_STEP_FAILURE("DeleteFile", "bResult == FALSE", LastErrorResult());
        }
    }
    return S_OK;
}

HRESULT ReplaceWithStagedFile(LPCWSTR lpwStaged, LPCWSTR lpwDestination)
{
    TraceHelper trace("ReplaceWithStagedFile");
    STEP_IF("Check parameter", lpwStaged == NULL || lpwDestination == NULL, E_INVALIDARG);
    // Existence is recorded before the move because only an existing old file can be moved aside
    // later.
    const bool bOldExists = GetFileAttributesW(lpwDestination) != INVALID_FILE_ATTRIBUTES;
    if (bOldExists) {
        // Clears a read-only attribute that would make the replacing rename fail.
        SetFileAttributesW(lpwDestination, FILE_ATTRIBUTE_NORMAL);
    }
    // First attempt: one rename that replaces the old file. Write-through makes the call return
    // only after the move is flushed.
    if (MoveFileExW(lpwStaged, lpwDestination, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        LOG_STEP("MoveFileEx");
        return S_OK;
    }
    const HRESULT hrReplace = LastErrorResult();
    LOG_STEP_FAILURE("Replace file", "bResult == FALSE", hrReplace);
    std::wstring aside;
    // With no old file, the failure cannot come from a file in use, so the original error is kept
    // and returned.
    const HRESULT hrAside = bOldExists ? RenameOccupiedExecutableFile(lpwDestination, &aside) : hrReplace;
    if (FAILED(hrAside)) {
        // The staged file is removed on this path so no temporary file is left beside the
        // destination.
        DeleteFileW(lpwStaged);
        return LOG_STEP_FAILURE("RenameOccupiedExecutableFile", "FAILED(hResult)", hrAside);
    }
    // The destination is now empty, so no replace flag is needed.
    if (!MoveFileExW(lpwStaged, lpwDestination, MOVEFILE_WRITE_THROUGH)) {
        const HRESULT hr = LastErrorResult();
        // Puts the old file back so the destination is not left empty. If that also fails, it is
        // logged only, and the new file's error is returned.
        if (!MoveFileExW(aside.c_str(), lpwDestination, 0)) {
            LOG_STEP_FAILURE("Move back", "bResult == FALSE", LastErrorResult());
        }
        DeleteFileW(lpwStaged);
        return LOG_STEP_FAILURE("MoveFileEx", "bResult == FALSE", hr);
    }
    LOG_STEP("MoveFileEx");
    return S_OK;
}

// ---- Repair status -------------------------------------------------------------

void PostRepairStep(const DownloadProgressContext* pContext, WPARAM wStep, LPCWSTR lpwName)
{
    // Returning here before allocating means nothing has to be freed.
    if (pContext == NULL || pContext->hPageWnd == NULL) {
        return;
    }
    // On a successful post, ownership of the buffer passes to the page window, which frees it.
    auto* pwszName = AllocateArray<wchar_t>(REPAIR_STEP_NAME_CHARS);
    if (pwszName == NULL) {
        return;
    }
    if (lpwName != NULL) {
        // At most REPAIR_STEP_NAME_CHARS - 1 characters are copied, so longer names are cut short.
        wcsncpy(pwszName, lpwName, REPAIR_STEP_NAME_CHARS - 1);
    }
    if (!PostMessageW(pContext->hPageWnd, WM_VARDEN_UPDATE_DESCRIPTION, wStep, reinterpret_cast<LPARAM>(pwszName))) {
        // A failed post means no receiver will free the buffer, so it is freed here.
        FreeBuffer(pwszName);
    }
}
