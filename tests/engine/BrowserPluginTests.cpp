// The browser controls of template component "01" against real files: the
// test control (a COM in-process server that registers itself), the plug-in,
// the help file and the silent installer that the demo bank serves, checked
// and repaired in the prefix's own system and program-files folders and
// registry.
#include "engine/BrowserPlugin.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

const wchar_t kBaseUrl[] = L"https://ebank.varden.test:9444/perdemo/qmtx";
const wchar_t kClassKey[] = L"CLSID\\{5C2B7E10-3D4A-4E8F-9B61-0A7D2C4E8F31}";
const wchar_t kPluginKey[] = L"SOFTWARE\\Varden\\BrowserPlugins\\VardenTestPlugin";
const wchar_t kSetupKey[] = L"Software\\Varden\\TestSetup";

// True only when IsWow64Process succeeds and reports that this process runs under WOW64, that is,
// a 32-bit process on 64-bit Windows; a failed call counts as 32-bit Windows.
bool Is64BitWindows()
{
    BOOL bWow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &bWow64) && bWow64;
}

// The folders the template's X86 files land in, spelled out rather than
// computed the way the code does.
std::wstring ControlFolder()
{
    // On 64-bit Windows the 32-bit system files live in syswow64, so the X86 control and help file
    // are expected there; the Windows folder is written out as C:\windows rather than looked up.
    return Is64BitWindows() ? L"C:\\windows\\syswow64\\VardenCtl" : L"C:\\windows\\system32\\VardenCtl";
}

std::wstring ProgramFilesFolder()
{
    wchar_t wszFolder[MAX_PATH] = {};
    // If the call fails, the zero-filled buffer makes this return an empty string; from a 32-bit
    // process on 64-bit Windows this folder is the x86 program-files folder.
    SHGetFolderPathW(NULL, CSIDL_PROGRAM_FILES, NULL, SHGFP_TYPE_CURRENT, wszFolder);
    return wszFolder;
}

// Returns the markers "<no key>" or "<no value>" instead of failing, so a test can compare one
// string whatever is missing; a NULL name reads the key's default value, and samView can add a
// registry-view flag to KEY_READ.
std::wstring ReadString(HKEY hRoot, const std::wstring& key, LPCWSTR lpwName, REGSAM samView = 0)
{
    UniqueHKey hKey;
    if (RegOpenKeyExW(hRoot, key.c_str(), 0, KEY_READ | samView, hKey.put()) != ERROR_SUCCESS) {
        return L"<no key>";
    }
    wchar_t wszValue[MAX_PATH + 1] = {};
    // One wide character fewer than the buffer is offered, so the zeroed last slot keeps the
    // string terminated even when the stored data has no terminator of its own.
    DWORD cb = sizeof(wszValue) - sizeof(wchar_t);
    if (RegQueryValueExW(hKey.get(), lpwName, NULL, NULL, reinterpret_cast<BYTE*>(wszValue), &cb) != ERROR_SUCCESS) {
        return L"<no value>";
    }
    return wszValue;
}

// Returns "<missing>" when the file cannot be read, a marker that tests compare against; the
// buffer from ReadFileSimple is copied into the string before it is released with FreeBuffer.
std::string ReadAll(const std::wstring& path)
{
    BYTE* pbData = NULL;
    DWORD cbData = 0;
    if (FAILED(ReadFileSimple(path.c_str(), &pbData, &cbData))) {
        return "<missing>";
    }
    std::string data(reinterpret_cast<char*>(pbData), cbData);
    FreeBuffer(pbData);
    return data;
}

// The file exactly as the demo bank serves it, used as the reference that repaired files must
// equal byte for byte.
std::string ServedFile(const std::wstring& name)
{
    return ReadAll(std::wstring(VARDEN_DEMO_CONTROLS_DIR) + L"\\" + name);
}

// The exit code starts at 0xFFFFFFFF so a run that never reports one cannot pass for success;
// callers expect 0. EXPECT rather than ASSERT lets the code be returned even when RunRegsvr32
// itself fails.
DWORD Regsvr32(const std::wstring& path, bool bUnregister = false)
{
    DWORD dwExitCode = 0xFFFFFFFF;
    EXPECT_EQ(S_OK, RunRegsvr32(path.c_str(), bUnregister ? TRUE : FALSE, &dwExitCode));
    return dwExitCode;
}

// Overwrites any file already at the target. A failing ASSERT here only leaves this helper, so the
// calling test carries on; the last error is printed with the failure.
void CopyServed(const std::wstring& name, const std::wstring& target)
{
    CreateDirectories(target.c_str(), TRUE);
    ASSERT_TRUE(CopyFileW((std::wstring(VARDEN_DEMO_CONTROLS_DIR) + L"\\" + name).c_str(), target.c_str(), FALSE))
        << GetLastError();
}

