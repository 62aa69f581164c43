#include "Update.h"

#include "Download.h"
#include "FileTrust.h"
#include "Misc.h"
#include "StagedFile.h"
#include "TestPauses.h"
#include "NetUrl.h"
#include "platform/ProgramDir.h"
#include "platform/Step.h"

#include <cwchar>
#include <cwctype>

namespace {

constexpr wchar_t kIndexSection[] = L"ComponentsUpdate";
// A Name with this extension and no URL has no download location of its own.
constexpr wchar_t kNoDownloadExtension[] = L".***";

constexpr HRESULT kDownloadedFileMissing = HResultFromWin32Error(ERROR_FILE_NOT_FOUND);
constexpr HRESULT kDownloadedFileDiffers = HResultFromWin32Error(ERROR_INVALID_DATA);
constexpr HRESULT kDamagedIndex = HResultFromWin32Error(ERROR_INVALID_DATA);

// ---- Names and paths -----------------------------------------------------------

bool IsDeviceName(const std::wstring& name)
{
    // The part before the first dot names the device ("NUL.txt" is NUL);
    // Windows also ignores trailing spaces there.
    std::wstring base = name.substr(0, name.find(L'.'));
    while (!base.empty() && base.back() == L' ') {
        base.pop_back();
    }
    static const wchar_t* const kDevices[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (LPCWSTR lpwDevice : kDevices) {
        if (_wcsicmp(base.c_str(), lpwDevice) == 0) {
            return true;
        }
    }
    if (base.size() == 4 && (_wcsnicmp(base.c_str(), L"COM", 3) == 0 || _wcsnicmp(base.c_str(), L"LPT", 3) == 0)) {
        const wchar_t digit = base[3];
        return (digit >= L'0' && digit <= L'9') || digit == 0xB9 || digit == 0xB2 || digit == 0xB3;
    }
    return false;
}

void ToSlashes(LPWSTR lpwText)
{
    for (; *lpwText != L'\0'; ++lpwText) {
        if (*lpwText == L'\\') {
            *lpwText = L'/';
        }
    }
}

bool EndsWithNoCase(const std::wstring& text, const std::wstring& tail)
{
    return text.size() >= tail.size() && _wcsicmp(text.c_str() + text.size() - tail.size(), tail.c_str()) == 0;
}

// Deletes a folder with its files and subfolders, as far as nothing in it is
// in use; what cannot go is left.
void RemoveFolderTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring child = folder + L"\\" + name;
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                    RemoveFolderTree(child);
                }
            } else {
                DeleteSpecialFile(child.c_str());
            }
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    RemoveDirectoryW(folder.c_str());
}

HRESULT GetOwnProgramPath(std::wstring& path)
{
    wchar_t wszPath[MAX_PATH] = {};
    const DWORD cch = GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    if (cch == 0) {
        return LastErrorResult();
    }
    if (cch >= MAX_PATH) {
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    }
    path = wszPath;
    return S_OK;
}

// ---- Index -------------------------------------------------------------------

// Decimal digits, empty as 0, at most llMax; false for anything else.
bool ParseDigits(const std::wstring& text, LONGLONG llMax, LONGLONG* pllValue)
{
    LONGLONG llValue = 0;
    for (const wchar_t ch : text) {
        if (ch < L'0' || ch > L'9') {
            return false;
        }
        llValue = llValue * 10 + (ch - L'0');
        if (llValue > llMax) {
            return false;
        }
    }
    *pllValue = llValue;
    return true;
}

class IndexFile {
public:
    explicit IndexFile(LPCWSTR lpwPath) : m_lpwPath(lpwPath) { Forget(); }
    ~IndexFile() { Forget(); }
    IndexFile(const IndexFile&) = delete;
    IndexFile& operator=(const IndexFile&) = delete;

