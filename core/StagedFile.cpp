/*
 * Replaces files through a staged sibling and settles replacements that were cut short.
 * PlaceFileCopy copies the source to a fresh "<target>.{GUID}.tmp" name and passes it to
 * CommitStagedFile. CommitStagedFile flushes that file and renames it onto the target; when the
 * target is in use, it first moves the target to a fresh "<target>.{GUID}.old" name.
 * RecoverAsideFiles later settles those aside copies for one target, and RecoverBelow finds such
 * targets by walking a folder tree. The step hook is the only shared state, and ReachedStep calls
 * it at each point of a commit.
 */
#include "StagedFile.h"

#include "Misc.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <cwctype>
#include <vector>

namespace {

// Set only through SetReplaceStepHook; while it is null, ReachedStep does nothing.
PFN_REPLACE_STEP_HOOK g_pfnReplaceStepHook = nullptr;

void ReachedStep(ReplaceStep step)
{
    if (g_pfnReplaceStepHook != nullptr) {
        g_pfnReplaceStepHook(step);
    }
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr size_t kGuidChars = 38;
// Levels below the program's directory that the start-up recovery visits,
// and the most names it looks at, so that a program directory given by
// mistake (a whole drive) does not keep the start busy.
constexpr int kRecoverDepth = 4;
constexpr size_t kRecoverMaxNames = 20000;

// Checks 38 characters starting at the given offset: braces at 0 and 37, dashes at 9, 14, 19 and
// 24, and hex digits everywhere else (8-4-4-4-12).
bool IsGuidText(const std::wstring& text, size_t at)
{
    // The length test comes first, so a short name is never indexed past its end.
    if (text.size() < at + kGuidChars || text[at] != L'{' || text[at + kGuidChars - 1] != L'}') {
        return false;
    }
    for (size_t i = 1; i < kGuidChars - 1; ++i) {
        const wchar_t ch = text[at + i];
        const bool bDash = i == 9 || i == 14 || i == 19 || i == 24;
        if (bDash ? ch != L'-' : !iswxdigit(ch)) {
            return false;
        }
    }
    return true;
}

// Only these three errors send CommitStagedFile down the aside route; any other rename error fails
// at once.
bool IsInUseError(DWORD dwError)
{
    return dwError == ERROR_ACCESS_DENIED || dwError == ERROR_SHARING_VIOLATION || dwError == ERROR_LOCK_VIOLATION;
}

// Writes what the system still holds of the file to the disk, so that the
// rename that follows never publishes a name whose data is not there.
HRESULT FlushFileToDisk(LPCWSTR lpwPath)
{
    TraceHelper trace("FlushFileToDisk");
    UniqueFile file(CreateFileW(lpwPath, GENERIC_WRITE, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                NULL));
    STEP_IF("CreateFile", !file, LastErrorResult());
    STEP_BOOL("FlushFileBuffers", FlushFileBuffers(file.get()));
    return S_OK;
}

struct AsideCopy {
    std::wstring path;
    FILETIME written;
};

// The wildcard "{*}" matches any text in braces, so IsUniqueSiblingName keeps only names with a
// real GUID. A target without a folder part yields bare names.
std::vector<AsideCopy> FindAsideCopies(const std::wstring& target)
{
    std::vector<AsideCopy> copies;
    const std::wstring folder = FolderOf(target);
    const std::wstring base = FileNameOf(target);
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((target + L".{*}" + ASIDE_FILE_SUFFIX).c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return copies;
    }
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
            IsUniqueSiblingName(data.cFileName, base, ASIDE_FILE_SUFFIX)) {
            copies.push_back({folder.empty() ? std::wstring(data.cFileName) : folder + L"\\" + data.cFileName,
                              data.ftLastWriteTime});
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return copies;
}

// Lists a folder once, collecting both targets and subfolders, and only then renames or deletes
// anything. It carries on past failures and returns the first one.
HRESULT RecoverBelow(const std::wstring& folder, int nDepth, size_t& cBudget)
{
    HRESULT hrFirst = S_OK;
    std::vector<std::wstring> targets;
    std::vector<std::wstring> subfolders;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return S_OK;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        // The budget is shared by reference across the whole walk, so once it runs out, every
        // later folder at any depth stops listing too.
        if (cBudget == 0) {
            break;
        }
        --cBudget;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            // Reparse points are not entered, so the walk does not follow a link out of the tree
            // or around a loop.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                subfolders.push_back(folder + L"\\" + name);
            }
            continue;
        }
        // With ".old" this is 1 + 38 + 4 = 43. For example, "a.exe.{GUID}.old" has 48 characters
        // and gives the base "a.exe". The strict ">" keeps the base non-empty.
        const size_t cchTail = 1 + kGuidChars + wcslen(ASIDE_FILE_SUFFIX);
        if (name.size() > cchTail) {
            const std::wstring base = name.substr(0, name.size() - cchTail);
            if (IsUniqueSiblingName(name, base, ASIDE_FILE_SUFFIX)) {
                // A target with several aside copies is pushed once per copy. The first call
                // settles all of them, so later calls find only the copies that could not be
                // deleted.
                targets.push_back(folder + L"\\" + base);
            }
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);

