/*
 * Checks and repairs the hosts file for the names in VARDEN_HOSTS_CHECK_URLS. Each entry is first
 * reduced to its bare host name, and a line maps that name when it is one of the fields after the
 * address. CheckHostFile reports whether every name is unmapped, and RepairHostFile removes every
 * line that maps each name in turn. The file is read whole and split into lines. A rewrite goes to
 * a staged sibling file that CommitStagedFile moves over the target, after which the old
 * read-only, hidden, system and archive bits are set again. Every function finds the file through
 * GetHostsFilePath, which prefers the override set by SetHostsFilePath.
 */
#include "HostsFile.h"

#include "Systerm.h"
#include "core/Misc.h"
#include "core/NetUrl.h"
#include "core/StagedFile.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include "VardenProfile.h"

#include <cwchar>

namespace {

// Empty means the system's hosts file. It is set by SetHostsFilePath and read only through
// GetHostsFilePath.
std::wstring g_hostsOverride;

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

bool IsBlank(char ch)
{
    return ch == ' ' || ch == '\t';
}

// Only ASCII letters are folded, so the bytes of non-ASCII UTF-8 names must match exactly. For
// example, the field "Host.Example" matches the name "host.example".
bool EqualNoCase(const char* pField, size_t cchField, const std::string& name)
{
    if (cchField != name.size()) {
        return false;
    }
    for (size_t i = 0; i < cchField; ++i) {
        char a = pField[i];
        char b = name[i];
        a = (a >= 'A' && a <= 'Z') ? static_cast<char>(a - 'A' + 'a') : a;
        b = (b >= 'A' && b <= 'Z') ? static_cast<char>(b - 'A' + 'a') : b;
        if (a != b) {
            return false;
        }
    }
    return true;
}

// The file's lines without their line ends (LF or CR LF). A final line
// without a line end is a line too; an empty file has none.
std::vector<std::string> SplitLines(const BYTE* pbData, DWORD cbData)
{
    std::vector<std::string> lines;
    const char* p = reinterpret_cast<const char*>(pbData);
    const char* const pEnd = p + cbData;
    while (p < pEnd) {
        const char* pLineEnd = p;
        while (pLineEnd < pEnd && *pLineEnd != '\n') {
            ++pLineEnd;
        }
        const char* pTextEnd = pLineEnd;
        // Only a single CR directly before the LF is dropped. For example, "a\r\nb" gives "a" and
        // "b", "a\n" gives just "a", and "\n\n" gives two empty lines.
        if (pTextEnd > p && pTextEnd[-1] == '\r') {
            --pTextEnd;
        }
        lines.emplace_back(p, pTextEnd);
        // Stepping past the LF, or to the end for a last line without one, keeps a trailing LF
        // from adding an empty line.
        p = pLineEnd < pEnd ? pLineEnd + 1 : pEnd;
    }
    return lines;
}

// Reads the whole hosts file. A missing file gives 0x80070002 (the caller
// decides what that means); any other failure 0x8007006E.
HRESULT ReadHostsLines(const std::wstring& path, std::vector<std::string>& lines)
{
    TraceHelper trace("ReadHostsLines");
    BYTE* pbData = NULL;
    DWORD cbData = 0;
    const HRESULT hr = ReadFileSimple(path.c_str(), &pbData, &cbData, HOSTS_FILE_MAX_BYTES);
    // The buffer is owned before the result is tested, so it is freed on every return.
    UniqueBuffer<BYTE> data(pbData);
    // A missing directory is reported as a missing file, so callers test a single code.
    if (hr == HResultFromWin32Error(ERROR_FILE_NOT_FOUND) || hr == HResultFromWin32Error(ERROR_PATH_NOT_FOUND)) {
        return HResultFromWin32Error(ERROR_FILE_NOT_FOUND);
    }
    STEP_IF("Open hosts file", FAILED(hr), HOSTS_E_OPEN_FAILED);
    lines = SplitLines(data.get(), cbData);
    return S_OK;
}

HRESULT HostNameToUtf8(LPCWSTR lpwHostName, std::string& name)
{
    TraceHelper trace("HostNameToUtf8");
    STEP_HR("UTF16ToUTF8", UTF16ToUTF8(lpwHostName, wcslen(lpwHostName), name));
    return S_OK;
}

// Writes the lines beside the target and renames the new file over it,
// putting the old file's attribute bits back.
HRESULT ReplaceHostsFile(const std::wstring& path, const std::vector<std::string>& lines)
{
    TraceHelper trace("ReplaceHostsFile");
    // Read before anything is staged. The value is needed both to undo the change after a failed
    // commit and to restore the bits afterwards.
    const DWORD dwFileAttributes = GetFileAttributesW(path.c_str());
    STEP_IF("GetFileAttributes", INVALID_FILE_ATTRIBUTES == dwFileAttributes, LastErrorResult());

    std::string text;
    // Every line, including the last, ends in CR LF. For example, lines "a" and "b" become
    // "a\r\nb\r\n", so LF-only files come back with CR LF endings.
    for (const std::string& line : lines) {
        text += line;
        text += "\r\n";
    }
    std::wstring staged;
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(path.c_str(), STAGED_FILE_SUFFIX, staged));
    TemporaryFile stagedFile(staged);
    {
        // CREATE_NEW never overwrites an existing file. The block closes the handle before the
        // commit moves the file.
        UniqueFile file(CreateFileW(staged.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL));
        STEP_IF("Create hosts file", !file, HOSTS_E_OPEN_FAILED);
        DWORD cbWritten = 0;
        STEP_BOOL("WriteFile", WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &cbWritten, NULL));
        STEP_IF("Check written", cbWritten != text.size(), HResultFromWin32Error(ERROR_WRITE_FAULT));
    }
    const HRESULT hrCommit = CommitStagedFile(staged.c_str(), path.c_str());
    if (FAILED(hrCommit)) {
        // The old file stays; so do its attribute bits, which the commit reset.
        SetFileAttributesW(path.c_str(), dwFileAttributes);
    }
    STEP_HR("CommitStagedFile", hrCommit);
    // The staged path is released from stagedFile only after a successful commit; every earlier
    // return leaves stagedFile still holding it.
    stagedFile.Keep();
    // The read-only, hidden and system bits of the old file, on the new one.
    DWORD dwRestore = dwFileAttributes & (kKeptAttributes | FILE_ATTRIBUTE_ARCHIVE);
    // FILE_ATTRIBUTE_NORMAL stands for no bits at all. For example, old READONLY and ARCHIVE come
    // back as those two bits, while an old file with TEMPORARY alone becomes NORMAL.
    if (dwRestore == 0) {
        dwRestore = FILE_ATTRIBUTE_NORMAL;
    }
    STEP_BOOL("SetFileAttributes", SetFileAttributesW(path.c_str(), dwRestore));
    return S_OK;
}

}  // namespace