    std::wstring Text(LPCWSTR lpwSection, LPCWSTR lpwKey, DWORD cchBuffer = REMEDRA_VALUE_CHARS) const
    {
        std::wstring value(cchBuffer, L'\0');
        const DWORD cch = GetPrivateProfileStringW(lpwSection, lpwKey, L"", &value[0], cchBuffer, m_lpwPath);
        value.resize(cch);
        return value;
    }
    // Whether the section exists with at least one key.
    bool HasSection(LPCWSTR lpwSection) const
    {
        wchar_t wszKeys[4] = {};
        return GetPrivateProfileStringW(lpwSection, NULL, L"", wszKeys, 4, m_lpwPath) != 0;
    }
    // Whether the key is present (with any value, empty included).
    bool HasKey(LPCWSTR lpwSection, LPCWSTR lpwKey) const
    {
        // A default that no value of an initialisation file can be.
        static const wchar_t kAbsent[] = L"\x01";
        wchar_t wszValue[4] = {};
        GetPrivateProfileStringW(lpwSection, lpwKey, kAbsent, wszValue, 4, m_lpwPath);
        return wcscmp(wszValue, kAbsent) != 0;
    }
    // Decimal text as a signed 32-bit number; empty is 0. False for anything
    // else (letters, blanks, a value outside 32 bits).
    bool Integer(LPCWSTR lpwSection, LPCWSTR lpwKey, LONG* plValue) const
    {
        LONGLONG llValue = 0;
        const std::wstring text = Text(lpwSection, lpwKey);
        const bool bNegative = !text.empty() && text[0] == L'-';
        if (!ParseDigits(text.substr(bNegative ? 1 : 0), 0x80000000LL, &llValue) || (bNegative && text.size() == 1)) {
            return false;
        }
        llValue = bNegative ? -llValue : llValue;
        if (llValue > 0x7FFFFFFFLL) {
            return false;
        }
        *plValue = static_cast<LONG>(llValue);
        return true;
    }
    // Decimal digits as an unsigned 32-bit number; empty is 0.
    bool Unsigned(LPCWSTR lpwSection, LPCWSTR lpwKey, DWORD* pdwValue) const
    {
        LONGLONG llValue = 0;
        if (!ParseDigits(Text(lpwSection, lpwKey), 0xFFFFFFFFLL, &llValue)) {
            return false;
        }
        *pdwValue = static_cast<DWORD>(llValue);
        return true;
    }

private:
    // The system may keep a parsed copy of an initialisation file; the index
    // is replaced between reads, so every read starts and ends without one.
    void Forget() { WritePrivateProfileStringW(NULL, NULL, NULL, m_lpwPath); }
    LPCWSTR m_lpwPath;
};

HRESULT CheckEntryPaths(const RemedraFileEntry& entry)
{
    TraceHelper trace("CheckRemedraFileEntry");
    LogValue(trace.Name(), "Name", entry.Name.c_str());
    LogValue(trace.Name(), "TargetPath", entry.TargetPath.c_str());
    std::wstring path;
    STEP_HR("Check Name", GetRemedraDownloadPath(entry, path));
    STEP_HR("Check TargetPath", GetRemedraTargetPath(entry, path));
    return S_OK;
}

// ---- Files -------------------------------------------------------------------

// S7: the full path as the application name and a command line whose
// program path is quoted.
HRESULT StartProgram(const std::wstring& program, const std::wstring& commandLine, HANDLE* phProcess)
{
    TraceHelper trace("StartProgram");
    LogValue(trace.Name(), "Program", program.c_str());
    LogValue(trace.Name(), "Command line", commandLine.c_str());
    std::wstring buffer = commandLine;  // CreateProcessW may write into it
    const std::wstring folder = FolderOf(program);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    STEP_BOOL("CreateProcess", CreateProcessW(program.c_str(), &buffer[0], NULL, NULL, FALSE, 0, NULL,
                                              folder.empty() ? NULL : folder.c_str(), &si, &pi));
    CloseHandle(pi.hThread);
    wchar_t wszId[16] = {};
    _snwprintf(wszId, 15, L"%lu", pi.dwProcessId);
    LogValue(trace.Name(), "Process id", wszId);
    if (phProcess != NULL) {
        *phProcess = pi.hProcess;
    } else {
        CloseHandle(pi.hProcess);
    }
    return S_OK;
}

std::wstring Quoted(const std::wstring& path)
{
    return L"\"" + path + L"\"";
}

// The downloaded size limit: Size, where a Size of 0 allows only an empty
// body (the transfer's own limit of 0 means none).
HRESULT DownloadEntryFile(LPCWSTR lpwUrl, LPCWSTR lpwLocal, DWORD dwSize)
{
    TraceHelper trace("DownloadEntryFile");
    STEP_HR("DownloadFile", DownloadUrlToFile(lpwUrl, lpwLocal, DOWNLOAD_DEFAULT_TIMEOUT, dwSize == 0 ? 1 : dwSize,
                                              NULL, NULL));
    if (dwSize == 0) {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        const bool bEmpty = GetFileAttributesExW(lpwLocal, GetFileExInfoStandard, &data) &&
                            data.nFileSizeLow == 0 && data.nFileSizeHigh == 0;
        if (!bEmpty) {
            DeleteSpecialFile(lpwLocal);
        }
        STEP_IF("Check size", !bEmpty, VARDEN_E_FILE_TOO_LARGE);
    }
    return S_OK;
}

// Whether the file at lpwPath is the one the entry describes.
HRESULT CheckFileMatchesEntry(LPCWSTR lpwPath, const RemedraFileEntry& entry)
{
    LONG lState = 0;
    const HRESULT hr = CheckCommonTypeFileInstallStatus(lpwPath, entry.Size, entry.SHA1.c_str(), &lState);
    if (FAILED(hr)) {
        return hr;
    }
    return lState == REMEDRA_FILE_MATCHES ? S_OK
           : lState == REMEDRA_FILE_MISSING ? kDownloadedFileMissing
                                            : kDownloadedFileDiffers;
}

