/*
 * Checks and repairs the key-driver component for the key type that is inserted. For each item
 * whose id matches the inserted-key mask, the scan action's files are verified by size and SHA1
 * and its registry entries compared with their Data. A file result is copied to the repair
 * action's file of the same name, and results roll up from file to item to component, with missing
 * taking precedence over different over valid. For valid or different items, a certificate tool is
 * also started and registered under the Run key. RepairKeyDriver then uses those results and the
 * mask that CheckKeyDriver returned. It fixes each item's files by the repair action's Method and,
 * for Method 2, rewrites the registry entries, with the 32- or 64-bit file and registry view
 * chosen per entry.
 */
#include "engine/Driver.h"

#include <tlhelp32.h>

#include <cwchar>
#include <cwctype>

#include "core/Misc.h"
#include "core/ServerConfig.h"
#include "core/Update.h"
#include "bankservice/USBKeyInterface.h"
#include "engine/BrowserPlugin.h"
#include "engine/ComponentFiles.h"
#include "inspect/Registry.h"
#include "platform/Owners.h"
#include "platform/Step.h"

namespace {

// The machine-wide Run key, read and written by CheckCertToolRegistry with no explicit view flag.
constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

struct NamedValue {
    LPCWSTR name;
    LONG value;
};
// Maps the type names used in entries to registry type values. RegistryTypeFromName returns -1 for
// any name not listed here.
const NamedValue kRegistryTypes[] = {
    {L"REG_NONE", REG_NONE},
    {L"REG_SZ", REG_SZ},
    {L"REG_EXPAND_SZ", REG_EXPAND_SZ},
    {L"REG_BINARY", REG_BINARY},
    {L"REG_DWORD", REG_DWORD},
    {L"REG_DWORD_LITTLE_ENDIAN", REG_DWORD_LITTLE_ENDIAN},
    {L"REG_DWORD_BIG_ENDIAN", REG_DWORD_BIG_ENDIAN},
    {L"REG_LINK", REG_LINK},
    {L"REG_MULTI_SZ", REG_MULTI_SZ},
    {L"REG_RESOURCE_LIST", REG_RESOURCE_LIST},
    {L"REG_FULL_RESOURCE_DESCRIPTOR", REG_FULL_RESOURCE_DESCRIPTOR},
    {L"REG_RESOURCE_REQUIREMENTS_LIST", REG_RESOURCE_REQUIREMENTS_LIST},
    {L"REG_QWORD", REG_QWORD},
    {L"REG_QWORD_LITTLE_ENDIAN", REG_QWORD_LITTLE_ENDIAN},
};

bool ContainsNoCase(const std::wstring& text, LPCWSTR lpwPart)
{
    // Both strings are lowercased with towlower, so "StartUp" matches "startup".
    std::wstring lower = text, part = lpwPart;
    for (wchar_t& ch : lower)
        ch = static_cast<wchar_t>(towlower(ch));
    for (wchar_t& ch : part)
        ch = static_cast<wchar_t>(towlower(ch));
    return lower.find(part) != std::wstring::npos;
}

bool Contains(LPCWSTR lpwText, LPCWSTR lpwPart)
{
    // A case-sensitive substring test, so "path" does not match "Path".
    return wcsstr(lpwText, lpwPart) != nullptr;
}

// The view of a registry entry on this Windows; false when it is skipped
// (a 64-bit entry on 32-bit Windows).
bool EntryView(const RegistryNode& node, REGSAM* psamView)
{
    // On 32-bit Windows only x86 entries are kept, read with the default view. On 64-bit Windows
    // every entry is kept and read in the view matching its bitness.
    const bool bX86 = IsX86PlatformRegistry(&node) != FALSE;
    if (!IsWindows64Bit()) {
        *psamView = 0;
        return bX86;
    }
    *psamView = bX86 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
    return true;
}

// The folder of a macro joined with the rest of a path.
HRESULT MacroPath(LPCWSTR lpwMacro, const std::wstring& rest, BOOL bUseX86Folder, std::wstring& path)
{
    TraceHelper trace("MacroPath");
    wchar_t wszPath[MAX_PATH] = {};
    // Copies at most MAX_PATH - 1 characters, so the buffer stays terminated before
    // CombineFilePath reads it as the macro.
    wcsncpy(wszPath, lpwMacro, MAX_PATH - 1);
    STEP_HR("CombineFilePath", CombineFilePath(rest.c_str(), wszPath, bUseX86Folder));
    path = wszPath;
    return S_OK;
}

// The two paths a "Path" value's Data stands for: the 32-bit folder (on
// 64-bit Windows) and the native one; equal on 32-bit Windows.
HRESULT ExpectedPaths(LPCWSTR lpwData, BOOL bIsX86Windows, std::wstring& x86Path, std::wstring& nativePath)
{
    TraceHelper trace("ExpectedPaths");
    const std::wstring data = lpwData;
    LPCWSTR lpwMacro = nullptr;
    // Data already written with these environment macros is expected exactly as written, in both
    // views.
    if (Contains(lpwData, L"%SystemRoot%") || Contains(lpwData, L"%ProgramFiles%")) {
        x86Path = nativePath = data;
        return S_OK;
    }
    // "Program Files" is tested before the system folders. The substring tests are case-sensitive.
    if (Contains(lpwData, L"Program Files"))
        lpwMacro = L"%PROGRAMFILES%";
    else if (Contains(lpwData, L"System32") || Contains(lpwData, L"SysWOW64"))
        lpwMacro = L"%SYSTEM32%";
    if (lpwMacro == nullptr) {
        // Data naming none of the known folders is joined with an empty macro, and one path serves
        // both views.
        STEP_HR("MacroPath", MacroPath(L"", data, FALSE, nativePath));
        x86Path = nativePath;
        return S_OK;
    }
    // Everything after the first separator is kept. For example, "System32\abc.dll" gives rest
    // "abc.dll" under the %SYSTEM32% folder.
    const size_t cut = data.find_first_of(L"\\/");
    const std::wstring rest = cut == std::wstring::npos ? std::wstring() : data.substr(cut + 1);
    STEP_HR("MacroPath", MacroPath(lpwMacro, rest, FALSE, nativePath));
    if (bIsX86Windows)
        x86Path = nativePath;
    else
        STEP_HR("MacroPath", MacroPath(lpwMacro, rest, TRUE, x86Path));
    return S_OK;
}

// The value must begin with Data's characters (Data's terminator not compared).
bool BeginsWith(const std::vector<BYTE>& value, LPCWSTR lpwData)
{
    // The length comes from Data's characters only, so an actual value that is longer still
    // matches when it starts with them.
    const size_t cb = wcslen(lpwData) * sizeof(wchar_t);
    return value.size() >= cb && memcmp(value.data(), lpwData, cb) == 0;
}

std::wstring ValueText(const std::vector<BYTE>& value)
{
    // The byte count is divided by the character size, so an odd trailing byte is dropped. The
    // text ends at its first NUL, so stored terminators are not compared.
    std::wstring text(reinterpret_cast<const wchar_t*>(value.data()), value.size() / sizeof(wchar_t));
    const size_t end = text.find(L'\0');
    if (end != std::wstring::npos)
        text.resize(end);
    return text;
}

bool IsProcessRunning(const std::wstring& exeName)
{
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    // If the snapshot cannot be taken, the tool counts as not running and will be started.
    if (!snapshot.valid())
        return false;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Process32FirstW(snapshot.get(), &entry); bMore; bMore = Process32NextW(snapshot.get(), &entry)) {
        // Only the executable name is compared, case-insensitively. Any process of that name
        // counts, whatever its folder.
        if (_wcsicmp(entry.szExeFile, exeName.c_str()) == 0)
            return true;
    }
    return false;
}