void SetHostsFilePath(LPCWSTR lpwPath)
{
    // Both null and an empty string clear the override.
    g_hostsOverride = lpwPath != NULL ? lpwPath : L"";
}

HRESULT GetHostsFilePath(std::wstring& path)
{
    TraceHelper trace("GetHostsFilePath");
    if (!g_hostsOverride.empty()) {
        path = g_hostsOverride;
        return S_OK;
    }
    wchar_t wszSystem[MAX_PATH] = {};
    const UINT cch = GetSystemDirectoryW(wszSystem, MAX_PATH);
    // A return of MAX_PATH or more is the size the buffer would need, so it is treated as a
    // failure.
    STEP_IF("GetSystemDirectory", cch == 0 || cch >= MAX_PATH, LastErrorResult());
    path = wszSystem;
    // The separator is added only when missing, as when the system directory is a drive root.
    if (path.back() != L'\\') {
        path += L'\\';
    }
    path += L"drivers\\etc\\hosts";
    return S_OK;
}

std::vector<std::wstring> GetHostsCheckNames()
{
    return {VARDEN_HOSTS_CHECK_URLS};
}

std::wstring ReduceHostsCheckName(const std::wstring& name)
{
    std::wstring rest = name;
    const size_t scheme = rest.find(L"://");
    if (scheme != std::wstring::npos) {
        rest = rest.substr(scheme + 3);
    }
    const size_t end = rest.find_first_of(L"/:?#");
    if (end != std::wstring::npos) {
        rest = rest.substr(0, end);
    }
    return rest;
}

bool HostsLineMapsName(const std::string& line, const std::string& name)
{
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) {
        ++i;
    }
    // Blank lines, comment lines and an empty name never match.
    if (i == line.size() || line[i] == '#' || name.empty()) {
        return false;
    }
    // The address field, then the host names up to the end or a comment.
    bool bAddress = true;
    while (i < line.size() && line[i] != '#') {
        const size_t start = i;
        while (i < line.size() && !IsBlank(line[i]) && line[i] != '#') {
            ++i;
        }
        if (!bAddress && EqualNoCase(line.data() + start, i - start, name)) {
            return true;
        }
        bAddress = false;
        while (i < line.size() && IsBlank(line[i])) {
            ++i;
        }
    }
    return false;
}

HRESULT IsMappedHostName(LPCWSTR lpwHostName)
{
    TraceHelper trace("IsMappedHostName");
    STEP_IF("Check parameter", lpwHostName == NULL || wcslen(lpwHostName) == 0, E_INVALIDARG);
    std::string name;
    STEP_HR("Convert host name", HostNameToUtf8(lpwHostName, name));
    std::wstring path;
    STEP_HR("GetHostsFilePath", GetHostsFilePath(path));
    std::vector<std::string> lines;
    const HRESULT hr = ReadHostsLines(path, lines);
    // Any read failure, including a missing file, gives HOSTS_E_OPEN_FAILED.
    STEP_IF("Open hosts file", FAILED(hr), HOSTS_E_OPEN_FAILED);
    for (const std::string& line : lines) {
        if (HostsLineMapsName(line, name)) {
            LogValue(trace.Name(), "Mapped host name", lpwHostName);
            // The first mapping line ends the search, so S_OK means that no line maps the name.
            return LOG_STEP_FAILURE("Check HostName is mapped", "TRUE", HOSTS_E_NAME_MAPPED);
        }
    }
    return S_OK;
}