// The state a test starts from and leaves: none of the controls installed,
// the temporary directory (and so the moved-away names) a folder of its own.
class ControlsTest : public testing::Test {
protected:
    // TMP and TEMP point to a per-test folder so files moved out of the way land where the test
    // can find and remove them; the log variable tells the test control where to write its
    // register and unregister lines.
    void SetUp() override
    {
        // If the variable is unset the buffer stays empty, and TearDown then deletes the variable
        // instead of restoring a value.
        GetEnvironmentVariableW(L"TMP", m_wszOldTmp, MAX_PATH);
        GetEnvironmentVariableW(L"TEMP", m_wszOldTemp, MAX_PATH);
        SetEnvironmentVariableW(L"TMP", m_temp.Path().c_str());
        SetEnvironmentVariableW(L"TEMP", m_temp.Path().c_str());
        m_log = m_work.File(L"control.log");
        SetEnvironmentVariableW(L"VARDEN_TESTCTL_LOG", m_log.c_str());
        // Cleared so that a value left by a test that stopped early cannot make this test's
        // registration fail.
        SetEnvironmentVariableW(L"VARDEN_TESTCTL_FAIL_REGISTER", NULL);
        // Clean runs before the template is loaded so every test starts with nothing installed,
        // even after a test that died halfway.
        Clean();
        ASSERT_EQ(S_OK, LoadTemplate());
    }

    // The profile is destroyed first, which leaves m_pComponent dangling; nothing may use it after
    // this point.
    void TearDown() override
    {
        DestroyXMLProfileInfo(&m_profile);
        Clean();
        SetEnvironmentVariableW(L"VARDEN_TESTCTL_LOG", NULL);
        SetEnvironmentVariableW(L"VARDEN_TESTCTL_FAIL_REGISTER", NULL);
        SetEnvironmentVariableW(L"TMP", m_wszOldTmp[0] ? m_wszOldTmp : NULL);
        SetEnvironmentVariableW(L"TEMP", m_wszOldTemp[0] ? m_wszOldTemp : NULL);
    }

    // Removes both the system32 and syswow64 folders whatever the bitness, plus all three registry
    // keys; errors are ignored because most of these usually do not exist.
    static void Clean()
    {
        RemoveTree(L"C:\\windows\\system32\\VardenCtl");
        RemoveTree(L"C:\\windows\\syswow64\\VardenCtl");
        RemoveTree(ProgramFilesFolder() + L"\\Varden");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kPluginKey);
        RegDeleteTreeW(HKEY_CURRENT_USER, kSetupKey);
    }

    // Returns the read or parse result when component "01" is found in the profile, and E_FAIL
    // when it is not, even if parsing succeeded.
    HRESULT LoadTemplate()
    {
        BYTE* pbData = NULL;
        DWORD cbData = 0;
        HRESULT hr = ReadFileSimple(VARDEN_CONTROLS_TEMPLATE, &pbData, &cbData);
        if (SUCCEEDED(hr)) {
            hr = ParseXMLProfileInformation(pbData, cbData, &m_profile);
            FreeBuffer(pbData);
        }
        m_pComponent = FindSpecifiedComponentNode(&m_profile, BROWSER_PLUGIN_COMPONENT_ID);
        return m_pComponent != NULL ? hr : E_FAIL;
    }

    ItemNode& Item(size_t index) { return m_pComponent->Items.at(index); }
    FileNode& ScanFile(size_t item, size_t file)
    {
        // Scan and Repair each have their own file list per item; the check writes Scan results,
        // and the tests show them copied to the Repair entry of the same name.
        return FindFileListHeadFromItemNode(&Item(item), XML_ACTION_SCAN)->at(file);
    }
    FileNode& RepairFile(size_t item, size_t file)
    {
        return FindFileListHeadFromItemNode(&Item(item), XML_ACTION_REPAIR)->at(file);
    }

    // The control's file name is the template name without its "ActiveX_" prefix, as
    // GetControlFileName gives it.
    std::wstring ControlPath() const { return ControlFolder() + L"\\VardenTestCtl.dll"; }
    std::wstring HelpPath() const { return ControlFolder() + L"\\VardenCtlHelp.txt"; }
    std::wstring PluginPath() const { return ProgramFilesFolder() + L"\\Varden\\Plugins\\VardenTestPlugin.dll"; }
    std::wstring SetupFolder() const { return ProgramFilesFolder() + L"\\Varden\\Setup"; }

    // Installs everything as a repair would, by hand.
    void InstallAll()
    {
        CopyServed(L"VardenTestCtl.dll", ControlPath());
        ASSERT_EQ(0u, Regsvr32(ControlPath()));
        CopyServed(L"VardenCtlHelp.txt", HelpPath());
        CopyServed(L"VardenTestPlugin.dll", PluginPath());
        UniqueHKey hKey;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPluginKey, 0, NULL, 0, KEY_WRITE, NULL,
                                                 hKey.put(), NULL));
        const std::wstring path = PluginPath();
        RegSetValueExW(hKey.get(), L"Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
        TempDir source;
        // Same content the silent installer writes, so a check cannot tell this by-hand install
        // from a real one.
        source.WriteBytes(L"m", "installed\r\n");
        CreateDirectories(SetupFolder().c_str(), FALSE);
        ASSERT_TRUE(CopyFileW(source.File(L"m").c_str(), (SetupFolder() + L"\\VardenTestSetup.installed").c_str(),
                              FALSE));
    }

    // Order is control, help file, plug-in, installer: item 0 holds the control and its help file,
    // item 1 the plug-in, item 2 the installer.
    std::vector<DWORD> ScanResults()
    {
        return {ScanFile(0, 0).result, ScanFile(0, 1).result, ScanFile(1, 0).result, ScanFile(2, 0).result};
    }

    // Target of TMP and TEMP during the test; the moved-away slot files are looked for here.
    TempDir m_temp;
    // Holds the control's log file and any other scratch files.
    TempDir m_work;
    // Kept alive for the whole test; as the GetComponentFilePath test shows, an empty target
    // folder resolves into this directory.
    TempProgramDir m_program;
    std::wstring m_log;
    wchar_t m_wszOldTmp[MAX_PATH] = {};
    wchar_t m_wszOldTemp[MAX_PATH] = {};
    // m_pComponent points into this profile and stays valid only until DestroyXMLProfileInfo in
    // TearDown.
    XMLProfileInfo m_profile;
    ComponentNode* m_pComponent = nullptr;
};