// The tool's full path and whether it is a 64-bit file on 64-bit Windows.
HRESULT ToolPath(const FileNode* pstFile, std::wstring& name, std::wstring& path, bool* pbNative64)
{
    TraceHelper trace("ToolPath");
    STEP_HR("GetExecFileName", GetExecFileName(pstFile, name));
    *pbNative64 = IsWindows64Bit() && !IsX86PlatformFile(pstFile);
    STEP_HR("GetUpdateFilePath", GetUpdateFilePath(name.c_str(), pstFile->TargetPath, FALSE, path));
    return S_OK;
}

}  // namespace

// ---- Registry values ------------------------------------------------------------

LONG RegistryTypeFromName(LPCWSTR lpwName)
{
    for (const NamedValue& type : kRegistryTypes) {
        // A null name never matches, so it gives -1 like an unknown name.
        if (lpwName != nullptr && wcscmp(type.name, lpwName) == 0)
            return type.value;
    }
    return -1;
}

HKEY RegistryRootFromName(LPCWSTR lpwName)
{
    if (lpwName == nullptr)
        return NULL;
    if (wcscmp(lpwName, L"HKEY_LOCAL_MACHINE") == 0)
        return HKEY_LOCAL_MACHINE;
    if (wcscmp(lpwName, L"HKEY_CLASSES_ROOT") == 0)
        return HKEY_CLASSES_ROOT;
    if (wcscmp(lpwName, L"HKEY_CURRENT_USER") == 0)
        return HKEY_CURRENT_USER;
    if (wcscmp(lpwName, L"HKEY_USERS") == 0)
        return HKEY_USERS;
    return NULL;
}

HRESULT Wstr2Binary(LPCWSTR lpwText, std::vector<BYTE>& bytes)
{
    TraceHelper trace("Wstr2Binary");
    // The output is cleared first, so any failure leaves it empty.
    bytes.clear();
    STEP_IF("Check parameter", lpwText == NULL, E_INVALIDARG);
    const size_t cch = wcslen(lpwText);
    // Needs an even count of hex digits and at most DRIVER_BINARY_MAX_BYTES bytes. An empty text
    // gives zero bytes and succeeds.
    STEP_IF("Check length", cch % 2 != 0 || cch / 2 > DRIVER_BINARY_MAX_BYTES, E_INVALIDARG);
    std::vector<BYTE> result;
    for (size_t i = 0; i < cch; i += 2) {
        BYTE b = 0;
        for (size_t k = 0; k < 2; ++k) {
            const wchar_t ch = lpwText[i + k];
            const int digit = (ch >= L'0' && ch <= L'9')   ? ch - L'0'
                              : (ch >= L'a' && ch <= L'f') ? ch - L'a' + 10
                              : (ch >= L'A' && ch <= L'F') ? ch - L'A' + 10
                                                           : -1;
            STEP_IF("Check digit", digit < 0, E_INVALIDARG);
            // The first digit of each pair is the high nibble. "0aFF" gives bytes 0x0A and 0xFF.
            b = static_cast<BYTE>(b * 16 + digit);
        }
        result.push_back(b);
    }
    // The result is swapped in only after every digit has been accepted.
    bytes.swap(result);
    return S_OK;
}

