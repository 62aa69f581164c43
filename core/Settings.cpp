#include "Settings.h"

#include "ConfigCipher.h"
#include "Misc.h"
#include "StagedFile.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include <atomic>
#include <cwchar>
#include <string>

const wchar_t kCustomConfigFileName[] = L"CustomConfig.dat";
const wchar_t kCustomConfigLockName[] = L"Local\\VardenAssistant.CustomConfig.Save";

namespace {

// The fixed plain-file name of earlier versions; a copy left behind by a
// crash is removed on the next save.
constexpr wchar_t kLegacyPlainFileName[] = L"CustomConfig.ini";

constexpr wchar_t kSectionBasic[] = L"Basic";
constexpr wchar_t kSectionTime[] = L"Time";

constexpr DWORD kReadChars = 512;
constexpr DWORD kThemeCount = 4;
constexpr DWORD kLockWaitMilliseconds = 30000;

std::atomic<DWORD> g_dwLanguageIndex{LANGUAGE_SIMPLIFIED_CHINESE};
std::atomic<DWORD> g_dwThemeIndex{0};

// Serialises the settings file. The user-interface thread and the
// notification thread both save, and vardenctl may save or read while the
// program runs. One named mutex covers all of them: a mutex is owned by a
// thread, so the threads of one process exclude each other on it just as
// separate processes do, and no second, process-wide lock is needed. Readers
// take it too, because a reader holding "CustomConfig.dat" open would make a
// concurrent save fail to replace it.
class SettingsFileLock {
public:
    SettingsFileLock() = default;
    ~SettingsFileLock()
    {
        if (m_bOwned) {
            ReleaseMutex(m_mutex.get());
        }
    }
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