// ---- Shared helpers ------------------------------------------------------------

TEST(GetWindowsOSPlatform, TellsThirtyTwoFromSixtyFourBitWindows)
{
    // Starts at 2, neither TRUE nor FALSE, so the checks prove the function wrote the value.
    BOOL bX86 = 2;
    ASSERT_EQ(S_OK, GetWindowsOSPlatform(&bX86));
    EXPECT_EQ(Is64BitWindows() ? FALSE : TRUE, bX86);
    EXPECT_EQ(E_INVALIDARG, GetWindowsOSPlatform(NULL));
}

// accepted means GetComponentFilePath returns S_OK; anything else must give E_INVALIDARG.
struct PathCase {
    const wchar_t* target;
    const wchar_t* name;
    bool accepted;
};
// Accepted: a name inside %SYSTEM% folders, a forward slash, an empty target. Refused: names
// climbing out with "..", drive, UNC and rooted paths, an alternate data stream, the device name
// CON, a target that climbs out, a literal folder and an unknown variable.
const PathCase kPathCases[] = {
    {L"%SYSTEM%\\VardenCtl", L"VardenTestCtl.dll", true},
    {L"%SYSTEM%\\", L"sub/ok.dll", true},
    {L"", L"ok.dll", true},
    {L"%SYSTEM%\\VardenCtl", L"..\\evil.dll", false},
    {L"%SYSTEM%\\VardenCtl", L"a\\..\\..\\evil.dll", false},
    {L"%SYSTEM%\\VardenCtl", L"C:\\evil.dll", false},
    {L"%SYSTEM%\\VardenCtl", L"\\\\server\\share\\evil.dll", false},
    {L"%SYSTEM%\\VardenCtl", L"\\evil.dll", false},
    {L"%SYSTEM%\\VardenCtl", L"evil.dll:stream", false},
    {L"%SYSTEM%\\VardenCtl", L"CON", false},
    {L"%SYSTEM%\\..\\Fonts", L"ok.dll", false},
    {L"C:\\Windows", L"ok.dll", false},
    {L"%BOGUS%\\x", L"ok.dll", false},
};

TEST(GetComponentFilePath, NamesAndFoldersStayInsideTheirFolder)
{
    TempProgramDir program;
    for (const PathCase& c : kPathCases) {
        SCOPED_TRACE(std::wstring(c.target) + L" | " + c.name);
        std::wstring path;
        const HRESULT hr = GetComponentFilePath(c.target, c.name, FALSE, path);
        EXPECT_EQ(c.accepted ? S_OK : E_INVALIDARG, hr);
    }
    std::wstring path;
    // A trailing backslash on the target and a forward slash in the name both come out as single
    // backslashes; the comparison ignores case.
    ASSERT_EQ(S_OK, GetComponentFilePath(L"%SYSTEM%\\VardenCtl\\", L"sub/x.dll", FALSE, path));
    EXPECT_EQ(0, _wcsicmp(L"C:\\windows\\system32\\VardenCtl\\sub\\x.dll", path.c_str())) << path;
    ASSERT_EQ(S_OK, GetComponentFilePath(L"", L"x.dll", FALSE, path));
    EXPECT_EQ(program.File(L"x.dll"), path);
}