// One entry of the updater's install: the fetched file, checked, staged beside
// the target, checked again as staged, and renamed into place.
HRESULT InstallRemedraFile(const RemedraFileEntry& entry, std::wstring& target)
{
    TraceHelper trace("InstallRemedraFile");
    std::wstring source;
    STEP_HR("GetRemedraDownloadPath", GetRemedraDownloadPath(entry, source));
    STEP_HR("GetRemedraTargetPath", GetRemedraTargetPath(entry, target));
    LogValue(trace.Name(), "Source", source.c_str());
    LogValue(trace.Name(), "Target", target.c_str());
    STEP_HR("Check downloaded file", CheckFileMatchesEntry(source.c_str(), entry));
    if (entry.NeedVerify == 1) {
        STEP_HR("VerifyExecutableFileSignedCertValidation", VerifyExecutableFileSignedCertValidation(source.c_str()));
    }

    STEP_HR("CreateDirectories", CreateDirectories(target.c_str(), TRUE));
    // An earlier install that was cut short may have left the old file
    // aside; it is put back before the target is judged and replaced.
    STEP_HR("RecoverAsideFiles", RecoverAsideFiles(target.c_str()));
    std::wstring stagedPath;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(target.c_str(), STAGED_FILE_SUFFIX, stagedPath));
    TemporaryFile staged(stagedPath);
    STEP_BOOL("CopyFile", CopyFileW(source.c_str(), staged.Path(), TRUE));
    // What lands is what was checked: the same digest, so the same signature.
    STEP_HR("Check staged file", CheckFileMatchesEntry(staged.Path(), entry));
    STEP_HR("CommitStagedFile", CommitStagedFile(staged.Path(), target.c_str()));
    staged.Keep();

    const HRESULT hrDelete = DeleteSpecialFile(source.c_str());
    if (FAILED(hrDelete)) {
        LOG_STEP_FAILURE("DeleteSpecialFile (source)", "FAILED(hResult)", hrDelete);
    }
    return S_OK;
}

// Puts the running updater's own file in place of the old program, waiting
// for the old instance to let go of it. A program file that is only mapped by
// its running instance is moved aside at once (it keeps running from there);
// one that is held without sharing is waited for.
HRESULT ReplaceProgramFile(const std::wstring& updater, const std::wstring& program)
{
    TraceHelper trace("ReplaceProgramFile");
    std::wstring stagedPath;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(program.c_str(), STAGED_FILE_SUFFIX, stagedPath));
    TemporaryFile staged(stagedPath);
    STEP_BOOL("CopyFile", CopyFileW(updater.c_str(), staged.Path(), TRUE));
    for (DWORD dwAttempt = 1; dwAttempt <= UPDATER_REPLACE_ATTEMPTS; ++dwAttempt) {
        if (SUCCEEDED(CommitStagedFile(staged.Path(), program.c_str()))) {
            staged.Keep();
            LOG_STEP("CommitStagedFile");
            return S_OK;
        }
        if (dwAttempt < UPDATER_REPLACE_ATTEMPTS) {
            Sleep(PauseMs(TestPause::UpdaterRetry, UPDATER_REPLACE_INTERVAL_MS));
        }
    }
    return LOG_STEP_FAILURE("Delete app failed.", "dwAttempt > UPDATER_REPLACE_ATTEMPTS", E_FAIL);
}

// A new, empty "Download\\Updater.{GUID}" folder for the updater. Folders that
// earlier hand-overs left are removed first, as far as they are no longer in
// use.
HRESULT CreateUpdaterFolder(std::wstring& folder)
{
    TraceHelper trace("CreateUpdaterFolder");
    wchar_t wszDownload[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(REMEDRA_DOWNLOAD_FOLDER, wszDownload, FALSE));
    STEP_HR("CreateDirectories", CreateDirectories(wszDownload, FALSE));
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((std::wstring(wszDownload) + L"\\" + REMEDRA_UPDATER_FOLDER + L".*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
                IsUniqueSiblingName(data.cFileName, REMEDRA_UPDATER_FOLDER, L"")) {
                RemoveFolderTree(std::wstring(wszDownload) + L"\\" + data.cFileName);
            }
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    std::wstring path;
    STEP_HR("MakeUniqueSiblingPath",
            MakeUniqueSiblingPath((std::wstring(wszDownload) + L"\\" + REMEDRA_UPDATER_FOLDER).c_str(), NULL, path));
    STEP_BOOL("CreateDirectory", CreateDirectoryW(path.c_str(), NULL));
    folder = path;
    return S_OK;
}

bool IsInteractiveDesktop()
{
    HWINSTA hStation = GetProcessWindowStation();
    USEROBJECTFLAGS flags = {};
    return hStation != NULL && GetUserObjectInformationW(hStation, UOI_FLAGS, &flags, sizeof(flags), NULL) &&
           (flags.dwFlags & WSF_VISIBLE) != 0;
}

class MessageBoxSink : public UpdateSink {
public:
    void OnUpdateStep(UpdateStep, const RemedraFileEntry*, LPCWSTR, HRESULT) override {}
    void OnUpdateMessage(LPCWSTR lpwCaption, LPCWSTR lpwText) override
    {
        if (IsInteractiveDesktop()) {
            MessageBoxW(NULL, lpwText, lpwCaption, MB_OK | MB_ICONWARNING | MB_SETFOREGROUND | MB_TOPMOST);
        } else {
            LogMessage(lpwText, E_FAIL);
        }
    }
};

class NullSink : public UpdateSink {
public:
    void OnUpdateStep(UpdateStep, const RemedraFileEntry*, LPCWSTR, HRESULT) override {}
    void OnUpdateMessage(LPCWSTR, LPCWSTR) override {}
};

UpdateSink& SinkOrNull(UpdateSink* pSink)
{
    static NullSink s_null;
    return pSink != nullptr ? *pSink : s_null;
}

}  // namespace