    for (const std::wstring& target : targets) {
        const HRESULT hr = RecoverAsideFiles(target.c_str());
        if (FAILED(hr) && SUCCEEDED(hrFirst)) {
            hrFirst = hr;
        }
    }
    // Depth 4 at the top means the given folder plus four levels below it.
    if (nDepth > 0) {
        for (const std::wstring& subfolder : subfolders) {
            const HRESULT hr = RecoverBelow(subfolder, nDepth - 1, cBudget);
            if (FAILED(hr) && SUCCEEDED(hrFirst)) {
                hrFirst = hr;
            }
        }
    }
    return hrFirst;
}

}  // namespace

void SetReplaceStepHook(PFN_REPLACE_STEP_HOOK pfnHook)
{
    g_pfnReplaceStepHook = pfnHook;
}

// The length test rejects most names cheaply. For example, base "a.exe" with ".old" needs exactly
// 5 + 1 + 38 + 4 = 48 characters.
bool IsUniqueSiblingName(const std::wstring& name, const std::wstring& base, LPCWSTR lpwSuffix)
{
    const size_t cchSuffix = wcslen(lpwSuffix);
    if (base.empty() || name.size() != base.size() + 1 + kGuidChars + cchSuffix) {
        return false;
    }
    return _wcsnicmp(name.c_str(), base.c_str(), base.size()) == 0 && name[base.size()] == L'.' &&
           IsGuidText(name, base.size() + 1) && _wcsicmp(name.c_str() + name.size() - cchSuffix, lpwSuffix) == 0;
}

