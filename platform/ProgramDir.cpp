/*
 * Resolves the program's directory in one of two ways. It uses an override set by
 * SetProgramDirectory, or else the running executable's path with the file name cut off. The
 * override lives in a fixed MAX_PATH buffer guarded by an SRW lock: readers copy it out under a
 * shared lock, and the setter writes it under an exclusive lock. An empty buffer means no
 * override. ProgramDirectory wraps GetProgramDirectory into a string.
 */
#include "ProgramDir.h"

#include "Result.h"

#include <cwchar>

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;
// Read and written only under g_lock; an empty string selects the executable's folder.
wchar_t g_wszOverride[MAX_PATH] = {};

// Example: "C:\tools\\" becomes "C:\tools", while "C:\" stays as it is because the loop stops at
// three characters.
void TrimTrailingSeparators(LPWSTR lpwPath)
{
    size_t cch = wcslen(lpwPath);
    // Keep "C:\" whole.
    while (cch > 3 && (lpwPath[cch - 1] == L'\\' || lpwPath[cch - 1] == L'/')) {
        lpwPath[--cch] = L'\0';
    }
}

}  // namespace

HRESULT GetProgramDirectory(LPWSTR lpwDirectory, DWORD cchDirectory)
{
    if (lpwDirectory == NULL || cchDirectory == 0) {
        return E_INVALIDARG;
    }
    lpwDirectory[0] = L'\0';

    AcquireSRWLockShared(&g_lock);
    const size_t cchOverride = wcslen(g_wszOverride);
    // An override needs one more character than its length for the terminator. A 10-character
    // override into cchDirectory 10 is not copied. That case returns ERROR_INSUFFICIENT_BUFFER
    // below instead of falling back to the executable.
    const bool bOverride = cchOverride > 0 && cchOverride < cchDirectory;
    if (bOverride) {
        wcscpy(lpwDirectory, g_wszOverride);
    }
    ReleaseSRWLockShared(&g_lock);
    if (bOverride) {
        return S_OK;
    }
    if (cchOverride >= cchDirectory) {
        return HResultFromWin32Error(ERROR_INSUFFICIENT_BUFFER);
    }

    wchar_t wszModule[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameW(NULL, wszModule, MAX_PATH);
    if (cch == 0) {
        return LastErrorResult();
    }
    // GetModuleFileNameW returns the buffer size when it truncates, so cch equal to MAX_PATH means
    // the path did not fit.
    if (cch >= MAX_PATH) {
        return HResultFromWin32Error(ERROR_INSUFFICIENT_BUFFER);
    }
    // Cutting at the last backslash drops the executable's file name and leaves its folder.
    wchar_t* lpwLast = wcsrchr(wszModule, L'\\');
    if (lpwLast == NULL) {
        return E_FAIL;
    }
    *lpwLast = L'\0';
    if (wcslen(wszModule) >= cchDirectory) {
        return HResultFromWin32Error(ERROR_INSUFFICIENT_BUFFER);
    }
    wcscpy(lpwDirectory, wszModule);
    return S_OK;
}

std::wstring ProgramDirectory()
{
    wchar_t wszDirectory[MAX_PATH] = {};
    if (FAILED(GetProgramDirectory(wszDirectory, MAX_PATH))) {
        return std::wstring();
    }
    return wszDirectory;
}

HRESULT SetProgramDirectory(LPCWSTR lpwDirectory)
{
    wchar_t wszFull[MAX_PATH] = {};
    if (lpwDirectory != NULL && lpwDirectory[0] != L'\0') {
        const DWORD cch = GetFullPathNameW(lpwDirectory, MAX_PATH, wszFull, NULL);
        if (cch == 0) {
            return LastErrorResult();
        }
        if (cch >= MAX_PATH - 16) {  // leave room for the file names joined to it
            return HResultFromWin32Error(ERROR_FILENAME_EXCED_RANGE);
        }
        TrimTrailingSeparators(wszFull);
    }
    AcquireSRWLockExclusive(&g_lock);
    // With null or empty input, wszFull stays zero-filled, so the copy clears the override.
    wcscpy(g_wszOverride, wszFull);
    ReleaseSRWLockExclusive(&g_lock);
    return S_OK;
}