// ---- Strings and sinks -------------------------------------------------------

std::wstring LoadUpdateString(UINT uId)
{
    // Until the string tables exist, the English texts.
    switch (uId) {
    case IDS_PRODUCT_TITLE:
        return L"Varden Assistant";
    case IDS_COMPONENT_UPDATE_FAILED:
        return L"Important component update failed. After press \"OK\" to restart the software to continue update "
               L"or reinstall. ";
    default:
        return std::wstring();
    }
}

UpdateSink& MessageBoxUpdateSink()
{
    static MessageBoxSink s_sink;
    return s_sink;
}

// ---- Names and paths -----------------------------------------------------------

bool IsPlainFileName(const std::wstring& name)
{
    if (name.empty() || name.size() >= MAX_PATH) {
        return false;
    }
    for (const wchar_t ch : name) {
        if (ch < 0x20 || wcschr(L"<>:\"/\\|?*", ch) != NULL) {
            return false;
        }
    }
    // "." and ".." end in a dot; Windows drops trailing dots and spaces, so a
    // name ending in one would not be the name it says.
    if (name.back() == L'.' || name.back() == L' ') {
        return false;
    }
    return !IsDeviceName(name);
}

bool IsContainedRelativePath(const std::wstring& path)
{
    if (path.empty()) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        const size_t end = path.find_first_of(L"\\/", start);
        if (!IsPlainFileName(path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start))) {
            return false;
        }
        if (end == std::wstring::npos) {
            return true;
        }
        start = end + 1;
    }
}

HRESULT GetRemedraTargetPath(const RemedraFileEntry& entry, std::wstring& path)
{
    TraceHelper trace("GetRemedraTargetPath");
    std::wstring macro;
    std::wstring relative = entry.TargetPath;
    if (!relative.empty() && relative[0] == L'%') {
        const size_t close = relative.find(L'%', 1);
        STEP_IF("Check macro", close == std::wstring::npos || close + 1 >= MAX_PATH, E_INVALIDARG);
        macro = relative.substr(0, close + 1);
        relative.erase(0, close + 1);
        if (!relative.empty() && (relative[0] == L'\\' || relative[0] == L'/')) {
            relative.erase(0, 1);
        }
    }
    STEP_IF("Check TargetPath", !IsContainedRelativePath(relative), E_INVALIDARG);
    wchar_t wszPath[MAX_PATH] = {};
    wcscpy(wszPath, macro.c_str());
    STEP_HR("CombineFilePath", CombineFilePath(relative.c_str(), wszPath, entry.IsX86File == 1));
    path = wszPath;
    return S_OK;
}

HRESULT GetRemedraDownloadPath(const RemedraFileEntry& entry, std::wstring& path)
{
    TraceHelper trace("GetRemedraDownloadPath");
    STEP_IF("Check Name", !IsPlainFileName(entry.Name), E_INVALIDARG);
    const std::wstring relative = std::wstring(REMEDRA_DOWNLOAD_FOLDER) + L"\\" + entry.Name;
    wchar_t wszPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(relative.c_str(), wszPath, FALSE));
    path = wszPath;
    return S_OK;
}

// ---- Index -------------------------------------------------------------------