HRESULT FindRegistryKeyName(HKEY hRoot, LPCWSTR lpwKey, LPCWSTR lpwValueName, DWORD* pdwType,
                            std::vector<BYTE>& data, REGSAM samView)
{
    TraceHelper trace("FindRegistryKeyName");
    STEP_IF("Check parameter", hRoot == NULL || lpwKey == NULL || lpwValueName == NULL || pdwType == NULL,
            E_INVALIDARG);
    UniqueHKey key;
    // samView selects the 32- or 64-bit registry view; 0 means the default view.
    STEP_WIN32("RegOpenKeyEx", RegOpenKeyExW(hRoot, lpwKey, 0, KEY_READ | samView, key.put()));
    DWORD cValues = 0, cchMaxName = 0, cbMaxData = 0;
    STEP_WIN32("RegQueryInfoKey", RegQueryInfoKeyW(key.get(), NULL, NULL, NULL, NULL, NULL, NULL, &cValues,
                                                   &cchMaxName, &cbMaxData, NULL, NULL));
    // The buffers are sized from the key's largest name and data, plus one terminator. Every value
    // therefore fits in a single call.
    std::vector<wchar_t> name(cchMaxName + 1);
    std::vector<BYTE> buffer(cbMaxData + sizeof(wchar_t));
    for (DWORD i = 0; i < cValues; ++i) {
        DWORD cchName = static_cast<DWORD>(name.size());
        DWORD cbData = static_cast<DWORD>(buffer.size());
        DWORD dwType = 0;
        const LONG lStatus = RegEnumValueW(key.get(), i, name.data(), &cchName, NULL, &dwType, buffer.data(), &cbData);
        // A value that cannot be read is skipped rather than ending the search.
        if (lStatus != ERROR_SUCCESS)
            continue;
        // Value names are compared case-insensitively, and the first match wins.
        if (_wcsicmp(name.data(), lpwValueName) == 0) {
            *pdwType = dwType;
            data.assign(buffer.begin(), buffer.begin() + cbData);
            return S_OK;
        }
    }
    // Reaching here means no value of that name exists. The check fails with a not-found HRESULT.
    STEP_IF("not find item", true, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    return S_OK;
}

HRESULT CheckCSPRegNodeStrValue(LPCWSTR lpwActualData, const RegistryNode* pstNode, BOOL bIsX86Windows)
{
    TraceHelper trace("CheckCSPRegNodeStrValue");
    STEP_IF("Check parameter", lpwActualData == NULL || pstNode == NULL, E_INVALIDARG);
    // Names containing "Path" hold folder paths and are compared below. Any other string only has
    // to start with Data, case-sensitively.
    if (!Contains(pstNode->Name, L"Path")) {
        const size_t cch = wcslen(pstNode->Data);
        STEP_IF("Registry value not equal", wcslen(lpwActualData) < cch || wmemcmp(lpwActualData, pstNode->Data, cch) != 0,
                E_REGISTRY_VALUE_NOT_EQUAL);
        return S_OK;
    }
    std::wstring x86Path, nativePath;
    STEP_HR("ExpectedPaths", ExpectedPaths(pstNode->Data, bIsX86Windows, x86Path, nativePath));
    // The actual path may equal either the 32-bit or the native form, in any case.
    STEP_IF("Registry value not equal",
            _wcsicmp(lpwActualData, x86Path.c_str()) != 0 && _wcsicmp(lpwActualData, nativePath.c_str()) != 0,
            E_REGISTRY_VALUE_NOT_EQUAL);
    return S_OK;
}

HRESULT GetCSPRegNodeStrValue(const RegistryNode* pstNode, std::wstring& result)
{
    TraceHelper trace("GetCSPRegNodeStrValue");
    STEP_IF("Check parameter", pstNode == NULL, E_INVALIDARG);
    if (!Contains(pstNode->Name, L"Path")) {
        result = pstNode->Data;
        return S_OK;
    }
    const BOOL bIsX86Windows = IsWindows64Bit() ? FALSE : TRUE;
    std::wstring x86Path, nativePath;
    STEP_HR("ExpectedPaths", ExpectedPaths(pstNode->Data, bIsX86Windows, x86Path, nativePath));
    // The entry's own bitness picks which expected form is written.
    result = IsX86PlatformRegistry(pstNode) ? x86Path : nativePath;
    return S_OK;
}

HRESULT CheckCustomCSPRegistryInfo(const RegistryNodeList& list)
{
    TraceHelper trace("CheckCustomCSPRegistryInfo");
    const BOOL bIsX86Windows = IsWindows64Bit() ? FALSE : TRUE;
    for (const RegistryNode& node : list) {
        REGSAM samView = 0;
        // Entries skipped by EntryView take no part in the check.
        if (!EntryView(node, &samView))
            continue;
        const HKEY hRoot = RegistryRootFromName(node.Root);
        STEP_IF("Check Root", hRoot == NULL, E_INVALIDARG);
        DWORD dwType = 0;
        std::vector<BYTE> value;
        // The first entry that is missing, unreadable or different ends the whole check with its
        // error.
        STEP_HR("FindRegistryKeyName", FindRegistryKeyName(hRoot, node.Key, node.Name, &dwType, value, samView));
        const LONG lType = RegistryTypeFromName(node.Type);
        if (lType == REG_SZ) {
            STEP_HR("CheckCSPRegNodeStrValue", CheckCSPRegNodeStrValue(ValueText(value).c_str(), &node, bIsX86Windows));
        } else if (lType == REG_DWORD) {
            DWORD dwWant = 0;
            // Data is decimal. For example, "1" must match the stored four bytes 01 00 00 00 as
            // the machine lays out a DWORD.
            STEP_HR("Read decimal Data", ParseDecimalDword(node.Data, &dwWant));
            STEP_IF("Registry value not equal", value.size() != sizeof(DWORD) || memcmp(value.data(), &dwWant, 4) != 0,
                    E_REGISTRY_VALUE_NOT_EQUAL);
        } else if (lType == REG_BINARY) {
            std::vector<BYTE> want;
            STEP_HR("Wstr2Binary", Wstr2Binary(node.Data, want));
            // Binary values must be equal in both length and every byte.
            STEP_IF("Registry value not equal", value != want, E_REGISTRY_VALUE_NOT_EQUAL);
        } else {
            // Every other type, and an unknown type name, only has to start with Data's
            // characters.
            STEP_IF("Registry value not equal", !BeginsWith(value, node.Data), E_REGISTRY_VALUE_NOT_EQUAL);
        }
    }
    return S_OK;
}

HRESULT RepairCustomCSPRegistryInfo(const RegistryNodeList& list)
{
    TraceHelper trace("RepairCustomCSPRegistryInfo");
    for (const RegistryNode& node : list) {
        REGSAM samView = 0;
        if (!EntryView(node, &samView))
            continue;
        const HKEY hRoot = RegistryRootFromName(node.Root);
        STEP_IF("Check Root", hRoot == NULL, E_INVALIDARG);
        const LONG lType = RegistryTypeFromName(node.Type);
        // Unlike the check, the repair refuses an unknown type rather than guessing how to write
        // it.
        STEP_IF("Check Type", lType < 0, E_INVALIDARG);
        std::vector<BYTE> bytes;
        if (lType == REG_SZ) {
            std::wstring text;
            STEP_HR("GetCSPRegNodeStrValue", GetCSPRegNodeStrValue(&node, text));
            const BYTE* p = reinterpret_cast<const BYTE*>(text.c_str());
            // The terminator is included in the written size, as REG_SZ data requires.
            bytes.assign(p, p + (text.size() + 1) * sizeof(wchar_t));
        } else if (lType == REG_DWORD) {
            DWORD dwValue = 0;
            STEP_HR("Read decimal Data", ParseDecimalDword(node.Data, &dwValue));
            const BYTE* p = reinterpret_cast<const BYTE*>(&dwValue);
            bytes.assign(p, p + sizeof(dwValue));
        } else if (lType == REG_BINARY) {
            STEP_HR("Wstr2Binary", Wstr2Binary(node.Data, bytes));
        } else {
            const BYTE* p = reinterpret_cast<const BYTE*>(node.Data);
            // Other string types are written as Data's text with a single terminator.
            bytes.assign(p, p + (wcslen(node.Data) + 1) * sizeof(wchar_t));
        }
        UniqueHKey key;
        // Creates the key if it is missing, in the same view that the check reads.
        STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(hRoot, node.Key, 0, NULL, 0, KEY_SET_VALUE | samView, NULL,
                                                     key.put(), NULL));
        STEP_WIN32("RegSetValueEx", RegSetValueExW(key.get(), node.Name, 0, static_cast<DWORD>(lType), bytes.data(),
                                                   static_cast<DWORD>(bytes.size())));
    }
    return S_OK;
}

