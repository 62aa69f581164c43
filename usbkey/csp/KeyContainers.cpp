/*
 * Maps container names to folders in the key store and does the file work for them. A ContainerRef
 * comes from FindContainer, CreateContainer or ListContainers and carries the key serial, the
 * container name and the folder path, which the other functions act on. Keys come from
 * store::ListKeys and store::ReadKey, and a container is usable only while its folder exists and
 * its key's record says Inserted. File contents go through ReadFileBytes and WriteFileReplace,
 * which bound reads and write whole files.
 */
#include "usbkey/csp/KeyContainers.h"

#include "usbkey/csp/StoreAccess.h"

#include <objbase.h>
#include <winscard.h>
#include <algorithm>

namespace softkeycsp {
namespace {

// Maps each byte to the code point of the same value, 0 to 255, so ASCII names round-trip through
// Narrow unchanged.
std::wstring Widen(const std::string& text)
{
    std::wstring out;
    for (unsigned char c : text) {
        out.push_back(static_cast<wchar_t>(c));
    }
    return out;
}

// Keeps only the low byte of each character; a character above 255 comes out as a different byte.
std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        out.push_back(static_cast<char>(c));
    }
    return out;
}

bool IsDirectory(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring ContainersFolder(const std::wstring& serial)
{
    return store::KeyFolder(serial) + L"\\Containers";
}

// A key whose record cannot be read counts as not inserted.
bool IsInserted(const std::wstring& serial)
{
    store::KeyState record;
    return store::ReadKey(serial, record) == ERROR_SUCCESS && record.Inserted;
}

// Returns subfolder names without . and .., sorted by character value; a missing or unreadable
// folder gives an empty list.
std::vector<std::wstring> SubFolders(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && wcscmp(data.cFileName, L".") != 0 &&
            wcscmp(data.cFileName, L"..") != 0) {
            names.push_back(data.cFileName);
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    std::sort(names.begin(), names.end());
    return names;
}

ContainerRef MakeRef(const std::wstring& serial, const std::wstring& name)
{
    return ContainerRef{serial, name, ContainersFolder(serial) + L"\\" + name};
}

}  // namespace

// Both outputs are cleared first, so on false the caller sees both empty. Example: "\\.\ABC\{N}"
// gives serial ABC and name {N}; a plain "{N}" leaves serial empty, which FindContainer and
// CreateContainer read as any key.
bool ParseContainerName(const std::string& text, std::wstring& serial, std::wstring& name)
{
    serial.clear();
    name.clear();
    std::wstring rest = Widen(text);
    // A qualified prefix with no backslash after the serial is rejected rather than read as a
    // plain name.
    if (rest.compare(0, 4, L"\\\\.\\") == 0) {
        rest.erase(0, 4);
        const size_t slash = rest.find(L'\\');
        if (slash == std::wstring::npos) {
            return false;
        }
        serial = rest.substr(0, slash);
        rest.erase(0, slash + 1);
        if (!store::IsValidSerial(serial)) {
            return false;
        }
    }
    if (!store::IsValidContainerName(rest)) {
        return false;
    }
    name = rest;
    return true;
}

std::string QualifiedName(const ContainerRef& ref)
{
    return "\\\\.\\" + Narrow(ref.Serial) + "\\" + Narrow(ref.Name);
}

// An empty serial searches every key the store lists.
DWORD FindContainer(const std::wstring& serial, const std::wstring& name, ContainerRef& ref)
{
    std::vector<std::wstring> serials;
    if (!serial.empty()) {
        serials.push_back(serial);
    } else {
        std::vector<store::KeyState> keys;
        store::ListKeys(keys);
        for (const store::KeyState& key : keys) {
            serials.push_back(key.Serial);
        }
    }
    // Stays NTE_BAD_KEYSET until a folder turns up on a key that is out, then becomes
    // SCARD_W_REMOVED_CARD; the loop goes on, so an inserted key holding the same name later in
    // the list still wins.
    DWORD result = static_cast<DWORD>(NTE_BAD_KEYSET);
    for (const std::wstring& candidate : serials) {
        const ContainerRef found = MakeRef(candidate, name);
        if (!IsDirectory(found.Folder)) {
            continue;
        }
        if (IsInserted(candidate)) {
            ref = found;
            return ERROR_SUCCESS;
        }
        result = static_cast<DWORD>(SCARD_W_REMOVED_CARD);
    }
    return result;
}