    HRESULT Acquire(const TraceHelper& trace)
    {
        m_mutex.reset(CreateMutexW(NULL, FALSE, kCustomConfigLockName));
        STEP_IF("CreateMutex", !m_mutex, LastErrorResult());
        const DWORD dwWait = WaitForSingleObject(m_mutex.get(), kLockWaitMilliseconds);
        STEP_IF("WaitForSingleObject", dwWait == WAIT_FAILED, LastErrorResult());
        STEP_IF("WaitForSingleObject", dwWait == WAIT_TIMEOUT, HRESULT_FROM_WIN32(WAIT_TIMEOUT));
        // WAIT_ABANDONED: the holder died. The file is only ever replaced
        // whole, so it is still one complete save; go on.
        m_bOwned = true;
        return S_OK;
    }
    bool Owned() const { return m_bOwned; }

private:
    UniqueHandle m_mutex;
    bool m_bOwned = false;
};

// Whether the name is one of the temporaries that a save or a read makes
// beside "CustomConfig.dat": "<name>.{GUID}.ini" (the plain text),
// "<name>.{GUID}.ini.{GUID}.tmp" (the plain text being written) and
// "<name>.{GUID}.tmp" (the cipher text being written).
bool IsSettingsTemporary(const std::wstring& name)
{
    const std::wstring base = kCustomConfigFileName;
    if (IsUniqueSiblingName(name, base, L".ini") || IsUniqueSiblingName(name, base, L".tmp")) {
        return true;
    }
    const size_t cchTail = std::wstring(L".{00000000-0000-0000-0000-000000000000}.tmp").size();
    return name.size() > cchTail && IsUniqueSiblingName(name, name.substr(0, name.size() - cchTail), L".tmp") &&
           IsUniqueSiblingName(name.substr(0, name.size() - cchTail), base, L".ini");
}

// Removes the temporaries that a process ended in the middle of a save or a
// read left behind; one of them may hold the settings in plain text. Only
// called with the lock held, so no other call is using one.
void RemoveSettingsTemporaries(const TraceHelper& trace, LPCWSTR lpwCipherPath)
{
    std::wstring folder = lpwCipherPath;
    folder.erase(folder.find_last_of(L'\\') + 1);
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((std::wstring(lpwCipherPath) + L".{*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && IsSettingsTemporary(data.cFileName)) {
            const std::wstring path = folder + data.cFileName;
            const HRESULT hr = DeleteSpecialFile(path.c_str());
            LogValue(trace.Name(), SUCCEEDED(hr) ? "Removed left-over" : "Cannot remove left-over", path.c_str());
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
}

void SetDefaults(UserSettings& settings, DWORD& dwLanguage)
{
    settings = UserSettings{};
    settings.AutoScan = FALSE;
    settings.AutoDefense = TRUE;
    settings.CloseToHide = TRUE;
    settings.Theme = 0;
    settings.UpdateInterval = 0;
    dwLanguage = LANGUAGE_SIMPLIFIED_CHINESE;
}

// Asks the system to write out and forget what it cached of an
// initialisation file (the documented flush: every argument but the file
// null), so that nothing of a temporary plain file stays behind in memory.
void FlushProfileCache(LPCWSTR lpwPath)
{
    WritePrivateProfileStringW(NULL, NULL, NULL, lpwPath);
}

std::wstring ReadKey(LPCWSTR lpwSection, LPCWSTR lpwKey, LPCWSTR lpwPath)
{
    wchar_t wszValue[kReadChars] = {};
    GetPrivateProfileStringW(lpwSection, lpwKey, L"", wszValue, kReadChars, lpwPath);
    return wszValue;
}

// Decimal text as an integer; empty or non-numeric text gives 0.
DWORD ReadInteger(LPCWSTR lpwSection, LPCWSTR lpwKey, LPCWSTR lpwPath)
{
    const std::wstring value = ReadKey(lpwSection, lpwKey, lpwPath);
    return static_cast<DWORD>(wcstol(value.c_str(), NULL, 10));
}

// "1" is on; anything else is off, and so is an absent or empty key unless
// bEmptyIsOn.
DWORD ReadFlag(LPCWSTR lpwSection, LPCWSTR lpwKey, LPCWSTR lpwPath, bool bEmptyIsOn)
{
    const std::wstring value = ReadKey(lpwSection, lpwKey, lpwPath);
    if (value.empty()) {
        return bEmptyIsOn ? TRUE : FALSE;
    }
    return value == L"1" ? TRUE : FALSE;
}

// A time text that does not fit its field is not a time; it reads as empty.
void ReadTimeText(const TraceHelper& trace, LPCWSTR lpwKey, LPCWSTR lpwPath, wchar_t (&field)[USER_SETTINGS_TIME_CHARS])
{
    const std::wstring value = ReadKey(kSectionTime, lpwKey, lpwPath);
    field[0] = L'\0';
    if (value.size() >= USER_SETTINGS_TIME_CHARS) {
        LOG_STEP_FAILURE("Read time text", "cchValue >= USER_SETTINGS_TIME_CHARS", HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        return;
    }
    wcsncpy(field, value.c_str(), USER_SETTINGS_TIME_CHARS - 1);
    field[USER_SETTINGS_TIME_CHARS - 1] = L'\0';
}

// Deciphers the settings file into a temporary plain file and reads every key
// in the order Theme, UpdateInterval, AutoScan, AutoDefense, CloseToHide,
// Language, LastScanTime, LastUpdateTime. The outputs are touched only on
// success.
HRESULT ReadSettingsFile(const TraceHelper& trace, UserSettings& settings, DWORD& dwLanguage)
{
    SettingsFileLock lock;
    if (FAILED(lock.Acquire(trace))) {
        // Reading never damages the file; go on without the lock.
        LOG_STEP_FAILURE("Lock settings", "going on without the lock", S_FALSE);
    }

    wchar_t wszCipherPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(kCustomConfigFileName, wszCipherPath, FALSE));
    if (lock.Owned()) {
        RemoveSettingsTemporaries(trace, wszCipherPath);
    }
    if (GetFileAttributesW(wszCipherPath) == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwError = GetLastError();
        if (dwError == ERROR_FILE_NOT_FOUND || dwError == ERROR_PATH_NOT_FOUND) {
            // Nothing saved yet: the defaults are the settings.
            LogStepSuccess(trace.Name(), "No settings file yet");
            return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
        }
    }
    TemporaryPlainFile plain;
    STEP_HR("MakeUniqueSiblingPath", plain.Create(wszCipherPath, L".ini"));
    STEP_HR("DecryptConfigFile", DecryptConfigFile(wszCipherPath, plain.Path()));

    UserSettings loaded = {};
    DWORD dwLoadedLanguage = LANGUAGE_SIMPLIFIED_CHINESE;
    SetDefaults(loaded, dwLoadedLanguage);

    const LPCWSTR lpwPath = plain.Path();
    loaded.Theme = ReadInteger(kSectionBasic, L"Theme", lpwPath);
    if (loaded.Theme >= kThemeCount) {
        loaded.Theme = 0;
    }
    loaded.UpdateInterval = ReadInteger(kSectionBasic, L"UpdateInterval", lpwPath);
    loaded.AutoScan = ReadFlag(kSectionBasic, L"AutoScan", lpwPath, false);
    loaded.AutoDefense = ReadFlag(kSectionBasic, L"AutoDefense", lpwPath, true);
    loaded.CloseToHide = ReadFlag(kSectionBasic, L"CloseToHide", lpwPath, true);
    dwLoadedLanguage = ReadInteger(kSectionBasic, L"Language", lpwPath);
    if (dwLoadedLanguage > LANGUAGE_ENGLISH) {
        dwLoadedLanguage = LANGUAGE_SIMPLIFIED_CHINESE;
    }
    ReadTimeText(trace, L"LastScanTime", lpwPath, loaded.LastScanTime);
    ReadTimeText(trace, L"LastUpdateTime", lpwPath, loaded.LastUpdateTime);
    FlushProfileCache(lpwPath);

    settings = loaded;
    dwLanguage = dwLoadedLanguage;
    return S_OK;
}

std::wstring DecimalText(DWORD dwValue)
{
    // As "%d" writes it: the value as a signed 32-bit number.
    return std::to_wstring(static_cast<int>(dwValue));
}

std::wstring FieldText(const wchar_t (&field)[USER_SETTINGS_TIME_CHARS])
{
    return std::wstring(field, wcsnlen(field, USER_SETTINGS_TIME_CHARS));
}

}  // namespace

DWORD GetLanguageIndex()
{
    return g_dwLanguageIndex.load();
}

void SetLanguageIndex(DWORD dwLanguage)
{
    g_dwLanguageIndex.store(dwLanguage <= LANGUAGE_ENGLISH ? dwLanguage : LANGUAGE_SIMPLIFIED_CHINESE);
}

DWORD GetThemeIndex()
{
    return g_dwThemeIndex.load();
}

void SetThemeIndex(DWORD dwTheme)
{
    g_dwThemeIndex.store(dwTheme);
}

void LoadConfiguration(UserSettings* pstSettings)
{
    LoadConfiguration(pstSettings, NULL);
}

void LoadConfiguration(UserSettings* pstSettings, HRESULT* phrFile)
{
    TraceHelper trace("LoadConfiguration");
    if (pstSettings == NULL) {
        LOG_STEP_FAILURE("Check Parameter", "pstSettings == NULL", E_INVALIDARG);
        if (phrFile != NULL) {
            *phrFile = E_INVALIDARG;
        }
        return;
    }

    UserSettings settings = {};
    DWORD dwLanguage = LANGUAGE_SIMPLIFIED_CHINESE;
    SetDefaults(settings, dwLanguage);
    // A failure has been traced where it happened; the defaults stand.
    const HRESULT hrFile = ReadSettingsFile(trace, settings, dwLanguage);
    if (phrFile != NULL) {
        *phrFile = hrFile;
    }

    *pstSettings = settings;
    SetLanguageIndex(dwLanguage);
    SetThemeIndex(settings.Theme);
}

HRESULT WriteCustomConfig(const UserSettings* pstSettings)
{
    TraceHelper trace("WriteCustomConfig");
    STEP_IF("Check Parameter", pstSettings == NULL, E_INVALIDARG);

    SettingsFileLock lock;
    const HRESULT hrLock = lock.Acquire(trace);
    if (FAILED(hrLock)) {
        return hrLock;
    }

    wchar_t wszCipherPath[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(kCustomConfigFileName, wszCipherPath, FALSE));
    wchar_t wszLegacyPath[MAX_PATH] = {};
    if (SUCCEEDED(CombineFilePath(kLegacyPlainFileName, wszLegacyPath, FALSE))) {
        DeleteSpecialFile(wszLegacyPath);
    }
    RemoveSettingsTemporaries(trace, wszCipherPath);

    TemporaryPlainFile plain;
    STEP_HR("MakeUniqueSiblingPath", plain.Create(wszCipherPath, L".ini"));

    // The initialisation-file writer creates the file with the sections in
    // the order they are first written.
    const struct {
        LPCWSTR lpwSection;
        LPCWSTR lpwKey;
        std::wstring value;
    } entries[] = {
        {kSectionBasic, L"AutoDefense", DecimalText(pstSettings->AutoDefense)},
        {kSectionBasic, L"AutoScan", DecimalText(pstSettings->AutoScan)},
        {kSectionBasic, L"CloseToHide", DecimalText(pstSettings->CloseToHide)},
        {kSectionBasic, L"Theme", DecimalText(pstSettings->Theme)},
        {kSectionBasic, L"UpdateInterval", DecimalText(pstSettings->UpdateInterval)},
        {kSectionBasic, L"Language", DecimalText(GetLanguageIndex())},
        {kSectionTime, L"LastScanTime", FieldText(pstSettings->LastScanTime)},
        {kSectionTime, L"LastUpdateTime", FieldText(pstSettings->LastUpdateTime)},
    };
    for (const auto& entry : entries) {
        STEP_BOOL("WritePrivateProfileString",
                  WritePrivateProfileStringW(entry.lpwSection, entry.lpwKey, entry.value.c_str(), plain.Path()));
    }
    FlushProfileCache(plain.Path());

    // Enciphered beside "CustomConfig.dat" and moved over it only when that
    // worked: a failed save keeps the previous file.
    STEP_HR("EncryptConfigFile", EncryptConfigFile(plain.Path(), wszCipherPath));
    return S_OK;
}
