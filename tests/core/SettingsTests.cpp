// The user's settings: every key's default and range rule, the save and its
// failure paths, the lock between savers and the temporary plain files.
#include "ConfigFixtures.h"

#include "core/Settings.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// "[Basic]\r\nTheme=2\r\n" enciphered by OpenSSL:
//   openssl enc -des-ede3-cbc -iv 0000000000000000 -K 540058006c0047005900570074006c005300320056003500
const char kThemeTwoCipherHex[] = "fba0f4a870a8287575664ffe212310ee6b8041d6e2654169";

// Name of the enciphered settings file in the program folder; every test expects it to be the only
// file left there after a clean load or save.
const wchar_t kSettingsFile[] = L"CustomConfig.dat";

using Folder = std::vector<std::wstring>;

// A record full of values that no rule produces, so that a field the loader
// forgot to set shows.
UserSettings JunkSettings()
{
    UserSettings settings;
    // Every byte becomes 0xEE, so each DWORD reads 0xEEEEEEEE and the wide strings have no
    // terminator; a loader that skips a field or its terminator fails the checks.
    memset(&settings, 0xEE, sizeof(settings));
    return settings;
}

// AutoDefense and CloseToHide default to 1 and the rest to 0 or empty. The process-wide language
// and theme indexes must also be reset to 0, not left as the caller set them.
void ExpectDefaults(const UserSettings& settings)
{
    EXPECT_EQ(0u, settings.AutoScan);
    EXPECT_EQ(1u, settings.AutoDefense);
    EXPECT_EQ(1u, settings.CloseToHide);
    EXPECT_EQ(0u, settings.Theme);
    EXPECT_EQ(0u, settings.UpdateInterval);
    EXPECT_STREQ(L"", settings.LastScanTime);
    EXPECT_STREQ(L"", settings.LastUpdateTime);
    EXPECT_EQ(0u, GetLanguageIndex());
    EXPECT_EQ(0u, GetThemeIndex());
}

bool SameSettings(const UserSettings& a, const UserSettings& b)
{
    // Compares field by field rather than the whole record's bytes, because junk from JunkSettings
    // stays after each string's terminator.
    return a.AutoScan == b.AutoScan && a.AutoDefense == b.AutoDefense && a.CloseToHide == b.CloseToHide &&
           a.Theme == b.Theme && a.UpdateInterval == b.UpdateInterval &&
           wcscmp(a.LastScanTime, b.LastScanTime) == 0 && wcscmp(a.LastUpdateTime, b.LastUpdateTime) == 0;
}

// One key in its section; a null value leaves the key out.
std::string SettingsText(const char* lpSection, const char* lpKey, const char* lpValue)
{
    std::string text = std::string("[") + lpSection + "]\r\n";
    // SettingsText("Basic", "Theme", "2") gives "[Basic]\r\nTheme=2\r\n". A null value gives
    // "[Basic]\r\nUnrelated=1\r\n", so the section still exists but the key does not.
    text += lpValue ? std::string(lpKey) + "=" + lpValue : std::string("Unrelated=1");
    return text + "\r\n";
}

DWORD NumberRead(const UserSettings& settings, const std::string& key)
{
    // Language is checked through the process-wide index; the other keys are checked in the
    // record.
    if (key == "Theme") return settings.Theme;
    if (key == "UpdateInterval") return settings.UpdateInterval;
    if (key == "AutoScan") return settings.AutoScan;
    if (key == "AutoDefense") return settings.AutoDefense;
    if (key == "CloseToHide") return settings.CloseToHide;
    if (key == "Language") return GetLanguageIndex();
    // Guards against a typo in the case table, which would otherwise compare against 0 and might
    // pass.
    ADD_FAILURE() << "unknown key " << key;
    return 0;
}

struct NumberCase {
    const char* key;
    const char* value;  // null: absent
    DWORD want;
};