DWORD CreateContainer(const std::wstring& serial, const std::wstring& name, ContainerRef& ref)
{
    std::vector<store::KeyState> keys;
    store::ListKeys(keys);
    std::vector<std::wstring> inserted;
    for (const store::KeyState& key : keys) {
        // The name is checked on every listed key, inserted or not, so a name held by a removed
        // key also gives NTE_EXISTS.
        if (IsDirectory(MakeRef(key.Serial, name).Folder)) {
            return static_cast<DWORD>(NTE_EXISTS);
        }
        // A named serial matches case-insensitively, and the store's spelling from key.Serial is
        // the one kept.
        if (key.Inserted && (serial.empty() || _wcsicmp(serial.c_str(), key.Serial.c_str()) == 0)) {
            inserted.push_back(key.Serial);
        }
    }
    if (inserted.empty()) {
        return static_cast<DWORD>(SCARD_E_NO_SMARTCARD);
    }
    // Example: two keys inserted and an empty serial leaves the target ambiguous, so nothing is
    // created.
    if (inserted.size() > 1) {
        return static_cast<DWORD>(SCARD_E_DUPLICATE_READER);
    }
    const ContainerRef made = MakeRef(inserted.front(), name);
    const std::wstring parent = ContainersFolder(made.Serial);
    // The Containers folder is made on first use; one that already exists is fine.
    if (!CreateDirectoryW(parent.c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) {
        return GetLastError();
    }
    if (!CreateDirectoryW(made.Folder.c_str(), NULL)) {
        // A folder that appeared since the check above is reported as NTE_EXISTS, like a taken
        // name.
        return GetLastError() == ERROR_ALREADY_EXISTS ? static_cast<DWORD>(NTE_EXISTS) : GetLastError();
    }
    ref = made;
    return ERROR_SUCCESS;
}

// Removes only files directly in the folder, clearing read-only first so DeleteFileW can take
// them; their failures are not reported, and RemoveDirectoryW fails with its own error if anything
// is left.
DWORD DeleteContainer(const ContainerRef& ref)
{
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((ref.Folder + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                const std::wstring file = ref.Folder + L"\\" + data.cFileName;
                SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(file.c_str());
            }
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    return RemoveDirectoryW(ref.Folder.c_str()) ? ERROR_SUCCESS : GetLastError();
}

DWORD CheckReachable(const ContainerRef& ref)
{
    // The key is checked before the folder, so a removed key reports SCARD_W_REMOVED_CARD whatever
    // the state of its folder.
    if (!IsInserted(ref.Serial)) {
        return static_cast<DWORD>(SCARD_W_REMOVED_CARD);
    }
    return IsDirectory(ref.Folder) ? ERROR_SUCCESS : static_cast<DWORD>(NTE_BAD_KEYSET);
}

std::vector<ContainerRef> ListContainers()
{
    std::vector<ContainerRef> refs;
    std::vector<store::KeyState> keys;
    store::ListKeys(keys);
    for (const store::KeyState& key : keys) {
        if (!key.Inserted) {
            continue;
        }
        for (const std::wstring& name : SubFolders(ContainersFolder(key.Serial))) {
            std::wstring serial, parsed;
            // Folders whose names fail ParseContainerName are left out; the parsed parts are
            // unused, and the ref takes the folder's own name.
            if (ParseContainerName(Narrow(name), serial, parsed)) {
                refs.push_back(MakeRef(key.Serial, name));
            }
        }
    }
    return refs;
}

std::wstring NewContainerName()
{
    GUID guid = {};
    CoCreateGuid(&guid);
    wchar_t text[64] = {};
    // StringFromGUID2 writes 38 characters plus the terminator, well inside the 64-character
    // buffer.
    StringFromGUID2(guid, text, 64);
    return text;
}

// Reads the whole file; more than 1 MiB fails with ERROR_FILE_TOO_LARGE, and an empty file
// succeeds with no bytes.
DWORD ReadFileBytes(const std::wstring& path, std::vector<BYTE>& bytes)
{
    bytes.clear();
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    LARGE_INTEGER size = {};
    DWORD result = ERROR_SUCCESS;
    if (!GetFileSizeEx(hFile, &size)) {
        result = GetLastError();
    } else if (size.QuadPart > 1024 * 1024) {
        result = ERROR_FILE_TOO_LARGE;
    } else {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD cbRead = 0;
        // A short read counts as failure; when ReadFile set no error code, ERROR_READ_FAULT is
        // returned instead.
        if (!bytes.empty() && (!ReadFile(hFile, bytes.data(), static_cast<DWORD>(bytes.size()), &cbRead, NULL) ||
                               cbRead != bytes.size())) {
            result = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_READ_FAULT;
        }
    }
    CloseHandle(hFile);
    if (result != ERROR_SUCCESS) {
        // Partial contents may be key material, so they are wiped before the buffer is dropped.
        SecureZeroMemory(bytes.data(), bytes.size());
        bytes.clear();
    }
    return result;
}

// Writes to path plus .new, flushes, then renames over path with write-through, so a reader finds
// the old file or the whole new one rather than a half-written file.
DWORD WriteFileReplace(const std::wstring& path, const BYTE* pbData, DWORD cbData)
{
    const std::wstring temporary = path + L".new";
    // No sharing and CREATE_ALWAYS: a .new left by an earlier failure is truncated and reused.
    HANDLE hFile = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD cbWritten = 0;
    DWORD result = ERROR_SUCCESS;
    if (!WriteFile(hFile, pbData, cbData, &cbWritten, NULL) || cbWritten != cbData || !FlushFileBuffers(hFile)) {
        result = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_WRITE_FAULT;
    }
    CloseHandle(hFile);
    if (result == ERROR_SUCCESS &&
        !MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        result = GetLastError();
    }
    if (result != ERROR_SUCCESS) {
        // On any failure the temporary file is removed and the rename to path has not been done.
        DeleteFileW(temporary.c_str());
    }
    return result;
}

}  // namespace softkeycsp