// ---- Files ------------------------------------------------------------------------

HRESULT GetExecFileNameForLanguage(const FileNode* pstFile, LANGID wLanguage, std::wstring& name)
{
    TraceHelper trace("GetExecFileName");
    STEP_IF("Check parameter", pstFile == NULL, E_INVALIDARG);
    name = GetFileNameVariant(*pstFile, wLanguage);
    // Only a plain file name is accepted, so a variant cannot carry a folder part.
    STEP_IF("Check name", !IsPlainFileName(name), E_INVALIDARG);
    return S_OK;
}

HRESULT GetExecFileName(const FileNode* pstFile, std::wstring& name)
{
    // The name variant follows the user's UI language.
    return GetExecFileNameForLanguage(pstFile, GetUserDefaultUILanguage(), name);
}

HRESULT GetUpdateFilePath(LPCWSTR lpwName, LPCWSTR lpwTargetPath, BOOL bUseX86Folder, std::wstring& fullPath)
{
    TraceHelper trace("GetUpdateFilePath");
    STEP_IF("Check parameter", lpwName == NULL || lpwTargetPath == NULL, E_INVALIDARG);
    STEP_HR("GetComponentFilePath", GetComponentFilePath(lpwTargetPath, lpwName, bUseX86Folder, fullPath));
    return S_OK;
}