// Theme keeps only 2 and 3 here; 4, 7, -1, empty or text fall back to 0. UpdateInterval takes 1, 2
// and 7 as given. A flag keeps only "0" or "1"; "2", "yes" or "on" read 0, while an empty or
// absent AutoDefense or CloseToHide stays at its default 1. Language keeps 0 to 2.
const NumberCase kNumberCases[] = {
    {"Theme", "2", 2}, {"Theme", "3", 3}, {"Theme", "4", 0}, {"Theme", "7", 0}, {"Theme", "-1", 0},
    {"Theme", "", 0}, {"Theme", "x", 0}, {"Theme", nullptr, 0},
    {"UpdateInterval", "1", 1}, {"UpdateInterval", "2", 2}, {"UpdateInterval", "7", 7},
    {"UpdateInterval", "", 0}, {"UpdateInterval", "x", 0}, {"UpdateInterval", nullptr, 0},
    {"AutoScan", "1", 1}, {"AutoScan", "0", 0}, {"AutoScan", "2", 0}, {"AutoScan", "yes", 0},
    {"AutoScan", "", 0}, {"AutoScan", nullptr, 0},
    {"AutoDefense", "1", 1}, {"AutoDefense", "0", 0}, {"AutoDefense", "2", 0}, {"AutoDefense", "on", 0},
    {"AutoDefense", "", 1}, {"AutoDefense", nullptr, 1},
    {"CloseToHide", "1", 1}, {"CloseToHide", "0", 0}, {"CloseToHide", "2", 0}, {"CloseToHide", "on", 0},
    {"CloseToHide", "", 1}, {"CloseToHide", nullptr, 1},
    {"Language", "0", 0}, {"Language", "1", 1}, {"Language", "2", 2}, {"Language", "3", 0},
    {"Language", "5", 0}, {"Language", "-1", 0}, {"Language", "", 0}, {"Language", "x", 0},
    {"Language", nullptr, 0},
};

struct TimeCase {
    const char* key;
    const char* value;  // null: absent
    const wchar_t* want;
};

const TimeCase kTimeCases[] = {
    {"LastScanTime", "20240131235959", L"20240131235959"},
    {"LastScanTime", "", L""},
    {"LastScanTime", nullptr, L""},
    {"LastUpdateTime", "20251201080000", L"20251201080000"},
    {"LastUpdateTime", nullptr, L""},
    // The field holds 31 characters; a longer text is no time and reads empty.
    {"LastUpdateTime", "2025120108000020251201080000123", L"2025120108000020251201080000123"},
    {"LastUpdateTime", "20251201080000202512010800001234", L""},
};

}  // namespace

TEST(LoadConfiguration, EveryNumberAndFlagFollowsItsRule)
{
    TempProgramDir dir;
    for (const NumberCase& c : kNumberCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(absent)"));
        // Each case overwrites the same file, so one folder serves the whole table.
        WriteEnciphered(dir, kSettingsFile, SettingsText("Basic", c.key, c.value));
        // Sets the index to a value other than the wanted one: 2 when 1 is wanted, otherwise 1. A
        // load that leaves the language untouched therefore fails.
        SetLanguageIndex(c.want == 1 ? 2 : 1);  // never the wanted value beforehand
        // 99 is outside every theme rule, so the GetThemeIndex check below only passes if loading
        // set the skin.
        SetThemeIndex(99);
        UserSettings settings = JunkSettings();
        LoadConfiguration(&settings);
        EXPECT_EQ(c.want, NumberRead(settings, c.key));
        if (std::string(c.key) == "Theme") {
            EXPECT_EQ(c.want, GetThemeIndex());  // the skin in use follows
        }
        // Loading must not leave a deciphered plain copy beside the file.
        EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));
    }
}

TEST(LoadConfiguration, TimeTextsAreTakenAsTheyAreWhenTheyFit)
{
    TempProgramDir dir;
    for (const TimeCase& c : kTimeCases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(absent)"));
        WriteEnciphered(dir, kSettingsFile, SettingsText("Time", c.key, c.value));
        UserSettings settings = JunkSettings();
        LoadConfiguration(&settings);
        const wchar_t* lpwGot =
            std::string(c.key) == "LastScanTime" ? settings.LastScanTime : settings.LastUpdateTime;
        EXPECT_STREQ(c.want, lpwGot);
    }
}

TEST(LoadConfiguration, NoFileGivesEveryDefault)
{
    TempProgramDir dir;
    TraceCapture capture;
    SetLanguageIndex(2);
    SetThemeIndex(3);
    UserSettings settings = JunkSettings();
    HRESULT hrFile = S_OK;
    // The second argument receives the outcome of opening and deciphering the file, separately
    // from the settings.
    LoadConfiguration(&settings, &hrFile);
    ExpectDefaults(settings);
    // The Win32 file-not-found code as an HRESULT: a missing file is reported but still counts as
    // a normal state.
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), hrFile);
    // Settings not saved yet are an ordinary state, not an error.
    ExpectStepLine(capture, L"LoadConfiguration - No settings file yet", S_OK);
    for (const TraceRecord& record : capture.Records()) {
        EXPECT_NE(TRACE_MSG_STEP_ERROR, record.message) << testing::PrintToString(record.text);
    }
    // Loading with no file must not create one.
    EXPECT_EQ(Folder{}, ListFolder(dir.Path()));
}