HRESULT ReadRemedraFileList(LPCWSTR lpwIndexPath, std::vector<RemedraFileEntry>& list)
{
    TraceHelper trace("ReadRemedraFileList");
    STEP_IF("Check parameter", lpwIndexPath == NULL || lpwIndexPath[0] == L'\0', E_INVALIDARG);
    STEP_IF("Check index file", !FileExists(lpwIndexPath), kDownloadedFileMissing);
    IndexFile index(lpwIndexPath);
    // Random bytes, an empty file or a page that is not an index have no
    // such section: that is a damaged index, not an empty package.
    STEP_IF("Check section ComponentsUpdate", !index.HasSection(kIndexSection), kDamagedIndex);
    STEP_IF("Check Count", !index.HasKey(kIndexSection, L"Count"), kDamagedIndex);
    LONG lCount = 0;
    STEP_IF("Check Count", !index.Integer(kIndexSection, L"Count", &lCount), kDamagedIndex);
    std::vector<RemedraFileEntry> entries;
    for (LONG i = 1; i <= lCount; ++i) {
        wchar_t wszKey[16] = {};
        _snwprintf(wszKey, 15, L"File%02ld", static_cast<long>(i));
        const std::wstring section = index.Text(kIndexSection, wszKey, REMEDRA_SECTION_CHARS);
        RemedraFileEntry entry;
        entry.Name = section;
        const LPCWSTR lpwSection = section.c_str();
        const bool bNumbers = index.Unsigned(lpwSection, L"Size", &entry.Size) &&
                              index.Integer(lpwSection, L"Type", &entry.Type) &&
                              index.Integer(lpwSection, L"State", &entry.State) &&
                              index.Integer(lpwSection, L"NeedVerify", &entry.NeedVerify) &&
                              index.Integer(lpwSection, L"IsX86File", &entry.IsX86File);
        if (!bNumbers) {
            LogValue(trace.Name(), "Entry", lpwSection);
            // A Size above 4294967295 bytes is refused here too: no file of
            // the package may be that large.
            return LOG_STEP_FAILURE("Check numbers", "value is not a decimal number of 32 bits", kDamagedIndex);
        }
        entry.URL = index.Text(section.c_str(), L"URL");
        entry.TargetPath = index.Text(section.c_str(), L"TargetPath");
        entry.SHA1 = index.Text(section.c_str(), L"SHA1");
        // An entry that could write outside its folders refuses the index:
        // none of it is acted on.
        STEP_HR("CheckRemedraFileEntry", CheckEntryPaths(entry));
        entries.push_back(std::move(entry));
    }
    list.swap(entries);
    return S_OK;
}

HRESULT GetRemedraFileList(LPCWSTR lpwDownloadServerUrl, std::vector<RemedraFileEntry>& list)
{
    TraceHelper trace("GetRemedraFileList");
    STEP_IF("Check parameter", lpwDownloadServerUrl == NULL || lpwDownloadServerUrl[0] == L'\0', E_INVALIDARG);
    STEP_HR("CheckHttpsServerUrl", CheckHttpsServerUrl(lpwDownloadServerUrl));
    wchar_t wszUrl[MAX_PATH] = {};
    STEP_HR("CombineFileURL", CombineFileURL(lpwDownloadServerUrl, REMEDRA_INDEX_NAME, wszUrl));
    ToSlashes(wszUrl);
    wchar_t wszLocal[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(REMEDRA_INDEX_NAME, wszLocal, FALSE));
    STEP_HR("DownloadFile",
            DownloadUrlToFile(wszUrl, wszLocal, DOWNLOAD_DEFAULT_TIMEOUT, REMEDRA_INDEX_MAX_BYTES, NULL, NULL));
    STEP_HR("ReadRemedraFileList", ReadRemedraFileList(wszLocal, list));
    return S_OK;
}

// ---- Check and download ----------------------------------------------------------

HRESULT CheckCommonTypeFileInstallStatus(LPCWSTR lpwPath, DWORD dwSize, LPCWSTR lpwSHA1, LONG* plState)
{
    TraceHelper trace("CheckCommonTypeFileInstallStatus");
    STEP_IF("Check parameter", lpwPath == NULL || lpwSHA1 == NULL || plState == NULL, E_INVALIDARG);
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    if (!GetFileAttributesExW(lpwPath, GetFileExInfoStandard, &data)) {
        const DWORD dwError = GetLastError();
        STEP_IF("GetFileAttributesEx", dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND,
                HResultFromWin32Error(dwError));
        *plState = REMEDRA_FILE_MISSING;
        return S_OK;
    }
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || data.nFileSizeHigh != 0 ||
        data.nFileSizeLow != dwSize) {
        *plState = REMEDRA_FILE_DIFFERS;
        return S_OK;
    }
    std::wstring digest;
    STEP_HR("CalculateFileHashValue", CalculateFileHashValue(lpwPath, CALG_SHA1, digest));
    *plState = _wcsicmp(digest.c_str(), lpwSHA1) == 0 ? REMEDRA_FILE_MATCHES : REMEDRA_FILE_DIFFERS;
    return S_OK;
}