// The prefix is stripped when present; a name without it is returned unchanged.
TEST(GetControlFileName, TheActiveXPrefixOnlyKeepsEntriesApart)
{
    FileNode file;
    wcscpy(file.FileName, L"ActiveX_VardenTestCtl.dll");
    EXPECT_EQ(L"VardenTestCtl.dll", GetControlFileName(file));
    wcscpy(file.FileName, L"VardenTestCtl.dll");
    EXPECT_EQ(L"VardenTestCtl.dll", GetControlFileName(file));
}

// LCID 2052 picks the name in Guid, 1028 the name in NPPlugin, any other the plain FileName; an
// empty variant falls back to FileName.
TEST(GetFileNameVariant, PicksTheNameOfTheUiLanguage)
{
    FileNode file;
    wcscpy(file.FileName, L"en.dll");
    wcscpy(file.Guid, L"sc.dll");
    wcscpy(file.NPPlugin, L"tc.dll");
    EXPECT_EQ(L"sc.dll", GetFileNameVariant(file, 2052));
    EXPECT_EQ(L"tc.dll", GetFileNameVariant(file, 1028));
    EXPECT_EQ(L"en.dll", GetFileNameVariant(file, 1033));
    file.Guid[0] = L'\0';
    EXPECT_EQ(L"en.dll", GetFileNameVariant(file, 2052));
}