TEST(LoadConfiguration, FileThatDoesNotDecipherGivesEveryDefault)
{
    const std::string good = BytesFromHex(kThemeTwoCipherHex);
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"cut short", good.substr(0, good.size() - 3)},
        {"last block damaged", good.substr(0, good.size() - 1) + '\x5A'},
        {"foreign text", "[Basic]\r\nTheme=2\r\nLanguage=2\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProgramDir dir;
        TraceCapture capture;
        dir.WriteBytes(kSettingsFile, c.bytes);
        SetLanguageIndex(2);
        SetThemeIndex(3);
        UserSettings settings = JunkSettings();
        HRESULT hrFile = S_OK;
        LoadConfiguration(&settings, &hrFile);
        ExpectDefaults(settings);
        EXPECT_TRUE(FAILED(hrFile));
        // The failure must differ from file-not-found, so a damaged file is not taken for a
        // missing one.
        EXPECT_NE(static_cast<HRESULT>(0x80070002), hrFile);
        EXPECT_TRUE(capture.FindStep(L"DecryptConfigFile - Crypt configfile"));
        // The unreadable file is left in place, not deleted or replaced.
        EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));
    }
}

TEST(LoadConfiguration, ReadsAFileThatOpenSslEnciphered)
{
    TempProgramDir dir;
    // Bytes made by the outside tool (see kThemeTwoCipherHex) must decipher with the program's own
    // routine.
    dir.WriteBytes(kSettingsFile, BytesFromHex(kThemeTwoCipherHex));
    UserSettings settings = JunkSettings();
    LoadConfiguration(&settings);
    EXPECT_EQ(2u, settings.Theme);
    // AutoDefense and AutoScan are absent from that text, so they keep their defaults.
    EXPECT_EQ(1u, settings.AutoDefense);
    EXPECT_EQ(0u, settings.AutoScan);
}

TEST(WriteCustomConfig, NullRecordIsRefused)
{
    TempProgramDir dir;
    TraceCapture capture;
    EXPECT_EQ(E_INVALIDARG, WriteCustomConfig(NULL));
    ExpectStepLine(capture, L"WriteCustomConfig - Check Parameter", E_INVALIDARG);
    // A refused call writes nothing.
    EXPECT_EQ(Folder{}, ListFolder(dir.Path()));
}

TEST(WriteCustomConfig, WritesEveryKeyInOrderAndReadsBack)
{
    TempProgramDir dir;
    // A plain file that an earlier version left behind goes too.
    dir.WriteBytes(L"CustomConfig.ini", "[Basic]\r\nTheme=1\r\n");
    // The order is AutoScan, AutoDefense, CloseToHide, Theme, UpdateInterval, LastScanTime,
    // LastUpdateTime, as the key lines below confirm.
    const UserSettings saved = {1, 0, 0, 3, 2, L"20240131235959", L"20250102030405"};
    SetLanguageIndex(2);

    ASSERT_EQ(S_OK, WriteCustomConfig(&saved));
    // The old plain .ini is gone and only the enciphered file remains.
    EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));

    const std::string plain = ReadDeciphered(dir, kSettingsFile);
    const char* const inOrder[] = {"[Basic]", "AutoDefense=0", "AutoScan=1", "CloseToHide=0", "Theme=3",
                                   "UpdateInterval=2", "Language=2", "[Time]", "LastScanTime=20240131235959",
                                   "LastUpdateTime=20250102030405"};
    size_t lastAt = 0;
    for (const char* lpLine : inOrder) {
        const size_t at = plain.find(lpLine);
        ASSERT_NE(std::string::npos, at) << lpLine << " missing from:\n" << plain;
        // Each key's first match must sit at or after the previous key's, so the sections and keys
        // come out in the order listed.
        EXPECT_GE(at, lastAt) << lpLine << " out of order in:\n" << plain;
        lastAt = at;
    }

    // Reset to 0 so that only the load can bring the saved 2 back.
    SetLanguageIndex(0);
    UserSettings loaded = JunkSettings();
    LoadConfiguration(&loaded);
    EXPECT_TRUE(SameSettings(saved, loaded));
    EXPECT_EQ(2u, GetLanguageIndex());
    // Loading Theme=3 also switches the skin in use.
    EXPECT_EQ(3u, GetThemeIndex());
    EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));
}