HRESULT CheckRemedraUpdates(LPCWSTR lpwDownloadServerUrl, BOOL* pbNeedUpdate, std::vector<RemedraFileEntry>& list,
                            UpdateSink* pSink)
{
    TraceHelper trace("CheckRemedraUpdates");
    STEP_IF("Check parameter", pbNeedUpdate == NULL, E_INVALIDARG);
    *pbNeedUpdate = FALSE;
    std::vector<RemedraFileEntry> entries;
    STEP_HR("GetRemedraFileList", GetRemedraFileList(lpwDownloadServerUrl, entries));
    BOOL bNeedUpdate = FALSE;
    for (RemedraFileEntry& entry : entries) {
        std::wstring target;
        STEP_HR("GetRemedraTargetPath", GetRemedraTargetPath(entry, target));
        LONG lState = 0;
        STEP_HR("CheckUpdateFile",
                CheckCommonTypeFileInstallStatus(target.c_str(), entry.Size, entry.SHA1.c_str(), &lState));
        entry.State = lState;
        if (lState == REMEDRA_FILE_DIFFERS || lState == REMEDRA_FILE_MISSING) {
            bNeedUpdate = TRUE;
        }
        SinkOrNull(pSink).OnUpdateStep(UpdateStep::FileChecked, &entry, target.c_str(), S_OK);
    }
    list.swap(entries);
    *pbNeedUpdate = bNeedUpdate;
    return S_OK;
}

HRESULT DownloadRemedraUpdates(LPCWSTR lpwDownloadServerUrl, const std::vector<RemedraFileEntry>& list,
                               UpdateSink* pSink)
{
    TraceHelper trace("DownloadRemedraUpdates");
    STEP_IF("Check parameter", lpwDownloadServerUrl == NULL || lpwDownloadServerUrl[0] == L'\0', E_INVALIDARG);
    STEP_HR("CheckHttpsServerUrl", CheckHttpsServerUrl(lpwDownloadServerUrl));
    UpdateSink& sink = SinkOrNull(pSink);
    for (const RemedraFileEntry& entry : list) {
        if (entry.State == REMEDRA_FILE_MATCHES) {
            continue;
        }
        std::wstring relative = entry.URL;
        if (relative.empty() && !EndsWithNoCase(entry.Name, kNoDownloadExtension)) {
            relative = entry.Name;
        }
        wchar_t wszUrl[MAX_PATH] = {};
        STEP_HR("CombineFileURL", CombineFileURL(lpwDownloadServerUrl, relative.c_str(), wszUrl));
        ToSlashes(wszUrl);
        std::wstring local;
        STEP_HR("GetRemedraDownloadPath", GetRemedraDownloadPath(entry, local));

        if (FileExists(local.c_str())) {
            std::wstring digest;
            if (SUCCEEDED(CalculateFileHashValue(local.c_str(), CALG_SHA1, digest)) &&
                _wcsicmp(digest.c_str(), entry.SHA1.c_str()) == 0) {
                LogValue(trace.Name(), "Already fetched", local.c_str());
                sink.OnUpdateStep(UpdateStep::AlreadyFetched, &entry, local.c_str(), S_OK);
                continue;
            }
            // A stale copy of another version is of no use, whatever the
            // fetch brings.
            STEP_HR("DeleteSpecialFile (stale copy)", DeleteSpecialFile(local.c_str()));
        }
        STEP_HR("CreateDirectories", CreateDirectories(local.c_str(), TRUE));
        HRESULT hr = DownloadEntryFile(wszUrl, local.c_str(), entry.Size);
        // What is not the indexed file does not count as fetched.
        if (SUCCEEDED(hr)) {
            hr = CheckFileMatchesEntry(local.c_str(), entry);
            if (FAILED(hr)) {
                LOG_STEP_FAILURE("Check downloaded file", "FAILED(hResult)", hr);
                DeleteSpecialFile(local.c_str());
            }
        }
        // Code that cannot be trusted does not stay on the disk.
        if (SUCCEEDED(hr) && entry.NeedVerify == 1) {
            hr = VerifyExecutableFileSignedCertValidation(local.c_str());
            if (FAILED(hr)) {
                DeleteSpecialFile(local.c_str());
            }
        }
        sink.OnUpdateStep(UpdateStep::Downloaded, &entry, local.c_str(), hr);
        STEP_HR("DownloadFile", hr);
    }
    return S_OK;
}

// ---- Hand-over -----------------------------------------------------------------