// Files moved out of the way when they cannot be deleted: slots holding a
// file that is still open cannot be reused; the 51st copy cannot be moved.
class RenamedFilesTest : public testing::Test {
protected:
    // Only TMP is redirected here, which is enough because the temporary path is taken from TMP
    // first.
    void SetUp() override
    {
        GetEnvironmentVariableW(L"TMP", m_wszOldTmp, MAX_PATH);
        SetEnvironmentVariableW(L"TMP", m_temp.Path().c_str());
    }
    void TearDown() override
    {
        // Closes the held handles so the slot files can be removed with the temporary folder.
        m_locks.clear();
        SetEnvironmentVariableW(L"TMP", m_wszOldTmp[0] ? m_wszOldTmp : NULL);
    }
    std::wstring Slot(int n) const { return m_temp.File(L"varden-rnoccp-exec-" + std::to_wstring(n)); }
    // Opening with no sharing makes the slot impossible to delete or rename while the handle is
    // held, so the rename cannot reuse it.
    void LockSlot(int n)
    {
        m_temp.WriteBytes(L"varden-rnoccp-exec-" + std::to_wstring(n), "old");
        m_locks.emplace_back(CreateFileW(Slot(n).c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
        ASSERT_TRUE(m_locks.back().valid());
    }

    TempDir m_temp;
    TempDir m_work;
    wchar_t m_wszOldTmp[MAX_PATH] = {};
    std::vector<UniqueFile> m_locks;
};

// The rename takes the lowest slot that is free or whose old file can be deleted, moving the
// source away so it no longer exists at its old name.
TEST_F(RenamedFilesTest, TakesTheFirstNameThatIsFreeOrCanBeFreed)
{
    m_work.WriteBytes(L"a.dll", "new");
    m_temp.WriteBytes(L"varden-rnoccp-exec-0", "stale");  // not in use: deleted and reused
    std::wstring movedTo;
    ASSERT_EQ(S_OK, RenameOccupiedExecutableFile(m_work.File(L"a.dll").c_str(), &movedTo));
    EXPECT_EQ(Slot(0), movedTo);
    EXPECT_EQ("new", ReadAll(Slot(0)));
    EXPECT_FALSE(m_work.Exists(L"a.dll"));

    // Slot 1 is held, yet the next rename still gets slot 0, because slot 0's file is not in use
    // and is deleted to make room.
    LockSlot(1);
    m_work.WriteBytes(L"b.dll", "b");
    ASSERT_EQ(S_OK, RenameOccupiedExecutableFile(m_work.File(L"b.dll").c_str(), &movedTo));
    // Slot 0 holds a.dll, which nobody uses: it is deleted and the name reused.
    EXPECT_EQ(Slot(0), movedTo);
    EXPECT_EQ("b", ReadAll(Slot(0)));
}

// Slots 0 to 48 held leave only slot 49, the fiftieth and last, for a.dll; once that is held too,
// b.dll cannot be moved: the call fails, the file stays in place and no slot 50 appears.
TEST_F(RenamedFilesTest, TheFiftyFirstLockedCopyCannotBeMoved)
{
    for (int n = 0; n < 49; ++n) {
        LockSlot(n);
    }
    m_work.WriteBytes(L"a.dll", "fiftieth");
    std::wstring movedTo;
    ASSERT_EQ(S_OK, RenameOccupiedExecutableFile(m_work.File(L"a.dll").c_str(), &movedTo));
    EXPECT_EQ(Slot(49), movedTo);
    m_locks.emplace_back(CreateFileW(Slot(49).c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));

    m_work.WriteBytes(L"b.dll", "fifty-first");
    const HRESULT hr = RenameOccupiedExecutableFile(m_work.File(L"b.dll").c_str(), &movedTo);
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    EXPECT_EQ("fifty-first", m_work.ReadBytes(L"b.dll"));
    EXPECT_FALSE(m_temp.Exists(L"varden-rnoccp-exec-50"));

    // The clean-up removes what is no longer in use and keeps the rest.
    m_locks.erase(m_locks.begin() + 10);
    EXPECT_EQ(S_OK, DeleteUnusefulRenamedFiles());
    EXPECT_FALSE(m_temp.Exists(L"varden-rnoccp-exec-10"));
    EXPECT_TRUE(m_temp.Exists(L"varden-rnoccp-exec-11"));
}

TEST(PostRepairStep, PostsTheFileNameToThePageOnly)
{
    // A message-only window is enough to receive the posted message; nothing is drawn.
    const HWND hPage = CreateWindowExW(0, L"STATIC", L"page", 0, 0, 0, 1, 1, HWND_MESSAGE, NULL, NULL, NULL);
    ASSERT_NE(nullptr, hPage);
    DownloadProgressContext context;
    // Neither a context without a page window nor a NULL context posts anything, which the final
    // empty peek confirms.
    PostRepairStep(&context, REPAIR_STEP_PLUGIN_FILE, L"none.dll");  // no page: nothing posted
    PostRepairStep(NULL, REPAIR_STEP_PLUGIN_FILE, L"none.dll");
    context.hPageWnd = hPage;
    PostRepairStep(&context, REPAIR_STEP_PLUGIN_FILE, L"VardenTestCtl.dll");
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, hPage, WM_VARDEN_UPDATE_DESCRIPTION, WM_VARDEN_UPDATE_DESCRIPTION, PM_REMOVE));
    EXPECT_EQ(0x1000Bu, msg.wParam);
    // lParam carries a copy of the name that the receiver owns and must release with FreeBuffer.
    auto* pwszName = reinterpret_cast<wchar_t*>(msg.lParam);
    EXPECT_STREQ(L"VardenTestCtl.dll", pwszName);
    FreeBuffer(pwszName);
    EXPECT_FALSE(PeekMessageW(&msg, hPage, WM_VARDEN_UPDATE_DESCRIPTION, WM_VARDEN_UPDATE_DESCRIPTION, PM_REMOVE));
    DestroyWindow(hPage);
}

// ---- Check -----------------------------------------------------------------------

TEST_F(ControlsTest, NothingInstalledIsMissingEverywhere)
{
    // With nothing installed every Scan entry, item 0 and the component all get 3; a NULL
    // component gives E_INVALIDARG.
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    EXPECT_EQ((std::vector<DWORD>{3, 3, 3, 3}), ScanResults());
    EXPECT_EQ(3u, Item(0).result);
    EXPECT_EQ(3u, m_pComponent->result);
    // Results reach the Repair entries of the same name; the installer,
    // which has no Scan twin, keeps 0.
    EXPECT_EQ(3u, RepairFile(0, 0).result);
    EXPECT_EQ(0u, RepairFile(2, 0).result);
    EXPECT_EQ(E_INVALIDARG, CheckBrowserPlugin(NULL));
}

TEST_F(ControlsTest, EverythingInPlaceIsValid)
{
    InstallAll();
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    // After a full installation every file, item and the component get 1, and every item's
    // platform is set to 1.
    EXPECT_EQ((std::vector<DWORD>{1, 1, 1, 1}), ScanResults());
    EXPECT_EQ(1u, m_pComponent->result);
    for (ItemNode& item : m_pComponent->Items) {
        EXPECT_EQ(1u, item.result);
        EXPECT_EQ(1u, item.platform);
    }
}

// Each case spoils one thing of a complete installation.
struct SpoilCase {
    const char* what;
    void (*spoil)(const std::wstring& control, const std::wstring& help);
    DWORD control;
    DWORD help;
};