HRESULT CheckUpdateFile(FileNode* pstFile)
{
    TraceHelper trace("CheckUpdateFile");
    STEP_IF("Check parameter", pstFile == NULL, E_INVALIDARG);
    const bool bX86 = IsX86PlatformFile(pstFile) != FALSE;
    // A 64-bit file on 32-bit Windows counts as valid without being looked at.
    if (!bX86 && !IsWindows64Bit()) {
        pstFile->result = COMPONENT_RESULT_VALID;
        return S_OK;
    }
    // Entries with any other Verify value keep their result untouched.
    if (pstFile->Verify != 1)
        return S_OK;
    // Lives until return, so the status check below sees the native folder for 64-bit files.
    Wow64RedirectionOff redirection(bX86 ? FALSE : TRUE);
    std::wstring name, path;
    STEP_HR("GetExecFileName", GetExecFileName(pstFile, name));
    STEP_HR("GetUpdateFilePath", GetUpdateFilePath(name.c_str(), pstFile->TargetPath, FALSE, path));
    LONG lState = COMPONENT_RESULT_MISSING;
    const HRESULT hr = CheckCommonTypeFileInstallStatus(path.c_str(), static_cast<DWORD>(pstFile->Size),
                                                        pstFile->SHA1, &lState);
    // A check that fails counts the file as different. Otherwise the check's own state is stored.
    pstFile->result = FAILED(hr) ? COMPONENT_RESULT_DIFFERENT : static_cast<DWORD>(lState);
    LogValue(trace.Name(), "Path", path.c_str());
    return S_OK;
}

HRESULT CheckCustomKeyDriverFile(FileNode* pstFile)
{
    return CheckUpdateFile(pstFile);
}

// ---- The certificate registration tool -----------------------------------------

HRESULT StartupUSBKeyCertRegTool(const FileNode* pstFile)
{
    TraceHelper trace("StartupUSBKeyCertRegTool");
    STEP_IF("Check parameter", pstFile == NULL, E_INVALIDARG);
    std::wstring name, path;
    bool bNative64 = false;
    STEP_HR("ToolPath", ToolPath(pstFile, name, path, &bNative64));
    // An already running copy is left alone and counts as success.
    if (IsProcessRunning(name)) {
        LogValue(trace.Name(), "Running", name.c_str());
        return S_OK;
    }
    // The path is quoted so that folders with spaces reach the tool as a single argument.
    std::wstring commandLine = L"\"" + path + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    {
        // Redirection is off only for a native 64-bit tool, and only for the duration of
        // CreateProcessW.
        Wow64RedirectionOff redirection(bNative64 ? TRUE : FALSE);
        STEP_BOOL("CreateProcessW", CreateProcessW(path.c_str(), commandLine.data(), NULL, NULL, FALSE, 0, NULL,
                                                   NULL, &si, &pi));
    }
    // The handles are closed right away. The tool keeps running and is not waited for.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return S_OK;
}

HRESULT CheckCertToolRegistry(const FileNode* pstFile)
{
    TraceHelper trace("CheckCertToolRegistry");
    STEP_IF("Check parameter", pstFile == NULL, E_INVALIDARG);
    std::wstring name, path;
    bool bNative64 = false;
    STEP_HR("ToolPath", ToolPath(pstFile, name, path, &bNative64));
    std::wstring valueName = name;
    const size_t dot = valueName.rfind(L'.');
    // The value name is the file name without its extension, e.g. "tool.exe" gives "tool". A name
    // starting with its only dot is kept whole.
    if (dot != std::wstring::npos && dot > 0)
        valueName.resize(dot);
    const std::wstring quoted = L"\"" + path + L"\"";
    std::wstring current;
    const HRESULT hr = ReadRegistryString(HKEY_LOCAL_MACHINE, kRunKey, valueName.c_str(), current, 0);
    // Both the quoted and the bare path, in any case, count as already registered.
    if (SUCCEEDED(hr) && (_wcsicmp(current.c_str(), quoted.c_str()) == 0 || _wcsicmp(current.c_str(), path.c_str()) == 0))
        return S_OK;
    UniqueHKey key;
    STEP_WIN32("RegCreateKeyEx", RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRunKey, 0, NULL, 0, KEY_SET_VALUE, NULL,
                                                 key.put(), NULL));
    // The value is always written with a quoted path and its terminator.
    STEP_WIN32("RegSetValueEx",
               RegSetValueExW(key.get(), valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(quoted.c_str()),
                              static_cast<DWORD>((quoted.size() + 1) * sizeof(wchar_t))));
    return S_OK;
}