HRESULT UpdateRemedra(LPCWSTR lpwDownloadServerUrl, UpdateSink* pSink, BOOL* pbHandedOver, HANDLE* phUpdaterProcess)
{
    TraceHelper trace("UpdateRemedra");
    if (pbHandedOver != nullptr) {
        *pbHandedOver = FALSE;
    }
    if (phUpdaterProcess != nullptr) {
        *phUpdaterProcess = NULL;
    }
    UpdateSink& sink = SinkOrNull(pSink);
    BOOL bNeedUpdate = FALSE;
    std::vector<RemedraFileEntry> list;
    STEP_HR("CheckRemedraUpdates", CheckRemedraUpdates(lpwDownloadServerUrl, &bNeedUpdate, list, pSink));
    STEP_HR("DownloadRemedraUpdates", DownloadRemedraUpdates(lpwDownloadServerUrl, list, pSink));
    if (!bNeedUpdate) {
        LOG_STEP("No update needed");
        return S_OK;
    }

    std::wstring program;
    STEP_HR("GetModuleFileName", GetOwnProgramPath(program));
    // The program file's entry: its Name ends the program's path.
    const RemedraFileEntry* pProgramEntry = nullptr;
    for (const RemedraFileEntry& entry : list) {
        if (EndsWithNoCase(program, L"\\" + entry.Name)) {
            pProgramEntry = &entry;
            break;
        }
    }
    // What was fetched is what the index describes, or nothing is handed over.
    for (const RemedraFileEntry& entry : list) {
        if (entry.State != REMEDRA_FILE_MATCHES) {
            std::wstring fetched;
            STEP_HR("GetRemedraDownloadPath", GetRemedraDownloadPath(entry, fetched));
            const HRESULT hrFetched = CheckFileMatchesEntry(fetched.c_str(), entry);
            if (FAILED(hrFetched)) {
                LogValue(trace.Name(), "Not as indexed", fetched.c_str());
                return LOG_STEP_FAILURE("Check downloaded file", "FAILED(hResult)", hrFetched);
            }
        }
    }

    // The updater runs from a new folder that holds nothing but itself, so
    // no fetched file can be loaded beside it. Unchanged, the running
    // program is the updater.
    std::wstring source = program;
    if (pProgramEntry != nullptr && pProgramEntry->State != REMEDRA_FILE_MATCHES) {
        STEP_HR("GetRemedraDownloadPath", GetRemedraDownloadPath(*pProgramEntry, source));
    }
    std::wstring updaterFolder;
    STEP_HR("CreateUpdaterFolder", CreateUpdaterFolder(updaterFolder));
    // A hand-over that does not happen leaves no updater behind.
    struct FolderRemover {
        const std::wstring& folder;
        bool bKeep = false;
        ~FolderRemover()
        {
            // A program file that was just verified can stay busy for a
            // moment after the check has closed it; what still cannot go is
            // removed by the next hand-over.
            for (int nAttempt = 0; !bKeep && nAttempt < 20; ++nAttempt) {
                RemoveFolderTree(folder);
                if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
                    break;
                }
                Sleep(100);
            }
        }
    } remover{updaterFolder};
    const std::wstring updater = updaterFolder + L"\\" + FileNameOf(program);
    STEP_HR("Copy program", PlaceFileCopy(source.c_str(), updater.c_str()));

    wchar_t wszConfig[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(CUSTOM_SERVER_CONFIG_NAME, wszConfig, FALSE));
    if (FileExists(wszConfig)) {
        RemedraFileEntry configEntry;
        configEntry.Name = CUSTOM_SERVER_CONFIG_NAME;
        std::wstring configCopy;
        STEP_HR("GetRemedraDownloadPath", GetRemedraDownloadPath(configEntry, configCopy));
        STEP_HR("Copy CustomServerConfig.ini", PlaceFileCopy(wszConfig, configCopy.c_str()));
    }

    // Only a program that verifies is started.
    STEP_HR("VerifyExecutableFileSignedCertValidation", VerifyExecutableFileSignedCertValidation(updater.c_str()));
    HANDLE hUpdater = NULL;
    STEP_HR("StartProgram", StartProgram(updater, Quoted(updater) + L" " + Quoted(program), &hUpdater));
    remover.bKeep = true;
    // The fetched program lives on as the updater; its download is done with.
    if (source != program) {
        DeleteSpecialFile(source.c_str());
    }
    if (phUpdaterProcess != nullptr) {
        *phUpdaterProcess = hUpdater;
    } else {
        CloseHandle(hUpdater);
    }
    sink.OnUpdateStep(UpdateStep::HandedOver, nullptr, updater.c_str(), S_OK);
    if (pbHandedOver != nullptr) {
        *pbHandedOver = TRUE;
    }
    return S_OK;
}

// ---- Updater mode --------------------------------------------------------------

HRESULT GetUpdaterTargetPath(LPCWSTR lpwCommandLine, std::wstring& path)
{
    TraceHelper trace("GetUpdaterTargetPath");
    STEP_IF("Check parameter", lpwCommandLine == NULL, E_INVALIDARG);
    LPCWSTR lpwFirst = wcschr(lpwCommandLine, L'"');
    LPCWSTR lpwLast = wcsrchr(lpwCommandLine, L'"');
    STEP_IF("Check quotes", lpwFirst == NULL || lpwLast == lpwFirst, E_INVALIDARG);
    const std::wstring text(lpwFirst + 1, lpwLast);
    STEP_IF("Check length", text.empty() || text.size() >= MAX_PATH, E_INVALIDARG);

    // A drive path "X:\..." or a UNC path "\\server\share\..." whose parts are
    // plain names; no device namespace, no stream, no "..".
    bool bFull = false;
    if (text.size() > 3 && iswalpha(text[0]) && text[1] == L':' && (text[2] == L'\\' || text[2] == L'/')) {
        bFull = IsContainedRelativePath(text.substr(3));
    } else if (text.size() > 2 && text[0] == L'\\' && text[1] == L'\\') {
        const std::wstring rest = text.substr(2);
        bFull = IsContainedRelativePath(rest) && rest.find_first_of(L"\\/") != rest.find_last_of(L"\\/");
    }
    STEP_IF("Check full path", !bFull, E_INVALIDARG);
    path = text;
    return S_OK;
}