const SpoilCase kSpoilCases[] = {
    {"control registered to another path",
     [](const std::wstring& control, const std::wstring&) {
         // Registering a second copy in an old subfolder points the class's InprocServer32 away
         // from the expected path, which the check rates 2 even though the expected file is
         // intact.
         const std::wstring other = control.substr(0, control.rfind(L'\\')) + L"\\old\\VardenTestCtl.dll";
         CopyServed(L"VardenTestCtl.dll", other);
         EXPECT_EQ(0u, Regsvr32(other));
     },
     2, 1},
    {"control present but not registered",
     [](const std::wstring&, const std::wstring&) { RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey); }, 3, 1},
    {"control registered but its file gone",
     [](const std::wstring& control, const std::wstring&) { DeleteFileW(control.c_str()); }, 3, 1},
    {"control file of another content",
     [](const std::wstring& control, const std::wstring&) {
         // Putting the plug-in's bytes in the control's place keeps the name but changes the
         // content, rated 2.
         CopyServed(L"VardenTestPlugin.dll", control);
     },
     2, 1},
    {"help file of another content",
     [](const std::wstring&, const std::wstring& help) {
         // The temporary stream appends one byte and closes at the end of the statement, changing
         // the file's content so it is rated 2.
         std::ofstream(help.c_str(), std::ios::binary | std::ios::app) << "x";
     },
     1, 2},
};

// Clean and InstallAll run again for each case so one case's damage cannot carry into the next.
TEST_F(ControlsTest, OneSpoiledThingGivesItsResult)
{
    for (const SpoilCase& c : kSpoilCases) {
        SCOPED_TRACE(c.what);
        Clean();
        InstallAll();
        c.spoil(ControlPath(), HelpPath());
        ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
        EXPECT_EQ(c.control, ScanFile(0, 0).result);
        EXPECT_EQ(c.help, ScanFile(0, 1).result);
        // The item takes 3 when any file is 3, else 2: control 2 and help 1 give item 2. Items 1
        // and 2 stay 1, so the component equals item 0.
        EXPECT_EQ(std::max(c.control, c.help) == 3 ? 3u : 2u, Item(0).result);
        EXPECT_EQ(Item(0).result, m_pComponent->result);
        EXPECT_EQ(1u, Item(1).result);
    }
}

// Marking item 0's Scan files X64 makes the check look for them as 64-bit files.
TEST_F(ControlsTest, ASixtyFourBitFileIsOnlyLookedForOnSixtyFourBitWindows)
{
    for (FileNode& file : *FindFileListHeadFromItemNode(&Item(0), XML_ACTION_SCAN)) {
        wcscpy(file.Platform, L"X64");
    }
    InstallAll();
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    if (Is64BitWindows()) {
        // Looked for in the 64-bit system folder and registry view, where
        // the 32-bit installation is not.
        EXPECT_EQ(3u, ScanFile(0, 0).result);
        EXPECT_EQ(3u, ScanFile(0, 1).result);
        EXPECT_EQ(1u, Item(0).platform);
    } else {
        // On 32-bit Windows the X64 entries still come out 1, and the item's platform stays 0.
        EXPECT_EQ(1u, ScanFile(0, 0).result);
        EXPECT_EQ(1u, ScanFile(0, 1).result);
        EXPECT_EQ(0u, Item(0).platform);
    }
}

TEST_F(ControlsTest, AHostileFileNameFailsTheCheckOfItsItem)
{
    // A name that climbs out of its folder makes the whole item 3 while the check itself still
    // returns S_OK and item 1 is untouched.
    wcscpy(ScanFile(0, 1).FileName, L"..\\evil.txt");
    InstallAll();
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    EXPECT_EQ(3u, Item(0).result);
    EXPECT_EQ(1u, Item(1).result);
}

// ---- Repair ----------------------------------------------------------------------