HRESULT CheckKeyDriverStartupItem(ItemNode* pstItem)
{
    TraceHelper trace("CheckKeyDriverStartupItem");
    STEP_IF("Check parameter", pstItem == NULL, E_INVALIDARG);
    for (ActionNode& action : pstItem->Actions) {
        // Only scan actions are looked at, and only their files whose ExecParam mentions startup.
        if (action.type != XML_ACTION_SCAN)
            continue;
        for (const FileNode& file : action.Files) {
            if (!ContainsNoCase(file.ExecParam, L"startup"))
                continue;
            // The first failure stops the remaining files. The caller only logs it.
            STEP_HR("StartupUSBKeyCertRegTool", StartupUSBKeyCertRegTool(&file));
            STEP_HR("CheckCertToolRegistry", CheckCertToolRegistry(&file));
        }
    }
    return S_OK;
}

// ---- The item ---------------------------------------------------------------------

bool KeyDriverItemMatches(const ItemNode& item, DWORD dwMask)
{
    DWORD dwId = 0;
    // The item id is a decimal bit mask. Id "4" with mask 6 matches, and an id that cannot be
    // parsed never matches.
    return SUCCEEDED(ParseDecimalDword(item.id, &dwId)) && (dwId & dwMask) != 0;
}

namespace {

ActionNode* FindAction(ItemNode& item, DWORD dwType)
{
    for (ActionNode& action : item.Actions) {
        if (action.type == dwType)
            return &action;
    }
    return nullptr;
}

FileNode* FindFileByName(FileNodeList& files, LPCWSTR lpwName)
{
    for (FileNode& file : files) {
        if (_wcsicmp(file.FileName, lpwName) == 0)
            return &file;
    }
    return nullptr;
}

}  // namespace