HRESULT InstallRemedraUpdates(const std::vector<RemedraFileEntry>& list, UpdateSink* pSink)
{
    TraceHelper trace("InstallRemedraUpdates");
    UpdateSink& sink = SinkOrNull(pSink);
    HRESULT hrFirst = S_OK;
    for (const RemedraFileEntry& entry : list) {
        if (entry.State == REMEDRA_FILE_MATCHES) {
            continue;
        }
        std::wstring target;
        const HRESULT hr = InstallRemedraFile(entry, target);
        sink.OnUpdateStep(UpdateStep::Installed, &entry, target.c_str(), hr);
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("InstallRemedraFile", "FAILED(hResult)", hr);
            if (SUCCEEDED(hrFirst)) {
                hrFirst = hr;
            }
        }
    }
    return hrFirst;
}

bool IsUpdaterHandOverLocation(LPCWSTR lpwProgramPath)
{
    if (lpwProgramPath == NULL || lpwProgramPath[0] == L'\0') {
        return false;
    }
    std::wstring updater;
    if (FAILED(GetOwnProgramPath(updater))) {
        return false;
    }
    const std::wstring folder = FolderOf(updater);
    const std::wstring expectedParent = FolderOf(lpwProgramPath) + L"\\" + REMEDRA_DOWNLOAD_FOLDER;
    return _wcsicmp(FolderOf(folder).c_str(), expectedParent.c_str()) == 0 &&
           IsUniqueSiblingName(FileNameOf(folder), REMEDRA_UPDATER_FOLDER, L"");
}

HRESULT UpdateRemedraFiles(LPCWSTR lpwCommandLine, LPCWSTR lpwDownloadServerUrl, UpdateSink* pSink)
{
    TraceHelper trace("UpdateRemedraFiles");
    UpdateSink& sink = pSink != nullptr ? *pSink : MessageBoxUpdateSink();
    // The hand-over always names the program in quotes; a command line that
    // does not is not ours, and nothing is touched.
    std::wstring program;
    STEP_HR("Check command line", GetUpdaterTargetPath(lpwCommandLine, program));
    STEP_IF("Check parameter", lpwDownloadServerUrl == NULL || lpwDownloadServerUrl[0] == L'\0', E_INVALIDARG);
    STEP_HR("CheckHttpsServerUrl", CheckHttpsServerUrl(lpwDownloadServerUrl));
    std::wstring updater;
    STEP_HR("GetModuleFileName", GetOwnProgramPath(updater));
    STEP_IF("Check updater path", _wcsicmp(updater.c_str(), program.c_str()) == 0, E_INVALIDARG);
    LogValue(trace.Name(), "Program", program.c_str());

    // The package belongs to the program being replaced, not to "Download\".
    STEP_HR("SetProgramDirectory", SetProgramDirectory(FolderOf(program).c_str()));
    // What an earlier replacement left half done is finished first.
    RecoverAsideFilesBelow(FolderOf(program).c_str());
    STEP_HR("ReplaceProgramFile", ReplaceProgramFile(updater, program));
    sink.OnUpdateStep(UpdateStep::ProgramReplaced, nullptr, program.c_str(), S_OK);

    BOOL bNeedUpdate = FALSE;
    std::vector<RemedraFileEntry> list;
    HRESULT hrUpdate = CheckRemedraUpdates(lpwDownloadServerUrl, &bNeedUpdate, list, &sink);
    if (SUCCEEDED(hrUpdate) && bNeedUpdate) {
        hrUpdate = InstallRemedraUpdates(list, &sink);
    }
    if (FAILED(hrUpdate)) {
        LogMessage(L"Essential Component update fail!", hrUpdate);
        sink.OnUpdateMessage(LoadUpdateString(IDS_PRODUCT_TITLE).c_str(),
                             LoadUpdateString(IDS_COMPONENT_UPDATE_FAILED).c_str());
    }

    // The program starts again either way, but only when its file verifies.
    STEP_HR("VerifyExecutableFileSignedCertValidation", VerifyExecutableFileSignedCertValidation(program.c_str()));
    sink.OnUpdateStep(UpdateStep::Restarting, nullptr, program.c_str(), hrUpdate);
    STEP_HR("StartProgram", StartProgram(program, Quoted(program), NULL));
    sink.OnUpdateStep(UpdateStep::Restarted, nullptr, program.c_str(), S_OK);
    return hrUpdate;
}