TEST(WriteCustomConfig, SaveThatCannotReplaceTheFileKeepsTheOldOne)
{
    TempProgramDir dir;
    const UserSettings before = {0, 1, 1, 1, 0, L"20240101000000", L""};
    SetLanguageIndex(1);
    ASSERT_EQ(S_OK, WriteCustomConfig(&before));
    const std::string oldBytes = dir.ReadBytes(kSettingsFile);

    // Someone holds the file open without sharing: the new cipher text
    // cannot take its place.
    HANDLE hHeld = CreateFileW(dir.File(kSettingsFile).c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    TraceCapture capture;
    const UserSettings after = {1, 0, 0, 2, 2, L"20250101000000", L"20250101000001"};
    const HRESULT hr = WriteCustomConfig(&after);
    // Closed only after the save has returned, so the whole save ran against the held file.
    CloseHandle(hHeld);

    EXPECT_LT(hr, 0);
    // The failure is traced with the same HRESULT the call returns.
    ExpectStepLine(capture, L"WriteCustomConfig - EncryptConfigFile [Reason:FAILED(hResult)]", hr);
    EXPECT_EQ(oldBytes, dir.ReadBytes(kSettingsFile));
    EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));
    UserSettings loaded = JunkSettings();
    LoadConfiguration(&loaded);
    EXPECT_TRUE(SameSettings(before, loaded));
}

// A process ended in the middle of a save or a read leaves its temporaries;
// one holds the settings in plain text. The next save removes exactly those.
TEST(WriteCustomConfig, RemovesWhatAnInterruptedSaveLeftBehind)
{
    TempProgramDir dir;
    const std::wstring guid = L".{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    // Names made of the settings file name, a braced suffix and .ini or .tmp, including a .tmp
    // built from such an .ini. The save must remove all three.
    const std::wstring orphans[] = {
        std::wstring(kSettingsFile) + guid + L".ini",
        std::wstring(kSettingsFile) + guid + L".ini" + L".{00000000-1111-2222-3333-444444444444}.tmp",
        std::wstring(kSettingsFile) + guid + L".tmp",
    };
    // Each breaks the pattern: no braced suffix, a .txt extension, or another base name. These
    // must survive.
    const std::wstring foreign[] = {
        std::wstring(kSettingsFile) + L".notes.ini",
        std::wstring(kSettingsFile) + guid + L".txt",
        std::wstring(L"CustomEncrypt.dat") + guid + L".ini",
    };
    for (const std::wstring& name : orphans) {
        dir.WriteBytes(name, "[Basic]\r\nAutoScan=1\r\n");
    }
    // Read-only and hidden, so removal must clear the attributes before deleting.
    ASSERT_TRUE(SetFileAttributesW(dir.File(orphans[0]).c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    for (const std::wstring& name : foreign) {
        dir.WriteBytes(name, "not ours");
    }
    const UserSettings settings = {1, 1, 1, 0, 0, L"", L""};
    ASSERT_EQ(S_OK, WriteCustomConfig(&settings));
    Folder want = {kSettingsFile};
    for (const std::wstring& name : foreign) {
        want.push_back(name);
    }
    // Sorted on both sides because no listing order is relied upon.
    std::sort(want.begin(), want.end());
    Folder got = ListFolder(dir.Path());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(want, got);
}

TEST(WriteCustomConfig, ReplacesAReadOnlyFile)
{
    TempProgramDir dir;
    const UserSettings first = {0, 1, 1, 0, 0, L"", L""};
    ASSERT_EQ(S_OK, WriteCustomConfig(&first));
    // The save must clear the read-only attribute to replace the file; ASSERT makes the test
    // meaningless without it.
    ASSERT_TRUE(SetFileAttributesW(dir.File(kSettingsFile).c_str(), FILE_ATTRIBUTE_READONLY));
    const UserSettings second = {1, 1, 0, 2, 1, L"20240101000000", L""};
    ASSERT_EQ(S_OK, WriteCustomConfig(&second));
    UserSettings loaded = JunkSettings();
    LoadConfiguration(&loaded);
    EXPECT_TRUE(SameSettings(second, loaded));
}

TEST(WriteCustomConfig, WaitsWhileAnotherProcessHoldsTheSaveLock)
{
    // vardenctl and the program take the same named mutex; holding it here
    // stands for the other process.
    TempProgramDir dir;
    // Not taken at creation; WaitForSingleObject then takes ownership so the saver thread has to
    // wait.
    HANDLE hMutex = CreateMutexW(NULL, FALSE, kCustomConfigLockName);
    ASSERT_NE(static_cast<HANDLE>(NULL), hMutex);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hMutex, 5000));

    TraceCapture capture;
    HANDLE hDone = CreateEventW(NULL, TRUE, FALSE, NULL);
    ASSERT_NE(static_cast<HANDLE>(NULL), hDone);
    HRESULT hrSave = E_FAIL;
    DWORD dwSaverThread = 0;
    const UserSettings settings = {1, 1, 1, 1, 1, L"", L""};
    std::thread saver([&] {
        // Stored so the trace search below can find this thread's leave record and not another's.
        dwSaverThread = GetCurrentThreadId();
        hrSave = WriteCustomConfig(&settings);
        SetEvent(hDone);
    });
    // From the save's first trace line on, a save that ignored the lock would
    // end and leave its file; it gets a second for that.
    EXPECT_TRUE(capture.WaitFor([](const TraceRecord& r) {
        return r.message == TRACE_MSG_ENTER && r.function == "WriteCustomConfig";
    })) << "the save never began";
    // A manual-reset event still unset after a second means the save is still blocked.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(hDone, 1000))
        << "the save ended while another process held the lock";
    // Nothing may be written while the lock is held by someone else.
    EXPECT_EQ(Folder{}, ListFolder(dir.Path()));

    // Marks the release point in the same trace the save writes to.
    LogMessage(L"test - releasing the save lock", S_OK);
    ReleaseMutex(hMutex);
    saver.join();
    CloseHandle(hMutex);
    CloseHandle(hDone);
    EXPECT_EQ(S_OK, hrSave);
    EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));
    // Whatever the timing: the save ended only after the release.
    const std::vector<TraceRecord> records = capture.Records();
    const auto release = std::find_if(records.begin(), records.end(), [](const TraceRecord& r) {
        return r.text == L"test - releasing the save lock";
    });
    const auto end = std::find_if(records.begin(), records.end(), [&](const TraceRecord& r) {
        return r.message == TRACE_MSG_LEAVE && r.function == "WriteCustomConfig" && r.threadId == dwSaverThread;
    });
    ASSERT_NE(records.end(), release);
    ASSERT_NE(records.end(), end) << "the save's end is in the trace";
    // Record positions, not wall clocks, prove the order.
    EXPECT_LT(release - records.begin(), end - records.begin()) << "the save ended before the lock was released";
}