HRESULT CheckKeyDriverWithMask(ComponentNode* pstComponent, DWORD dwMask, const std::vector<DWORD>& configuredTypes)
{
    TraceHelper trace("CheckKeyDriver");
    STEP_IF("Check parameter", pstComponent == NULL, E_INVALIDARG);
    // Starts valid so that only worse item results lower it.
    pstComponent->result = COMPONENT_RESULT_VALID;
    DWORD dwInserted = 0;
    // Counts the configured key types that the mask covers. Types {1,2,4} and mask 2 give 1; mask
    // 3 gives 2; mask 0 gives 0.
    for (DWORD dwType : configuredTypes)
        dwInserted += (dwType & dwMask) != 0 ? 1 : 0;
    // Anything other than exactly one inserted type leaves the component not verified. This is
    // logged, and S_OK is still returned.
    if (dwInserted != 1) {
        pstComponent->result = COMPONENT_RESULT_NOT_VERIFIED;
        LOG_STEP_FAILURE("Check inserted key types", "dwInserted != 1", HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
        return S_OK;
    }
    for (ItemNode& item : pstComponent->Items) {
        if (!KeyDriverItemMatches(item, dwMask))
            continue;
        item.result = COMPONENT_RESULT_VALID;
        ActionNode* pScan = FindAction(item, XML_ACTION_SCAN);
        ActionNode* pRepair = FindAction(item, XML_ACTION_REPAIR);
        if (pScan != nullptr) {
            for (FileNode& file : pScan->Files) {
                // A file whose check itself fails makes the item missing, and its result is not
                // copied to the repair action.
                if (FAILED(CheckCustomKeyDriverFile(&file))) {
                    item.result = COMPONENT_RESULT_MISSING;
                    continue;
                }
                if (pRepair != nullptr) {
                    // The repair action's file of the same name, matched case-insensitively, gets
                    // the scan result. The repair pass uses it to skip files already valid.
                    if (FileNode* pTwin = FindFileByName(pRepair->Files, file.FileName))
                        pTwin->result = file.result;
                }
                // Missing outranks different, so a later different file never lowers a missing
                // item.
                if (file.result == COMPONENT_RESULT_MISSING)
                    item.result = COMPONENT_RESULT_MISSING;
                else if (file.result == COMPONENT_RESULT_DIFFERENT && item.result != COMPONENT_RESULT_MISSING)
                    item.result = COMPONENT_RESULT_DIFFERENT;
            }
            // A registry entry that is missing or unequal also counts the item as missing.
            if (FAILED(CheckCustomCSPRegistryInfo(pScan->Registry)))
                item.result = COMPONENT_RESULT_MISSING;
        }
        if (item.result == COMPONENT_RESULT_MISSING)
            pstComponent->result = COMPONENT_RESULT_MISSING;
        else if (item.result == COMPONENT_RESULT_DIFFERENT && pstComponent->result != COMPONENT_RESULT_MISSING)
            pstComponent->result = COMPONENT_RESULT_DIFFERENT;
        // The startup tool is handled only for items with their files present. Its failure is
        // logged and does not change any result.
        if (item.result == COMPONENT_RESULT_VALID || item.result == COMPONENT_RESULT_DIFFERENT) {
            const HRESULT hr = CheckKeyDriverStartupItem(&item);
            if (FAILED(hr))
                LOG_STEP_FAILURE("CheckKeyDriverStartupItem", "FAILED(hResult)", hr);
        }
    }
    return S_OK;
}

// ---- The item over the inserted keys ---------------------------------------------

HRESULT CheckKeyDriver(ComponentNode* pstComponent, DWORD* pdwMask)
{
    TraceHelper trace("CheckKeyDriver");
    STEP_IF("Check parameter", pstComponent == NULL || pdwMask == NULL, E_INVALIDARG);
    *pdwMask = 0;
    const HRESULT hr = GetInsertUSBKeyCombineMark(pdwMask);
    if (FAILED(hr))
        LOG_STEP_FAILURE("GetInsertUSBKeyCombineMark", "FAILED(hResult)", hr);
    std::vector<DWORD> types;
    for (const KeyDriverConfigNode& node : GetProcessKeyDriverConfigList())
        types.push_back(node.Type);
    // The caller keeps *pdwMask and passes it to RepairKeyDriver.
    return CheckKeyDriverWithMask(pstComponent, *pdwMask, types);
}

// ---- Repair ---------------------------------------------------------------------

namespace {

// The file's place on this Windows, and whether it is a 64-bit file there.
HRESULT DriverDestination(const FileNode* pstFile, std::wstring& path, bool* pbNative64)
{
    TraceHelper trace("DriverDestination");
    std::wstring name;
    STEP_HR("GetExecFileName", GetExecFileName(pstFile, name));
    *pbNative64 = IsWindows64Bit() && !IsX86PlatformFile(pstFile);
    STEP_HR("GetUpdateFilePath", GetUpdateFilePath(name.c_str(), pstFile->TargetPath, FALSE, path));
    return S_OK;
}

}  // namespace

HRESULT DownloadKeyDriverFile(LPCWSTR lpwBaseUrl, LPCWSTR lpwDirectory, FileNode* pstFile,
                              DownloadProgressContext* pContext)
{
    TraceHelper trace("DownloadKeyDriverFile");
    STEP_IF("Check parameter", lpwBaseUrl == NULL || lpwDirectory == NULL || pstFile == NULL, E_INVALIDARG);
    // Files that are not verified, or are already valid, need no download.
    if (pstFile->Verify != 1 || pstFile->result == COMPONENT_RESULT_VALID)
        return S_OK;
    STEP_IF("Check FileName", !IsPlainFileName(pstFile->FileName), E_INVALIDARG);
    std::wstring url;
    STEP_HR("GetComponentFileUrl", GetComponentFileUrl(lpwBaseUrl, *pstFile, pstFile->FileName, url));
    // The download goes to a file of the same name in lpwDirectory.
    const std::wstring local = std::wstring(lpwDirectory) + L"\\" + pstFile->FileName;
    STEP_HR("CreateDirectories", CreateDirectories(local.c_str(), TRUE));
    // The entry's Size bounds the body, so a longer download fails rather than filling the disk.
    STEP_HR("DownloadFileWithUIUpdate", DownloadFileWithUIUpdate(url.c_str(), local.c_str(), pContext, 0,
                                                                 static_cast<DWORD>(pstFile->Size)));
    LONG lState = COMPONENT_RESULT_MISSING;
    const HRESULT hr = CheckCommonTypeFileInstallStatus(local.c_str(), static_cast<DWORD>(pstFile->Size),
                                                        pstFile->SHA1, &lState);
    // A download that does not match the expected size and SHA1 is deleted and the step fails.
    if (FAILED(hr) || lState != COMPONENT_RESULT_VALID) {
        DeleteFileW(local.c_str());
        STEP_IF("Check downloaded file", true, VARDEN_E_DOWNLOAD_MISMATCH);
    }
    return S_OK;
}

HRESULT UpdateKeyDriverFile(LPCWSTR lpwDirectory, FileNode* pstFile)
{
    TraceHelper trace("UpdateKeyDriverFile");
    STEP_IF("Check parameter", lpwDirectory == NULL || pstFile == NULL, E_INVALIDARG);
    if (pstFile->Verify != 1 || pstFile->result == COMPONENT_RESULT_VALID)
        return S_OK;
    STEP_IF("Check FileName", !IsPlainFileName(pstFile->FileName), E_INVALIDARG);
    // The source is the file that DownloadKeyDriverFile left in the same directory.
    const std::wstring source = std::wstring(lpwDirectory) + L"\\" + pstFile->FileName;
    STEP_IF("Check source", GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES,
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    std::wstring destination;
    bool bNative64 = false;
    STEP_HR("DriverDestination", DriverDestination(pstFile, destination, &bNative64));
    // Lives until return, so folder creation, copy and replace all see the native folder for
    // 64-bit files.
    Wow64RedirectionOff redirection(bNative64 ? TRUE : FALSE);
    STEP_HR("CreateDirectories", CreateDirectories(destination.c_str(), TRUE));
    std::wstring beside;
    // The staging copy is made beside the destination, so the final swap stays within one folder.
    STEP_HR("MakeUniqueSiblingPath", MakeUniqueSiblingPath(destination.c_str(), L".tmp", beside));
    // With TRUE, an existing file at the staging name is never overwritten.
    STEP_BOOL("CopyFileW", CopyFileW(source.c_str(), beside.c_str(), TRUE));
    // Swaps the new file in. A destination in use is moved aside first.
    STEP_HR("ReplaceWithStagedFile", ReplaceWithStagedFile(beside.c_str(), destination.c_str()));
    LogValue(trace.Name(), "Path", destination.c_str());
    return S_OK;
}

HRESULT RepairCustomKeyDriverFile(FileNode* pstFile, DownloadProgressContext* pContext)
{
    TraceHelper trace("RepairCustomKeyDriverFile");
    STEP_IF("Check parameter", pstFile == NULL, E_INVALIDARG);
    wchar_t wszTemp[MAX_PATH] = {};
    STEP_HR("GetTempDirPath", GetTempDirPath(wszTemp, MAX_PATH));
    STEP_HR("DownloadKeyDriverFile", DownloadKeyDriverFile(GetDownloadServerUrl(), wszTemp, pstFile, pContext));
    STEP_HR("UpdateKeyDriverFile", UpdateKeyDriverFile(wszTemp, pstFile));
    // Reached only when both steps succeeded. It removes the downloaded copy from the temp folder.
    DeleteFileW((std::wstring(wszTemp) + L"\\" + pstFile->FileName).c_str());
    return S_OK;
}

HRESULT RepairKeyDriver(ComponentNode* pstComponent, DWORD* pdwMask, DownloadProgressContext* pContext)
{
    TraceHelper trace("RepairKeyDriver");
    STEP_IF("Check parameter", pstComponent == NULL || pdwMask == NULL, E_INVALIDARG);
    if (pstComponent->result == COMPONENT_RESULT_VALID)
        return S_OK;
    // Without an inserted key, the repair cannot start, and the component is marked repair failed.
    if (*pdwMask == 0) {
        pstComponent->result = COMPONENT_RESULT_REPAIR_FAILED;
        STEP_IF("Check inserted key", true, HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED));
    }
    // Starts as repaired so that only a failed item lowers it.
    pstComponent->result = COMPONENT_RESULT_REPAIRED;
    // Clears files moved aside by earlier runs, freeing their names for files moved aside in this
    // pass.
    DeleteUnusefulRenamedFiles();
    for (ItemNode& item : pstComponent->Items) {
        // Only items of the inserted key type that still need work are repaired.
        if (!KeyDriverItemMatches(item, *pdwMask) || item.result == COMPONENT_RESULT_VALID ||
            item.result == COMPONENT_RESULT_REPAIRED)
            continue;
        ActionNode* pRepair = FindAction(item, XML_ACTION_REPAIR);
        if (pRepair == nullptr)
            continue;
        item.result = COMPONENT_RESULT_REPAIRED;
        for (FileNode& file : pRepair->Files) {
            // Files found valid in the scan, through their copied result, are left alone.
            if (file.result == COMPONENT_RESULT_VALID)
                continue;
            // With Method 2, a file already repaired is not repaired again.
            if (pRepair->Method == 2 && file.result == COMPONENT_RESULT_REPAIRED)
                continue;
            // Shows the file's name on the page's status line before its repair starts.
            PostRepairStep(pContext, REPAIR_STEP_DRIVER_FILE, file.FileName);
            HRESULT hr = S_OK;
            if (pRepair->Method == 0 || pRepair->Method == 1) {
                std::wstring destination;
                bool bNative64 = false;
                hr = DriverDestination(&file, destination, &bNative64);
                if (SUCCEEDED(hr)) {
                    Wow64RedirectionOff redirection(bNative64 ? TRUE : FALSE);
                    // Method 0 and Method 1 write straight to the destination, using the two
                    // download helpers. The redirection stays off while they run.
                    hr = pRepair->Method == 0
                             ? DownloadFileNodeSpecifiedFile(GetDownloadServerUrl(), destination.c_str(), &file, pContext)
                             : DownloadAndInstallSoftwareFile(GetDownloadServerUrl(), destination.c_str(), &file,
                                                              pContext);
                }
            } else if (pRepair->Method == 2) {
                hr = RepairCustomKeyDriverFile(&file, pContext);
            }
            if (FAILED(hr))
                LOG_STEP_FAILURE("Repair file", "FAILED(hResult)", hr);
            // Each file records its own outcome, and any failure marks the whole item as failed.
            file.result = SUCCEEDED(hr) ? COMPONENT_RESULT_REPAIRED : COMPONENT_RESULT_REPAIR_FAILED;
            if (file.result == COMPONENT_RESULT_REPAIR_FAILED)
                item.result = COMPONENT_RESULT_REPAIR_FAILED;
        }
        if (pRepair->Method == 2) {
            // Method 2 items also have their registry entries rewritten after the files. A failure
            // there fails the item.
            const HRESULT hr = RepairCustomCSPRegistryInfo(pRepair->Registry);
            if (FAILED(hr)) {
                LOG_STEP_FAILURE("RepairCustomCSPRegistryInfo", "FAILED(hResult)", hr);
                item.result = COMPONENT_RESULT_REPAIR_FAILED;
            }
        }
        // One failed item fails the component. S_OK is still returned, and the results carry the
        // outcome.
        if (item.result == COMPONENT_RESULT_REPAIR_FAILED)
            pstComponent->result = COMPONENT_RESULT_REPAIR_FAILED;
    }
    return S_OK;
}
