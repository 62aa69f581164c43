// The USB-key driver item's registry, file and tool checks against a
// throw-away registry key, a throw-away program folder and real files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/ComponentFiles.h"
#include "engine/Driver.h"
#include "inspect/Registry.h"
#include "tests/support/TempDir.h"
#include "tests/support/TraceCapture.h"
#include "tests/support/WindowsBits.h"

namespace {

// Registry key used by the fixture tests under HKEY_CURRENT_USER. The fixture deletes it before
// and after each test, and the value-comparison test also deletes it before each case, so no case
// can see another case's values.
constexpr wchar_t kTestKey[] = L"Software\\VardenTests\\Driver";

// Builds one expected registry entry, always rooted at HKEY_CURRENT_USER under kTestKey. Each
// argument is copied with wcscpy into the node's fixed arrays, so it must fit its field. Platform
// defaults to X86, the platform every entry in these tests uses.
RegistryNode Entry(LPCWSTR lpwName, LPCWSTR lpwType, LPCWSTR lpwData, LPCWSTR lpwPlatform = L"X86")
{
    RegistryNode node;
    wcscpy(node.Root, L"HKEY_CURRENT_USER");
    wcscpy(node.Key, kTestKey);
    wcscpy(node.Name, lpwName);
    wcscpy(node.Type, lpwType);
    wcscpy(node.Data, lpwData);
    wcscpy(node.Platform, lpwPlatform);
    return node;
}

// Clears the test key around each test, so values left by an earlier or aborted run cannot make a
// check pass.
class DriverRegistry : public ::testing::Test {
protected:
    void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }

public:
    void SetString(LPCWSTR lpwName, const std::wstring& value, DWORD dwType = REG_SZ)
    {
        // The byte count includes the terminating null, as REG_SZ and REG_EXPAND_SZ data carry it.
        // An ASSERT inside a void helper only returns from the helper, so a failed write still
        // lets the calling case go on to its check.
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, lpwName, dwType, value.c_str(),
                                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
    }
    void SetDword(LPCWSTR lpwName, DWORD dwValue)
    {
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, lpwName, REG_DWORD, &dwValue, sizeof(dwValue)));
    }
    void SetBinary(LPCWSTR lpwName, const std::vector<BYTE>& bytes)
    {
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, kTestKey, lpwName, REG_BINARY, bytes.data(),
                                                 static_cast<DWORD>(bytes.size())));
    }
};

// When bX86 is set this asks for the WOW64 system folder. Where that call fails, as on 32-bit
// Windows, the zeroed buffer yields an empty string, so a path built on it matches no system
// folder.
std::wstring SystemFolder(bool bX86)
{
    wchar_t wszPath[MAX_PATH] = {};
    if (bX86)
        GetSystemWow64DirectoryW(wszPath, MAX_PATH);
    else
        GetSystemDirectoryW(wszPath, MAX_PATH);
    return wszPath;
}

