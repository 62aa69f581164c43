// The soft USB key's state: which keys exist, of which type, whether they are
// inserted, their PIN retries, lock and initialisation, and the folders their
// containers live in. The vendor libraries, the key's provider and softkey.exe
// all read and write it through this one API.
//
// Layout below the root folder:
//   Keys\<SERIAL>\Key.ini               [Key] Type, Inserted, PinRetries, Locked, Initialized
//   Keys\<SERIAL>\Containers\<NAME>\    one folder per key container
//   Types\<TYPE>.ini                    [Library] switches of that type's vendor library
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace softkey {

inline constexpr DWORD kDefaultPinRetries = 6;
inline constexpr size_t kMaxSerialLength = 32;
inline constexpr size_t kMaxContainerLength = 64;
inline constexpr wchar_t kDefaultCSPName[] = L"Varden Soft Key CSP";
inline constexpr wchar_t kStoreEnvironment[] = L"VARDEN_SOFTKEY_STORE";

// The outcome of a store call: a failure carries a message that names the
// serial or the file and the reason.
struct Status {
    HRESULT hr = S_OK;
    std::wstring message;

    bool ok() const { return SUCCEEDED(hr); }
    explicit operator bool() const { return ok(); }
};

// NotFound is what ReadKey gives for a serial that has no key.
inline constexpr HRESULT kKeyNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
// A Key.ini or type file that cannot be understood.
inline constexpr HRESULT kDamaged = HRESULT_FROM_WIN32(ERROR_FILE_CORRUPT);

struct KeyRecord {
    std::wstring serial;  // as stored (its folder's name)
    DWORD type = 0;       // 1, 2, 4 or 8
    bool inserted = false;
    DWORD pinRetries = kDefaultPinRetries;
    bool locked = false;
    bool initialized = true;
};

// Switches a vendor library reads on every call (for tests).
struct TypeSwitches {
    std::wstring cspName = kDefaultCSPName;
    bool cspNameLength0 = false;     // the sizing call of GetCSPName reports 0
    bool keySNLength0 = false;       // ... of GetKeySN
    bool certCNLength0 = false;      // ... of GetCertCN
    LONG secondCallLengthDelta = 0;  // the filling call reports the true length plus this
    DWORD keyCountStatus = 0;        // non-zero: GetKeyCount returns it
    DWORD callDelayMs = 0;           // each export sleeps this long inside
};

// 1 to 32 characters of A-Z a-z 0-9 '-' '_'.
bool IsValidSerial(std::wstring_view serial);
bool IsValidSerial(std::string_view serial);
// Checks and widens a serial a vendor library was given as narrow text.
Status SerialFromNarrow(const char* serial, std::wstring* out);
// 1, 2, 4 or 8.
bool IsValidType(DWORD type);
// 1 to 64 characters of A-Z a-z 0-9 '-' '_' '{' '}' (GUID strings).
bool IsValidContainerName(std::wstring_view name);

// %VARDEN_SOFTKEY_STORE% when set, else <common application data>\Varden\SoftKey.
Status RootFolder(std::wstring* root);

// The folder of a key, whether it exists or not; an existing key's folder is
// found regardless of letter case.
Status KeyFolder(const std::wstring& serial, std::wstring* folder);
Status ContainerFolder(const std::wstring& serial, const std::wstring& container, std::wstring* folder);

// kKeyNotFound when no key has this serial (in any letter case).
Status ReadKey(const std::wstring& serial, KeyRecord* key);
// Creates the key when it does not exist. Key.ini is written beside and
// renamed over the old one.
Status WriteKey(const KeyRecord& key);

// All keys, sorted by serial (letter case ignored).
Status ListKeys(std::vector<KeyRecord>* keys);
// The inserted keys of one type, sorted by serial.
Status InsertedKeys(DWORD type, std::vector<KeyRecord>* keys);

// The container folders of a key, sorted; none when the key has no
// Containers folder yet.
Status ListContainers(const std::wstring& serial, std::vector<std::wstring>* containers);

// The switches of a type; a missing file gives the defaults.
Status ReadTypeSwitches(DWORD type, TypeSwitches* switches);
Status WriteTypeSwitches(DWORD type, const TypeSwitches& switches);

}  // namespace softkey