TEST(WriteCustomConfig, TwoThreadsSavingAtOnceLeaveOneCompleteRecord)
{
    TempProgramDir dir;
    SetLanguageIndex(1);
    const UserSettings first = {1, 0, 0, 1, 1, L"20240101000000", L"20240101000001"};
    const UserSettings second = {0, 1, 1, 3, 2, L"20251231235958", L"20251231235959"};
    // Both threads update the counter, so it is atomic.
    std::atomic<int> failures{0};
    auto save = [&failures](const UserSettings* pSettings) {
        for (int i = 0; i < 50; ++i) {
            if (WriteCustomConfig(pSettings) != S_OK) {
                ++failures;
            }
        }
    };
    std::thread one(save, &first);
    std::thread two(save, &second);
    one.join();
    two.join();

    // With the lock serializing saves, none of the 100 may fail because of the other thread's file
    // or temporaries.
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(Folder{kSettingsFile}, ListFolder(dir.Path()));
    UserSettings loaded = JunkSettings();
    LoadConfiguration(&loaded);
    // The file must be one whole record, never fields mixed from both threads.
    EXPECT_TRUE(SameSettings(first, loaded) || SameSettings(second, loaded));
    // Both threads save while the index is 1, so 1 must survive.
    EXPECT_EQ(1u, GetLanguageIndex());
}

TEST(LanguageIndex, OnlyTheThreeLanguagesAreKept)
{
    const struct {
        DWORD set;
        DWORD want;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 0}, {0xFFFFFFFF, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        // Preset to a value other than the wanted one, as in the load test, so a call that ignores
        // its argument cannot pass.
        SetLanguageIndex(c.want == 1 ? 2 : 1);
        SetLanguageIndex(c.set);
        EXPECT_EQ(c.want, GetLanguageIndex());
    }
}