HRESULT CommitStagedFile(LPCWSTR lpwStaged, LPCWSTR lpwTarget)
{
    TraceHelper trace("CommitStagedFile");
    STEP_IF("Check parameter", lpwStaged == NULL || lpwTarget == NULL, E_INVALIDARG);
    STEP_HR("FlushFileToDisk", FlushFileToDisk(lpwStaged));
    ReachedStep(ReplaceStep::StagedFlushed);
    // A read-only target would make the replacing rename fail with access denied and wrongly take
    // the aside route, so its attributes are reset first.
    if (FileExists(lpwTarget)) {
        STEP_HR("ChangeFileAttribute", ChangeFileAttribute(lpwTarget, FILE_ATTRIBUTE_NORMAL));
    }
    if (MoveFileExW(lpwStaged, lpwTarget, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        LOG_STEP("MoveFileEx");
        ReachedStep(ReplaceStep::Committed);
        return S_OK;
    }
    const DWORD dwError = GetLastError();
    // If the target is gone, there is nothing to move aside, so an in-use error then fails like
    // any other. The staged file stays for the caller.
    if (!IsInUseError(dwError) || !FileExists(lpwTarget)) {
        return LOG_STEP_FAILURE("MoveFileEx", "bResult == FALSE", HResultFromWin32Error(dwError));
    }
    LogValue(trace.Name(), "Target in use", lpwTarget);

    std::wstring aside;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(lpwTarget, ASIDE_FILE_SUFFIX, aside));
    // There is no REPLACE_EXISTING flag here, because the fresh GUID name must not overwrite
    // anything.
    STEP_BOOL("MoveFileEx (target aside)", MoveFileExW(lpwTarget, aside.c_str(), MOVEFILE_WRITE_THROUGH));
    ReachedStep(ReplaceStep::TargetAside);
    // The target name was just freed; if something took it in the meantime, this rename fails
    // instead of overwriting it.
    if (!MoveFileExW(lpwStaged, lpwTarget, MOVEFILE_WRITE_THROUGH)) {
        const HRESULT hr = LastErrorResult();
        LOG_STEP_FAILURE("MoveFileEx (new file)", "bResult == FALSE", hr);
        if (!MoveFileExW(aside.c_str(), lpwTarget, MOVEFILE_WRITE_THROUGH)) {
            // The old file stays whole under its aside name; the next start
            // puts it back.
            LOG_STEP_FAILURE("MoveFileEx (old file back)", "bResult == FALSE", LastErrorResult());
            LogValue(trace.Name(), "Left aside", aside.c_str());
        } else {
            LOG_STEP("MoveFileEx (old file back)");
        }
        return hr;
    }
    LOG_STEP("MoveFileEx (new file)");
    ReachedStep(ReplaceStep::NewInPlace);
    // A running program that still maps the old file keeps it from being deleted.
    if (!DeleteFileW(aside.c_str())) {
        // Still in use: it goes at the next start, or at the next reboot
        // where the process may schedule that.
        LOG_STEP_FAILURE("DeleteFile (old file)", "bResult == FALSE", LastErrorResult());
        LogValue(trace.Name(), "Left in use", aside.c_str());
        MoveFileExW(aside.c_str(), NULL, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    // Both the direct path and the aside path end at Committed.
    ReachedStep(ReplaceStep::Committed);
    return S_OK;
}

HRESULT PlaceFileCopy(LPCWSTR lpwSource, LPCWSTR lpwTarget)
{
    TraceHelper trace("PlaceFileCopy");
    STEP_IF("Check parameter", lpwSource == NULL || lpwTarget == NULL, E_INVALIDARG);
    STEP_HR("CreateDirectories", CreateDirectories(lpwTarget, TRUE));
    std::wstring stagedPath;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(lpwTarget, STAGED_FILE_SUFFIX, stagedPath));
    TemporaryFile staged(stagedPath);
    // With TRUE the copy fails rather than overwrite, so it only ever lands on the fresh name.
    STEP_BOOL("CopyFile", CopyFileW(lpwSource, staged.Path(), TRUE));
    STEP_HR("CommitStagedFile", CommitStagedFile(staged.Path(), lpwTarget));
    // Keep is reached only after a successful commit, when the staged name has already been
    // renamed onto the target.
    staged.Keep();
    return S_OK;
}

HRESULT RecoverAsideFiles(LPCWSTR lpwTarget)
{
    TraceHelper trace("RecoverAsideFiles");
    STEP_IF("Check parameter", lpwTarget == NULL || lpwTarget[0] == L'\0', E_INVALIDARG);
    std::vector<AsideCopy> copies = FindAsideCopies(lpwTarget);
    if (copies.empty()) {
        return S_OK;
    }
    if (!FileExists(lpwTarget)) {
        // Picks the copy with the latest write time. Because the test is strictly greater, a tie
        // keeps the copy listed first.
        size_t newest = 0;
        for (size_t i = 1; i < copies.size(); ++i) {
            if (CompareFileTime(&copies[i].written, &copies[newest].written) > 0) {
                newest = i;
            }
        }
        LogValue(trace.Name(), "Restore", copies[newest].path.c_str());
        STEP_BOOL("MoveFileEx (restore)", MoveFileExW(copies[newest].path.c_str(), lpwTarget, MOVEFILE_WRITE_THROUGH));
        // The restored copy is dropped from the list, so the loop below deletes only the others.
        copies.erase(copies.begin() + static_cast<ptrdiff_t>(newest));
    }
    // A failed delete is only logged; apart from a failed restore, the result stays success.
    for (const AsideCopy& copy : copies) {
        // A copy that a running process still uses stays until a later start.
        if (FAILED(DeleteSpecialFile(copy.path.c_str()))) {
            LogValue(trace.Name(), "Still in use", copy.path.c_str());
        } else {
            LogValue(trace.Name(), "Removed", copy.path.c_str());
        }
    }
    return S_OK;
}

HRESULT RecoverAsideFilesBelow(LPCWSTR lpwFolder)
{
    TraceHelper trace("RecoverAsideFilesBelow");
    STEP_IF("Check parameter", lpwFolder == NULL || lpwFolder[0] == L'\0', E_INVALIDARG);
    std::wstring folder = lpwFolder;
    // Stops at three characters, so a root such as "C:\" keeps its slash, while "C:\App\" becomes
    // "C:\App".
    while (folder.size() > 3 && (folder.back() == L'\\' || folder.back() == L'/')) {
        folder.pop_back();
    }
    size_t cBudget = kRecoverMaxNames;
    STEP_HR("RecoverAsideFiles", RecoverBelow(folder, kRecoverDepth, cBudget));
    return S_OK;
}

std::wstring FolderOf(const std::wstring& path)
{
    // Either slash counts as a separator. "C:\App\a.exe" gives "C:\App"; a name with no separator
    // gives empty text.
    const size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? std::wstring() : path.substr(0, last);
}

std::wstring FileNameOf(const std::wstring& path)
{
    const size_t last = path.find_last_of(L"\\/");
    return last == std::wstring::npos ? path : path.substr(last + 1);
}