HRESULT RemoveSpecificHostNameFromHostsFile(LPCWSTR lpwHostName)
{
    TraceHelper trace("RemoveSpecificHostNameFromHostsFile");
    STEP_IF("NULL == lpwHostName || 0 == wcslen(lpwHostName)", lpwHostName == NULL || wcslen(lpwHostName) == 0,
            E_INVALIDARG);
    std::string name;
    STEP_HR("Convert host name", HostNameToUtf8(lpwHostName, name));
    std::wstring path;
    STEP_HR("GetHostsFilePath", GetHostsFilePath(path));
    LogValue(trace.Name(), "Path", path.c_str());

    std::vector<std::string> lines;
    const HRESULT hrRead = ReadHostsLines(path, lines);
    // Unlike IsMappedHostName, a missing hosts file here means nothing to remove and counts as
    // success.
    if (hrRead == HResultFromWin32Error(ERROR_FILE_NOT_FOUND)) {
        LOG_STEP("No hosts file");
        return S_OK;
    }
    STEP_HR("Read hosts file", hrRead);

    std::vector<std::string> kept;
    for (const std::string& line : lines) {
        if (!HostsLineMapsName(line, name)) {
            kept.push_back(line);
        }
    }
    // When no line is removed the file is left untouched, so its line ends and attributes stay as
    // they were.
    if (kept.size() == lines.size()) {
        LOG_STEP("No line maps the name");
        return S_OK;
    }
    LogValue(trace.Name(), "Lines removed", std::to_wstring(lines.size() - kept.size()).c_str());
    STEP_HR("ReplaceHostsFile", ReplaceHostsFile(path, kept));
    return S_OK;
}

HRESULT CheckHostFile(BOOL* pbValid)
{
    TraceHelper trace("CheckHostFile");
    STEP_IF("Check parameter", pbValid == NULL, E_INVALIDARG);
    *pbValid = FALSE;
    std::wstring path;
    STEP_HR("GetHostsFilePath", GetHostsFilePath(path));
    const DWORD dwAttributes = GetFileAttributesW(path.c_str());
    // A missing file or directory counts as valid. Any other attribute failure goes on to the name
    // checks.
    if (dwAttributes == INVALID_FILE_ATTRIBUTES &&
        (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND)) {
        LOG_STEP("No hosts file");
        *pbValid = TRUE;
        return S_OK;
    }
    const std::vector<std::wstring> names = GetHostsCheckNames();
    size_t cUnmapped = 0;
    for (const std::wstring& name : names) {
        // S_OK means unmapped. A mapped name, or a file that cannot be read, leaves the count
        // short and the result FALSE. An empty name list gives 0 == 0 and so counts as valid.
        if (IsMappedHostName(ReduceHostsCheckName(name).c_str()) == S_OK) {
            ++cUnmapped;
        }
    }
    *pbValid = cUnmapped == names.size() ? TRUE : FALSE;
    return S_OK;
}

HRESULT RepairHostFile()
{
    TraceHelper trace("RepairHostFile");
    // Each name rereads and rewrites the file. The first failure stops the loop, and removals
    // already made for earlier names stay.
    for (const std::wstring& name : GetHostsCheckNames()) {
        const HRESULT hResult = RemoveSpecificHostNameFromHostsFile(ReduceHostsCheckName(name).c_str());
        STEP_IF("RemoveSpecificHostNameFromHostsFile", hResult != S_OK, hResult);
    }
    return S_OK;
}

HRESULT RepairHostFileEx(BOOL* pbValid)
{
    TraceHelper trace("RepairHostFileEx");
    STEP_IF("Check parameter", pbValid == NULL, E_INVALIDARG);
    // The flag is the caller's earlier check result. TRUE skips the repair, and a failed repair
    // leaves the flag FALSE.
    if (*pbValid == FALSE) {
        STEP_HR("RepairHostFile", RepairHostFile());
        *pbValid = TRUE;
    }
    return S_OK;
}

HRESULT CheckOSVersionHostFile(std::wstring& osVersion, BOOL* pbHostsValid)
{
    TraceHelper trace("CheckOSVersionHostFile");
    STEP_IF("Check parameter", pbHostsValid == NULL, E_INVALIDARG);
    *pbHostsValid = FALSE;
    const HRESULT hrVersion = GetWindowsOSVersion(osVersion);
    if (FAILED(hrVersion)) {
        LOG_STEP_FAILURE("GetWindowsOSVersion", "hResult != S_OK", hrVersion);
    }
    // Both failures are only logged, so this always returns S_OK. A failed hosts check leaves
    // *pbHostsValid FALSE.
    const HRESULT hrHosts = CheckHostFile(pbHostsValid);
    if (FAILED(hrHosts)) {
        LOG_STEP_FAILURE("CheckHostFile", "hResult != S_OK", hrHosts);
    }
    return S_OK;
}