TEST_F(ControlsTest, RepairInstallsEverythingFromTheBank)
{
    // The check runs first so the Repair entries carry the results the repair acts on.
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    const HWND hPage = CreateWindowExW(0, L"STATIC", L"page", 0, 0, 0, 1, 1, HWND_MESSAGE, NULL, NULL, NULL);
    DWORD dwProcessed = 0, dwPercent = 0;
    DownloadProgressContext context;
    context.pdwProcessedSize = &dwProcessed;
    context.pdwPercent = &dwPercent;
    context.hPageWnd = hPage;
    // The context lets the repair report progress through the two counters and post each step to
    // the page window.
    ASSERT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, &context, kBaseUrl));

    // Every repaired file, every item and the component end at 4.
    EXPECT_EQ(4u, m_pComponent->result);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(4u, Item(i).result) << i;
    }
    EXPECT_EQ(4u, RepairFile(0, 0).result);
    EXPECT_EQ(4u, RepairFile(0, 1).result);
    EXPECT_EQ(4u, RepairFile(1, 0).result);
    EXPECT_EQ(4u, RepairFile(2, 0).result);

    // The control: its file under the name after "ActiveX_", registered.
    EXPECT_EQ(ServedFile(L"VardenTestCtl.dll"), ReadAll(ControlPath()));
    EXPECT_EQ(0, _wcsicmp(ControlPath().c_str(),
                          ReadString(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\InprocServer32", NULL).c_str()));
    // The control's registration also records its version under the class key.
    EXPECT_EQ(L"1.0.0.1", ReadString(HKEY_CLASSES_ROOT, kClassKey, L"Version"));
    EXPECT_EQ(ServedFile(L"VardenCtlHelp.txt"), ReadAll(HelpPath()));
    // The plug-in with its Path and Version.
    EXPECT_EQ(ServedFile(L"VardenTestPlugin.dll"), ReadAll(PluginPath()));
    EXPECT_EQ(PluginPath(), ReadString(HKEY_LOCAL_MACHINE, kPluginKey, L"Path"));
    EXPECT_EQ(L"1.0.0.2", ReadString(HKEY_LOCAL_MACHINE, kPluginKey, L"Version"));
    // The installer ran with /S (without it, it writes nothing).
    EXPECT_EQ("installed\r\n", ReadAll(SetupFolder() + L"\\VardenTestSetup.installed"));
    EXPECT_EQ(0, _wcsicmp((SetupFolder() + L"\\VardenTestSetup.exe").c_str(),
                          ReadString(HKEY_CURRENT_USER, kSetupKey, L"InstalledFrom").c_str()));
    // Nothing staged stays beside the targets.
    WIN32_FIND_DATAW data;
    // No staged .tmp copies may remain in the control folder after the repair.
    HANDLE hFind = FindFirstFileW((ControlFolder() + L"\\*.tmp").c_str(), &data);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hFind);
    if (hFind != INVALID_HANDLE_VALUE) {
        FindClose(hFind);
    }

    // One status post per repaired file, in order, with the file's name.
    std::vector<std::wstring> posted;
    MSG msg;
    // Drains every post; each carries an owned copy of the file name that must be released here.
    while (PeekMessageW(&msg, hPage, WM_VARDEN_UPDATE_DESCRIPTION, WM_VARDEN_UPDATE_DESCRIPTION, PM_REMOVE)) {
        EXPECT_EQ(0x1000Bu, msg.wParam);
        posted.push_back(reinterpret_cast<wchar_t*>(msg.lParam));
        FreeBuffer(reinterpret_cast<void*>(msg.lParam));
    }
    DestroyWindow(hPage);
    EXPECT_EQ((std::vector<std::wstring>{L"VardenTestCtl.dll", L"VardenCtlHelp.txt", L"VardenTestPlugin.dll",
                                         L"VardenTestSetup.exe"}),
              posted);

    // A new check finds everything in place.
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    EXPECT_EQ((std::vector<DWORD>{1, 1, 1, 1}), ScanResults());
    EXPECT_EQ(1u, m_pComponent->result);
    // With everything at 1 there is nothing to repair: a NULL context is accepted and the result
    // stays 1.
    EXPECT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, NULL, kBaseUrl));  // nothing to do
    EXPECT_EQ(1u, m_pComponent->result);
}