// The table pins down how the check compares each value type. Strings match when the stored value
// starts with the expected text, and the comparison is case-sensitive. A REG_DWORD's decimal text
// is compared as a number, so "16" equals 0x10. A REG_BINARY's hex text is compared byte for byte,
// with either case of hex digit accepted. A System32 path matches the system folder in any letter
// case.
TEST_F(DriverRegistry, ValuesCompareByTheirTypeRule)
{
    struct Case {
        const char* name;
        std::function<void(DriverRegistry&)> set;
        RegistryNode entry;
        bool equal;
    };
    // Decides the expected outcome of the 32-bit-folder case. On 64-bit Windows the X86 entry's
    // System32 path accepts the WOW64 folder; elsewhere that case must fail.
    const bool b64 = WindowsIs64BitByEnvironment();
    const std::wstring wow = SystemFolder(true);
    const Case cases[] = {
        {"prefix accepts a longer value", [](DriverRegistry& t) { t.SetString(L"Vendor", L"abcd"); },
         Entry(L"Vendor", L"REG_SZ", L"abc"), true},
        {"prefix is case-sensitive", [](DriverRegistry& t) { t.SetString(L"Vendor", L"ABC"); },
         Entry(L"Vendor", L"REG_SZ", L"abc"), false},
        {"shorter value", [](DriverRegistry& t) { t.SetString(L"Vendor", L"ab"); },
         Entry(L"Vendor", L"REG_SZ", L"abc"), false},
        {"dword 16 is 0x10", [](DriverRegistry& t) { t.SetDword(L"Type", 0x10); },
         Entry(L"Type", L"REG_DWORD", L"16"), true},
        {"dword differs", [](DriverRegistry& t) { t.SetDword(L"Type", 16); },
         Entry(L"Type", L"REG_DWORD", L"10"), false},
        {"binary equal", [](DriverRegistry& t) { t.SetBinary(L"Signature", {0x0A, 0xFF, 0x00}); },
         Entry(L"Signature", L"REG_BINARY", L"0aFF00"), true},
        {"binary differs", [](DriverRegistry& t) { t.SetBinary(L"Signature", {0x0A, 0xFF}); },
         Entry(L"Signature", L"REG_BINARY", L"0aFF00"), false},
        {"expand-sz prefix", [](DriverRegistry& t) { t.SetString(L"Lib", L"%SystemRoot%\\x.dll", REG_EXPAND_SZ); },
         Entry(L"Lib", L"REG_EXPAND_SZ", L"%SystemRoot%"), true},
        {"missing value", [](DriverRegistry& t) { t.SetString(L"Other", L"x"); },
         Entry(L"Vendor", L"REG_SZ", L"abc"), false},
        {"path in system32, any case",
         [](DriverRegistry& t) { t.SetString(L"Image Path", SystemFolder(false) + L"\\VRDCSP.DLL"); },
         Entry(L"Image Path", L"REG_SZ", L"System32\\vrdcsp.dll"), true},
        {"path in the 32-bit system folder",
         [wow](DriverRegistry& t) { t.SetString(L"Image Path", wow + L"\\vrdcsp.dll"); },
         Entry(L"Image Path", L"REG_SZ", L"System32\\vrdcsp.dll"), b64},
        {"path elsewhere", [](DriverRegistry& t) { t.SetString(L"Image Path", L"C:\\temp\\vrdcsp.dll"); },
         Entry(L"Image Path", L"REG_SZ", L"System32\\vrdcsp.dll"), false},
        {"path written as the macro", [](DriverRegistry& t) { t.SetString(L"Image Path", L"%SystemRoot%\\a.dll"); },
         Entry(L"Image Path", L"REG_SZ", L"%SystemRoot%\\a.dll"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty key and writes only its own value. A single-entry list is
        // then checked: a matching case must return exactly S_OK, and a mismatching one may return
        // any failure code.
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
        c.set(*this);
        const HRESULT hr = CheckCustomCSPRegistryInfo({c.entry});
        if (c.equal)
            EXPECT_EQ(S_OK, hr);
        else
            EXPECT_TRUE(FAILED(hr));
    }
}

// Round trip with a string, two DWORDs, a binary value and a path. The check fails on the empty
// key, the repair writes the values, and the same list then checks S_OK. This shows that repair
// and check agree on the format of every type.
TEST_F(DriverRegistry, RepairWritesWhatTheCheckThenAccepts)
{
    const RegistryNodeList entries = {
        Entry(L"Image Path", L"REG_SZ", L"System32\\vrdcsp.dll"), Entry(L"Type", L"REG_DWORD", L"1"),
        Entry(L"SigInFile", L"REG_DWORD", L"0"), Entry(L"Signature", L"REG_BINARY", L"00112233"),
        Entry(L"Vendor", L"REG_SZ", L"Varden"),
    };
    EXPECT_TRUE(FAILED(CheckCustomCSPRegistryInfo(entries)));
    ASSERT_EQ(S_OK, RepairCustomCSPRegistryInfo(entries));
    EXPECT_EQ(S_OK, CheckCustomCSPRegistryInfo(entries));
    // An X86 path value names the 32-bit folder: SysWOW64 on 64-bit Windows.
    std::wstring path;
    ASSERT_EQ(S_OK, ReadRegistryString(HKEY_CURRENT_USER, kTestKey, L"Image Path", path, 0));
    // Compared case-insensitively, because the stored path must only name the same file as the
    // folder built here.
    EXPECT_EQ(0, _wcsicmp((ThirtyTwoBitSystemFolder(WindowsIs64BitByEnvironment()) + L"\\vrdcsp.dll").c_str(),
                          path.c_str()))
        << path;
}

// Two hex digits make one byte, in either case, so "00aBfF" gives 00 AB FF. An odd digit count
// ("abc"), a non-hex digit ("0g") or punctuation gives E_INVALIDARG and leaves the vector empty.
TEST(Driver, Wstr2BinaryRefusesWhatIsNotHexBytes)
{
    std::vector<BYTE> bytes;
    EXPECT_EQ(S_OK, Wstr2Binary(L"00aBfF", bytes));
    EXPECT_EQ((std::vector<BYTE>{0x00, 0xAB, 0xFF}), bytes);
    for (LPCWSTR bad : {L"abc", L"0g", L"--"}) {
        EXPECT_EQ(E_INVALIDARG, Wstr2Binary(bad, bytes)) << bad;
        EXPECT_TRUE(bytes.empty());
    }
    // 2048 digits (1024 bytes) are accepted and 2050 digits are refused, which puts the length
    // limit between the two.
    EXPECT_EQ(S_OK, Wstr2Binary(std::wstring(2048, L'1').c_str(), bytes));
    EXPECT_EQ(E_INVALIDARG, Wstr2Binary(std::wstring(2050, L'1').c_str(), bytes));
}

// The expected name comes from a different field per LANGID. 2052 picks the name in Guid, 1028 the
// name in NPPlugin, and any other value, here 1033, picks FileName.
TEST(Driver, NameVariantsFollowTheUserInterfaceLanguage)
{
    FileNode file;
    wcscpy(file.FileName, L"tool.exe");
    wcscpy(file.Guid, L"tool_sc.exe");
    wcscpy(file.NPPlugin, L"tool_tc.exe");
    std::wstring name;
    const std::pair<LANGID, LPCWSTR> cases[] = {{2052, L"tool_sc.exe"}, {1028, L"tool_tc.exe"}, {1033, L"tool.exe"}};
    for (const auto& c : cases) {
        ASSERT_EQ(S_OK, GetExecFileNameForLanguage(&file, c.first, name));
        EXPECT_EQ(c.second, name);
    }
    // An empty Guid makes 2052 fall back to FileName rather than return an empty name.
    wcscpy(file.Guid, L"");
    ASSERT_EQ(S_OK, GetExecFileNameForLanguage(&file, 2052, name));
    EXPECT_EQ(L"tool.exe", name);
    // A FileName containing ".." is refused with E_INVALIDARG, even for the language that uses
    // FileName directly.
    wcscpy(file.FileName, L"..\\evil.exe");
    EXPECT_EQ(E_INVALIDARG, GetExecFileNameForLanguage(&file, 1033, name));
}

TEST(Driver, FilePathsStayInsideTheirFolder)
{
    // The expected paths are built on dir.Path(), so while this object lives the code resolves its
    // program folder to this temporary folder.
    TempProgramDir dir;
    std::wstring path;
    ASSERT_EQ(S_OK, GetUpdateFilePath(L"a.dll", L"USBKey/sub", FALSE, path));
    EXPECT_EQ(dir.Path() + L"\\USBKey\\sub\\a.dll", path);
    ASSERT_EQ(S_OK, GetUpdateFilePath(L"a.dll", L"%SYSTEM32%", FALSE, path));
    EXPECT_EQ(0, _wcsicmp((SystemFolder(false) + L"\\a.dll").c_str(), path.c_str()));
    // Each of these is refused: a target that climbs out with "..", a %SYSTEM32% target that
    // climbs back out, an absolute path, and an unknown macro. A forward slash inside an allowed
    // target becomes a backslash, as the first call shows.
    for (LPCWSTR target : {L"..\\up", L"%SYSTEM32%\\..\\..", L"C:\\elsewhere", L"%UNKNOWN%"})
        EXPECT_EQ(E_INVALIDARG, GetUpdateFilePath(L"a.dll", target, FALSE, path)) << target;
    EXPECT_EQ(E_INVALIDARG, GetUpdateFilePath(L"..\\a.dll", L"", FALSE, path));
}

// The check sets result from the file's size and SHA-1. When both match it gives VALID, and the
// digest may be written in either case. When either differs it gives DIFFERENT, and an absent file
// gives MISSING. The call returns S_OK in every case.
TEST(Driver, FileResultsFromSizeAndDigest)
{
    TempProgramDir dir;
    dir.WriteBytes(L"key.dll", "abc");  // SHA-1 a9993e364706816aba3e25717850c26c9cd0d89d
    struct Case {
        const char* name;
        LPCWSTR file;
        LONG size;
        LPCWSTR sha1;
        LONG verify;
        DWORD want;
    };
    const Case cases[] = {
        {"valid", L"key.dll", 3, L"A9993E364706816ABA3E25717850C26C9CD0D89D", 1, COMPONENT_RESULT_VALID},
        {"other size", L"key.dll", 4, L"a9993e364706816aba3e25717850c26c9cd0d89d", 1, COMPONENT_RESULT_DIFFERENT},
        {"other digest", L"key.dll", 3, L"0000000000000000000000000000000000000000", 1, COMPONENT_RESULT_DIFFERENT},
        {"missing", L"gone.dll", 3, L"a9993e364706816aba3e25717850c26c9cd0d89d", 1, COMPONENT_RESULT_MISSING},
        {"not verified", L"gone.dll", 3, L"", 0, 77},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FileNode file;
        wcscpy(file.FileName, c.file);
        wcscpy(file.Platform, L"X86");
        file.Size = c.size;
        wcscpy(file.SHA1, c.sha1);
        file.Verify = c.verify;
        // A preset that the "not verified" case expects back unchanged. With Verify 0 the file is
        // not examined at all, even though it does not exist.
        file.result = 77;
        ASSERT_EQ(S_OK, CheckCustomKeyDriverFile(&file));
        EXPECT_EQ(c.want, file.result);
    }
}

ItemNode DriverItem(LPCWSTR lpwId, LPCWSTR lpwFile)
{
    ItemNode item;
    wcscpy(item.id, lpwId);
    ActionNode scan, repair;
    scan.type = XML_ACTION_SCAN;
    repair.type = XML_ACTION_REPAIR;
    FileNode file;
    wcscpy(file.FileName, lpwFile);
    wcscpy(file.Platform, L"X86");
    file.Verify = 1;
    file.Size = 3;
    wcscpy(file.SHA1, L"a9993e364706816aba3e25717850c26c9cd0d89d");
    scan.Files.push_back(file);
    repair.Files.push_back(file);
    item.Actions = {scan, repair};
    return item;
}

TEST(Driver, CheckKeyDriverPicksTheItemsOfTheInsertedType)
{
    TempProgramDir dir;
    dir.WriteBytes(L"first.dll", "abc");
    const std::vector<DWORD> types = {1, 2, 4, 8};
    struct Case {
        const char* name;
        DWORD mask;
        DWORD component;
        std::vector<DWORD> items;  // results of items "3" (types 1 and 2) and "4"
    };
    // The mask has one bit per inserted key type. Mask 0, or two bits at once, leaves every result
    // at 0. A single bit selects the item serving that type. A type with no item, such as 8, marks
    // the component with 1 and leaves both item results at 0.
    const Case cases[] = {
        {"no key", 0, 0, {0, 0}},
        {"two types", 1 | 4, 0, {0, 0}},
        {"type 1 matches item 3", 1, 1, {1, 0}},
        {"type 2 matches item 3", 2, 1, {1, 0}},
        {"type 4: its file is missing", 4, 3, {0, 3}},
        {"type 8 has no item", 8, 1, {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComponentNode component;
        wcscpy(component.id, L"02");
        component.Items = {DriverItem(L"3", L"first.dll"), DriverItem(L"4", L"fourth.dll")};
        // A new component is built for each case, so no result carries over from the previous one.
        ASSERT_EQ(S_OK, CheckKeyDriverWithMask(&component, c.mask, types));
        EXPECT_EQ(c.component, component.result);
        EXPECT_EQ(c.items, (std::vector<DWORD>{component.Items[0].result, component.Items[1].result}));
    }
    // The scan's file result reaches the repair list's file of that name.
    ComponentNode component;
    // With only item "4" and mask 4, the repair action's file (Actions[1]) must come out MISSING.
    // So the check copies each scan file's result onto the repair file of the same name.
    component.Items = {DriverItem(L"4", L"fourth.dll")};
    ASSERT_EQ(S_OK, CheckKeyDriverWithMask(&component, 4, types));
    EXPECT_EQ(COMPONENT_RESULT_MISSING, component.Items[0].Actions[1].Files[0].result);
}

TEST(Driver, CertToolRunValueHoldsTheQuotedPath)
{
    TempProgramDir dir;
    FileNode file;
    wcscpy(file.FileName, L"vrdcertreg.exe");
    wcscpy(file.Platform, L"X86");
    constexpr wchar_t kRun[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    // Deleted first, so the S_OK and the value read afterwards come from this call writing it. It
    // is deleted again at the end so the machine-wide Run key is left as it was.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kRun, L"vrdcertreg");
    ASSERT_EQ(S_OK, CheckCertToolRegistry(&file));
    std::wstring value;
    ASSERT_EQ(S_OK, ReadRegistryString(HKEY_LOCAL_MACHINE, kRun, L"vrdcertreg", value, 0));
    // The value is the tool's full path in the program folder, wrapped in double quotes.
    EXPECT_EQ(L"\"" + dir.Path() + L"\\vrdcertreg.exe\"", value);
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kRun, L"vrdcertreg");
}

}  // namespace

namespace {

FileNode RepairFile(LPCWSTR lpwName, LPCWSTR lpwTarget)
{
    FileNode file;
    wcscpy(file.FileName, lpwName);
    wcscpy(file.TargetPath, lpwTarget);
    wcscpy(file.Platform, L"X86");
    file.Verify = 1;
    // Preset to DIFFERENT so that UpdateKeyDriverFile treats the file as needing replacement. A
    // VALID result leaves the file untouched, as the last repair test shows.
    file.result = COMPONENT_RESULT_DIFFERENT;
    return file;
}

// A real library of the build to load: the skin library laid out in dist,
// two folders up from the test program.
std::wstring BuiltLibrary()
{
    wchar_t wszExe[MAX_PATH] = {};
    GetModuleFileNameW(NULL, wszExe, MAX_PATH);
    std::wstring path = wszExe;
    // Three cuts at the last separator drop the file name and two folders. For example,
    // C:\b\x\bin\t.exe becomes C:\b\x\bin, then C:\b\x, then C:\b.
    for (int up = 0; up < 3; ++up) {
        path.resize(path.find_last_of(L"\\/"));
    }
    return path + L"\\dist\\VardenDynamicRes.dll";
}

// The temporary folder, and so the moved-away names, a folder of the test's
// own while the object lives.
class OwnTempFolder {
public:
    OwnTempFolder()
    {
        // A variable that is unset leaves its zeroed buffer empty. The destructor then removes
        // that variable instead of setting it to an empty string.
        GetEnvironmentVariableW(L"TMP", m_wszOldTmp, MAX_PATH);
        GetEnvironmentVariableW(L"TEMP", m_wszOldTemp, MAX_PATH);
        SetEnvironmentVariableW(L"TMP", m_dir.Path().c_str());
        SetEnvironmentVariableW(L"TEMP", m_dir.Path().c_str());
    }
    ~OwnTempFolder()
    {
        SetEnvironmentVariableW(L"TMP", m_wszOldTmp[0] ? m_wszOldTmp : NULL);
        SetEnvironmentVariableW(L"TEMP", m_wszOldTemp[0] ? m_wszOldTemp : NULL);
    }
    // The n-th aside name: RENAMED_FILE_PREFIX followed by n in decimal, inside this object's
    // folder.
    std::wstring Slot(DWORD n) const { return m_dir.File(RENAMED_FILE_PREFIX + std::to_wstring(n)); }
    const TempDir& Dir() const { return m_dir; }

private:
    TempDir m_dir;
    wchar_t m_wszOldTmp[MAX_PATH] = {};
    wchar_t m_wszOldTemp[MAX_PATH] = {};
};

std::string ReadFileBytes(const std::wstring& path)
{
    // The share flags let this open a file that another handle or a loaded library holds. A file
    // that cannot be opened returns the text "<missing>", which the tests use as the expected
    // content of a removed file.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0,
                           NULL);
    if (h == INVALID_HANDLE_VALUE) {
        return "<missing>";
    }
    std::string data;
    char buffer[65536];
    DWORD cb = 0;
    // Reads in 64 KiB chunks and stops when ReadFile fails or reports zero bytes at end of file.
    while (ReadFile(h, buffer, sizeof(buffer), &cb, NULL) && cb > 0) {
        data.append(buffer, cb);
    }
    CloseHandle(h);
    return data;
}

// Where the trace says files were moved aside, in order.
std::vector<std::wstring> MovedAside(const TraceCapture& capture)
{
    const std::wstring marker = L"RenameOccupiedExecutableFile - Moved to: ";
    std::vector<std::wstring> moves;
    for (const TraceRecord& record : capture.Records()) {
        // rfind with position 0 is a starts-with test. The rest of the record after the marker is
        // the destination path.
        if (record.text.rfind(marker, 0) == 0) {
            moves.push_back(record.text.substr(marker.size()));
        }
    }
    return moves;
}

TEST(DriverRepair, UpdatePutsTheNewFileInPlaceEvenWhenTheOldOneIsInUse)
{
    TempProgramDir dir;
    TempDir staged;
    staged.WriteBytes(L"key.dll", "new driver");
    CreateDirectoryW(dir.File(L"USBKey").c_str(), NULL);
    // Both passes replace the same driver in the USBKey subfolder, which is the target RepairFile
    // is given below.
    dir.WriteBytes(L"USBKey\\key.dll", "old driver");

    FileNode file = RepairFile(L"key.dll", L"USBKey");
    ASSERT_EQ(S_OK, UpdateKeyDriverFile(staged.Path().c_str(), &file));
    EXPECT_EQ("new driver", dir.ReadBytes(L"USBKey\\key.dll"));
    WIN32_FIND_DATAW found = {};
    // A *.tmp file beside the driver would be a staged copy that the first update left behind.
    HANDLE hFind = FindFirstFileW(dir.File(L"USBKey\\*.tmp").c_str(), &found);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hFind) << "a staged copy was left beside the driver";
    if (hFind != INVALID_HANDLE_VALUE)
        FindClose(hFind);

    // A file in use (held open as a loaded library is: deleting may be
    // refused, renaming is allowed) is deleted or moved to the temporary
    // folder, and the new one takes its place either way.
    staged.WriteBytes(L"key.dll", "newer driver");
    // FILE_SHARE_DELETE lets the file be renamed while this handle stays open, which is the
    // situation the update must handle.
    HANDLE hHeld = CreateFileW(dir.File(L"USBKey\\key.dll").c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hHeld);
    const HRESULT hr = UpdateKeyDriverFile(staged.Path().c_str(), &file);
    // The handle is closed before the assertion, because a failed ASSERT returns at once and would
    // otherwise leave the file held.
    CloseHandle(hHeld);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ("newer driver", dir.ReadBytes(L"USBKey\\key.dll"));
    // Clears whatever the second update may have moved aside, now that the handle is closed.
    DeleteUnusefulRenamedFiles();
}

// A real library as the program folder's key driver, loaded by this process
// as a provider is by the programs that use it; old holds its bytes.
void PlaceLoadedDriver(const std::wstring& driver, std::string& old, HMODULE& hLoaded)
{
    CreateDirectoryW(driver.substr(0, driver.find_last_of(L'\\')).c_str(), NULL);
    // FALSE allows the copy to overwrite an existing file.
    ASSERT_TRUE(CopyFileW(BuiltLibrary().c_str(), driver.c_str(), FALSE)) << GetLastError();
    // The bytes are captured before loading, so the moved-aside copy can later be compared with
    // the exact original.
    old = ReadFileBytes(driver);
    hLoaded = LoadLibraryW(driver.c_str());
    ASSERT_NE(nullptr, hLoaded) << GetLastError();
}

TEST(DriverRepair, ALoadedDriverIsMovedAsideAndTheNewOneTakesItsPlace)
{
    TempProgramDir dir;
    TempDir staged;
    OwnTempFolder temp;
    const std::wstring driver = dir.File(L"USBKey\\key.dll");
    std::string old;
    HMODULE hLoaded = NULL;
    // Wrapped so that a fatal assertion inside the helper also stops this test.
    ASSERT_NO_FATAL_FAILURE(PlaceLoadedDriver(driver, old, hLoaded));
    staged.WriteBytes(L"key.dll", "new driver");

    FileNode file = RepairFile(L"key.dll", L"USBKey");
    TraceCapture capture;
    ASSERT_EQ(S_OK, UpdateKeyDriverFile(staged.Path().c_str(), &file));
    EXPECT_EQ("new driver", ReadFileBytes(driver)) << "the new file is in place";
    const std::vector<std::wstring> moves = MovedAside(capture);
    // Exactly one move is expected. Because OwnTempFolder starts with an empty folder, the first
    // aside name, slot 0, must be the one used.
    ASSERT_EQ(1u, moves.size()) << "the loaded driver was not moved aside";
    EXPECT_EQ(0, _wcsicmp(temp.Slot(0).c_str(), moves[0].c_str()));
    EXPECT_EQ(old, ReadFileBytes(temp.Slot(0))) << "the old driver, whole, under its aside name";
    // Still loaded: the clean-up leaves it; unloaded, the clean-up removes it.
    EXPECT_EQ(S_OK, DeleteUnusefulRenamedFiles());
    // Clean-up returns S_OK even though it cannot remove a file that is still loaded, and the
    // bytes must survive unchanged.
    EXPECT_EQ(old, ReadFileBytes(temp.Slot(0)));
    FreeLibrary(hLoaded);
    EXPECT_EQ(S_OK, DeleteUnusefulRenamedFiles());
    EXPECT_EQ("<missing>", ReadFileBytes(temp.Slot(0)));
}

TEST(DriverRepair, ALoadedDriverWithEveryAsideNameTakenFailsAndLosesNothing)
{
    TempProgramDir dir;
    TempDir staged;
    OwnTempFolder temp;
    const std::wstring driver = dir.File(L"USBKey\\key.dll");
    std::string old;
    HMODULE hLoaded = NULL;
    ASSERT_NO_FATAL_FAILURE(PlaceLoadedDriver(driver, old, hLoaded));
    // Every moved-away name holds a file that is still open.
    std::vector<HANDLE> held;
    // Every aside name in the range is filled with a file and opened with share mode 0. While
    // these handles are open, none of the names can be reused or deleted.
    for (DWORD n = 0; n < RENAMED_FILE_SLOTS; ++n) {
        temp.Dir().WriteBytes(RENAMED_FILE_PREFIX + std::to_wstring(n), "held " + std::to_string(n));
        held.push_back(CreateFileW(temp.Slot(n).c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
        ASSERT_NE(INVALID_HANDLE_VALUE, held.back()) << n;
    }
    staged.WriteBytes(L"key.dll", "new driver");

    FileNode file = RepairFile(L"key.dll", L"USBKey");
    TraceCapture capture;
    // The held handles are closed only after the update has returned, so the update sees every
    // name taken.
    const HRESULT hr = UpdateKeyDriverFile(staged.Path().c_str(), &file);
    for (HANDLE h : held) {
        CloseHandle(h);
    }
    // A clear failure that says why...
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    // The test expects the trace step to state the count 50.
    EXPECT_TRUE(capture.FindStep(L"no free name among 50")) << "the failure does not say why";
    // ... and nothing lost: the old driver in its place, every held file as
    // it was, no staged copy beside the driver.
    EXPECT_EQ(old, ReadFileBytes(driver));
    for (DWORD n = 0; n < RENAMED_FILE_SLOTS; ++n) {
        EXPECT_EQ("held " + std::to_string(n), ReadFileBytes(temp.Slot(n))) << n;
    }
    // The first name just past the range must not exist, so the update did not move the driver to
    // an extra name.
    EXPECT_EQ("<missing>", ReadFileBytes(temp.Slot(RENAMED_FILE_SLOTS)));
    WIN32_FIND_DATAW found = {};
    // Lists the USBKey folder and skips names starting with '.', which drops "." and "..". Only
    // key.dll may remain: no staged copy and no renamed driver.
    HANDLE hFind = FindFirstFileW(dir.File(L"USBKey\\*").c_str(), &found);
    std::vector<std::wstring> names;
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            if (found.cFileName[0] != L'.') {
                names.push_back(found.cFileName);
            }
        } while (FindNextFileW(hFind, &found));
        FindClose(hFind);
    }
    EXPECT_EQ(std::vector<std::wstring>{L"key.dll"}, names);
    FreeLibrary(hLoaded);
}

TEST(DriverRepair, NothingIsTouchedWithoutASourceOrForAValidFile)
{
    TempProgramDir dir;
    TempDir staged;
    dir.WriteBytes(L"key.dll", "old driver");
    // An empty target puts the file directly in the program folder, where "old driver" was
    // written.
    FileNode file = RepairFile(L"key.dll", L"");
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), UpdateKeyDriverFile(staged.Path().c_str(), &file));
    EXPECT_EQ("old driver", dir.ReadBytes(L"key.dll"));
    staged.WriteBytes(L"key.dll", "new driver");
    // With no staged key.dll the call must return the file-not-found HRESULT. A VALID result
    // returns S_OK and copies nothing, even once a source exists.
    file.result = COMPONENT_RESULT_VALID;
    EXPECT_EQ(S_OK, UpdateKeyDriverFile(staged.Path().c_str(), &file));
    EXPECT_EQ("old driver", dir.ReadBytes(L"key.dll"));
    // A name containing ".." is refused before anything is copied.
    FileNode hostile = RepairFile(L"..\\key.dll", L"");
    EXPECT_EQ(E_INVALIDARG, UpdateKeyDriverFile(staged.Path().c_str(), &hostile));
}

TEST(DriverRepair, NoInsertedKeyFailsTheRepairAndAValidComponentIsLeftAlone)
{
    ComponentNode component;
    component.Items = {DriverItem(L"1", L"first.dll")};
    component.result = COMPONENT_RESULT_MISSING;
    DWORD dwMask = 0;
    // A mask of 0 means no key is inserted. The repair then fails and marks the component
    // REPAIR_FAILED; a null progress context is accepted here.
    EXPECT_TRUE(FAILED(RepairKeyDriver(&component, &dwMask, nullptr)));
    EXPECT_EQ(COMPONENT_RESULT_REPAIR_FAILED, component.result);
    // An already VALID component returns S_OK and keeps its result, with the same empty mask.
    component.result = COMPONENT_RESULT_VALID;
    EXPECT_EQ(S_OK, RepairKeyDriver(&component, &dwMask, nullptr));
    EXPECT_EQ(COMPONENT_RESULT_VALID, component.result);
}

}  // namespace