TEST_F(ControlsTest, AControlRegisteredElsewhereIsUnregisteredBeforeTheNewOneIsRegistered)
{
    InstallAll();
    const std::wstring old = ControlFolder() + L"\\old\\VardenTestCtl.dll";
    CopyServed(L"VardenTestCtl.dll", old);
    ASSERT_EQ(0u, Regsvr32(old));
    // Deleting the log keeps only the lines the repair itself produces.
    DeleteFileW(m_log.c_str());
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    // A control registered to another path is rated 2 and so gets repaired.
    ASSERT_EQ(2u, RepairFile(0, 0).result);

    ASSERT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, NULL, kBaseUrl));
    EXPECT_EQ(4u, RepairFile(0, 0).result);
    EXPECT_EQ(4u, m_pComponent->result);
    std::string expected = "unregister ";
    std::string oldUtf8, newUtf8;
    // The log is searched as bytes, so both paths are turned into UTF-8 first.
    UTF16ToUTF8(old.c_str(), old.size(), oldUtf8);
    UTF16ToUTF8(ControlPath().c_str(), ControlPath().size(), newUtf8);
    const std::string log = ReadAll(m_log);
    const size_t unregistered = log.find("unregister " + oldUtf8);
    const size_t registered = log.find("register " + newUtf8);
    ASSERT_NE(std::string::npos, unregistered) << log;
    ASSERT_NE(std::string::npos, registered) << log;
    // The old registration must be removed before the new file is registered, or the later
    // unregistration would drop the class again.
    EXPECT_LT(unregistered, registered) << log;
    EXPECT_EQ(0, _wcsicmp(ControlPath().c_str(),
                          ReadString(HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\InprocServer32", NULL).c_str()));
}

TEST_F(ControlsTest, Regsvr32FailingFailsTheRepairAlthoughTheFileWasCopied)
{
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    // Makes the test control's self-registration fail during the repair.
    SetEnvironmentVariableW(L"VARDEN_TESTCTL_FAIL_REGISTER", L"1");
    // The repair still returns S_OK; the failure shows only in the results: control 5, help file
    // 4, item 0 5, item 1 4, component 5, the worse value winning.
    ASSERT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, NULL, kBaseUrl));
    EXPECT_EQ(5u, RepairFile(0, 0).result);
    EXPECT_EQ(4u, RepairFile(0, 1).result);
    EXPECT_EQ(5u, Item(0).result);
    EXPECT_EQ(4u, Item(1).result);
    EXPECT_EQ(5u, m_pComponent->result);
    EXPECT_EQ(ServedFile(L"VardenTestCtl.dll"), ReadAll(ControlPath()));
    // The copied file stays in place although no class key was written.
    EXPECT_EQ(L"<no key>", ReadString(HKEY_CLASSES_ROOT, kClassKey, NULL));
}

TEST_F(ControlsTest, AHostileFileNameIsRefusedAndNothingIsWrittenOutside)
{
    InstallAll();
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    // The check found everything at 1, so the help entry and its item and component are set to 3
    // by hand to make the repair try the renamed entry.
    FileNode& help = RepairFile(0, 1);
    wcscpy(help.FileName, L"..\\evil.dll");
    help.result = 3;
    Item(0).result = 3;
    m_pComponent->result = 3;
    ASSERT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, NULL, kBaseUrl));
    EXPECT_EQ(5u, help.result);
    EXPECT_EQ(5u, Item(0).result);
    const std::wstring parent = ControlFolder().substr(0, ControlFolder().rfind(L'\\'));
    // Neither the climbed-out name nor any staged copy of it may appear in the parent of the
    // control folder.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((parent + L"\\evil.dll").c_str()));
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((parent + L"\\evil.dll*").c_str(), &data);
    EXPECT_EQ(INVALID_HANDLE_VALUE, hFind);
    if (hFind != INVALID_HANDLE_VALUE) {
        FindClose(hFind);
    }
}

TEST_F(ControlsTest, ADownloadThatIsNotTheTemplatesFileLeavesTheOldFile)
{
    InstallAll();
    std::ofstream(HelpPath().c_str(), std::ios::binary | std::ios::app) << "local";
    const std::string before = ReadAll(HelpPath());
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    FileNode& help = RepairFile(0, 1);
    // The appended bytes make the help file rated 2, so it will be downloaded again.
    ASSERT_EQ(2u, help.result);
    // Changing the first digit guarantees the expected hash no longer matches the served file, so
    // the download is refused with 5 and the local file stays as it was.
    help.SHA1[0] = help.SHA1[0] == L'0' ? L'1' : L'0';
    ASSERT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, NULL, kBaseUrl));
    EXPECT_EQ(5u, help.result);
    EXPECT_EQ(before, ReadAll(HelpPath()));
}

TEST_F(ControlsTest, AFileInUseIsMovedAwayAndReplaced)
{
    InstallAll();
    std::ofstream(HelpPath().c_str(), std::ios::binary | std::ios::app) << "in use";
    const std::string before = ReadAll(HelpPath());
    // Open for reading with delete sharing: deleting is refused here while
    // a rename is allowed, as for a library that a browser has loaded.
    UniqueFile inUse(CreateFileW(HelpPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                                 OPEN_EXISTING, 0, NULL));
    ASSERT_TRUE(inUse.valid());
    ASSERT_EQ(S_OK, CheckBrowserPlugin(m_pComponent));
    // The help file cannot be deleted while the handle is open, so the repair must move it away
    // before writing the new one and still reaches 4.
    ASSERT_EQ(S_OK, RepairkBrowserPlugin(m_pComponent, NULL, kBaseUrl));
    EXPECT_EQ(4u, RepairFile(0, 1).result);
    EXPECT_EQ(ServedFile(L"VardenCtlHelp.txt"), ReadAll(HelpPath()));
    // Deleted at once, or moved to the first free name of the temporary folder.
    const std::string moved = ReadAll(m_temp.File(L"varden-rnoccp-exec-0"));
    EXPECT_TRUE(moved == "<missing>" || moved == before);
}

}  // namespace
