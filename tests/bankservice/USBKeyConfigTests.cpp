// The USB-key configuration: the key-type list from the enciphered
// "USBKeyConfig.dat", its defaults, the library paths, and the key-list
// comparison. Nothing here loads a vendor library.
#include "bankservice/USBKeyInterface.h"

#include "../core/ConfigFixtures.h"

#include <gtest/gtest.h>

#include <windows.h>

TEST(USBKeyConfig, ConfigurationFile)
{
    // The key libraries are the entries under the "USBKey\" folder. The lowercase "usbkey\" entry
    // is still taken, so the match ignores case. The program file and the library under "Skins\"
    // are dropped. Kept entries stay in File01..FileNN order, giving types 8 then 1.
    const std::string kTwoKeyTypes =
        "[ComponentsUpdate]\r\nCount=4\r\n"
        "File01=Remedra.exe\r\nFile02=USBKey\\Key.VRD.TodosPreSecond.x86.dll\r\n"
        "File03=usbkey\\Key.VRD.FeiTianFirst.x86.dll\r\nFile04=Skins\\USBKey.dll\r\n"
        "[Remedra.exe]\r\nType=4\r\n"
        "[USBKey\\Key.VRD.TodosPreSecond.x86.dll]\r\nType=8\r\n"
        "[usbkey\\Key.VRD.FeiTianFirst.x86.dll]\r\nType=1\r\n"
        "[Skins\\USBKey.dll]\r\nType=2\r\n";
    struct ConfigCase {
        const char* name;
        std::string plain;   // empty: a file that is not enciphered
        std::vector<DWORD> types;
        std::vector<std::wstring> paths;
    };
    // The list the program falls back to whenever the file yields no key library: one entry per
    // type bit, in ascending order.
    const std::vector<DWORD> kDefaults = {1, 2, 4, 8};
    // In the escaping-paths case only "USBKey\good.dll" survives. A ".." climb, a drive-rooted
    // path and a UNC path are each refused even though each names a USBKey folder, so the expected
    // types are just {8}.
    const ConfigCase cases[] = {
        {"key files in file order, others skipped", kTwoKeyTypes, {8, 1},
         {L"USBKey\\Key.VRD.TodosPreSecond.x86.dll", L"usbkey\\Key.VRD.FeiTianFirst.x86.dll"}},
        {"a type of its own for a library", "[ComponentsUpdate]\r\nCount=1\r\nFile01=USBKey\\Custom.dll\r\n"
                                            "[USBKey\\Custom.dll]\r\nType=16\r\n",
         {16}, {L"USBKey\\Custom.dll"}},
        {"no key file at all gives the defaults", "[ComponentsUpdate]\r\nCount=1\r\nFile01=Remedra.exe\r\n", kDefaults, {}},
        {"Count missing gives the defaults", "[ComponentsUpdate]\r\nFile01=USBKey\\a.dll\r\n[USBKey\\a.dll]\r\nType=1\r\n",
         kDefaults, {}},
        {"a damaged file gives the defaults", "", kDefaults, {}},
        {"paths that leave the program folder are skipped",
         "[ComponentsUpdate]\r\nCount=4\r\nFile01=USBKey\\..\\..\\Windows\\evil.dll\r\nFile02=C:\\USBKey\\evil.dll\r\n"
         "File03=\\\\server\\USBKey\\evil.dll\r\nFile04=USBKey\\good.dll\r\n"
         "[USBKey\\..\\..\\Windows\\evil.dll]\r\nType=1\r\n[C:\\USBKey\\evil.dll]\r\nType=2\r\n"
         "[\\\\server\\USBKey\\evil.dll]\r\nType=4\r\n[USBKey\\good.dll]\r\nType=8\r\n",
         {8}, {L"USBKey\\good.dll"}},
        {"a type that is not a number is skipped",
         "[ComponentsUpdate]\r\nCount=2\r\nFile01=USBKey\\a.dll\r\nFile02=USBKey\\b.dll\r\n"
         "[USBKey\\a.dll]\r\nType=x\r\n[USBKey\\b.dll]\r\nType=2\r\n",
         {2}, {L"USBKey\\b.dll"}},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempProgramDir dir;
        if (c.plain.empty()) {
            // An empty plain text stands for a damaged file. The raw INI text is written without
            // encipherment, and the reader must reject it in favour of the defaults while the call
            // itself still succeeds.
            dir.WriteBytes(L"USBKeyConfig.dat", "[ComponentsUpdate]\r\nCount=1\r\n");
        } else {
            WriteEnciphered(dir, L"USBKeyConfig.dat", c.plain);
        }
        KeyDriverConfigList list;
        // Each case gets a fresh folder and a fresh list. The call must report S_OK even when it
        // falls back to the defaults.
        ASSERT_EQ(S_OK, GetKeyDriverConfiguration(list));
        std::vector<DWORD> types;
        std::vector<std::wstring> paths;
        for (const KeyDriverConfigNode& node : list) {
            types.push_back(node.Type);
            paths.push_back(node.LibraryPath);
        }
        EXPECT_EQ(c.types, types);
        // Cases with an empty path list check only the types; the default entries' paths are
        // checked in the next test.
        if (!c.paths.empty()) {
            EXPECT_EQ(c.paths, paths);
        }
        // Whichever case ran, the folder holds only the enciphered file after the call, so any
        // deciphered copy is gone by the time the call returns.
        EXPECT_EQ((std::vector<std::wstring>{L"USBKeyConfig.dat"}), ListFolder(dir.Path()))
            << "the plain file never outlives the call";
    }
}

TEST(USBKeyConfig, ListFunctionsWantAnEmptyList)
{
    TempProgramDir dir;
    KeyDriverConfigList list;
    // The program folder is empty, so the defaults give four entries: the type-1 library first and
    // the type-8 library fourth.
    ASSERT_EQ(S_OK, SetDefaultKeyDriverConfigList(list));
    ASSERT_EQ(4u, list.size());
    EXPECT_STREQ(L"USBKey\\Key.VRD.FeiTianFirst.x86.dll", list[0].LibraryPath);
    EXPECT_STREQ(L"USBKey\\Key.VRD.TodosPreSecond.x86.dll", list[3].LibraryPath);
    // Every list-filling call refuses a list that already holds entries with E_INVALIDARG, and
    // neither clears it nor appends to it.
    EXPECT_EQ(E_INVALIDARG, SetDefaultKeyDriverConfigList(list));
    EXPECT_EQ(E_INVALIDARG, LoadKeyDriverConfigList(list));
    EXPECT_EQ(E_INVALIDARG, GetKeyDriverConfiguration(list));
    EXPECT_EQ(4u, list.size()) << "a refused call leaves the list alone";
    ReleaseKeyDriverConfigList(list);
    EXPECT_TRUE(list.empty());
    // Once released, the list is empty and accepted again. LoadKeyDriverConfigList itself does not
    // fall back: with no file it reports file-not-found and leaves the list empty.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), LoadKeyDriverConfigList(list));
    EXPECT_TRUE(list.empty());
}

TEST(USBKeyConfig, LibraryPathComesFromTheFirstNodeOfTheType)
{
    TempProgramDir dir;
    WriteEnciphered(dir, L"USBKeyConfig.dat",
                    "[ComponentsUpdate]\r\nCount=3\r\nFile01=USBKey\\First.dll\r\nFile02=USBKey\\Second.dll\r\n"
                    "File03=USBKey\\Sub\\Third.dll\r\n"
                    "[USBKey\\First.dll]\r\nType=2\r\n[USBKey\\Second.dll]\r\nType=2\r\n"
                    "[USBKey\\Sub\\Third.dll]\r\nType=32\r\n");
    // Fills the process-wide list that GetKeyLibraryPath and LoadUSBKeyFunctionLibrary read, here
    // from the folder's three entries.
    ASSERT_EQ(S_OK, InitializeKeyDriverConfigList());
    ASSERT_EQ(3u, GetProcessKeyDriverConfigList().size());

    wchar_t wszPath[MAX_PATH] = {};
    // Type 2 is configured twice and the first node wins. The returned path is the relative entry
    // joined to the program folder.
    ASSERT_EQ(S_OK, GetKeyLibraryPath(wszPath, 2));
    EXPECT_EQ(dir.File(L"USBKey\\First.dll"), wszPath);
    ASSERT_EQ(S_OK, GetKeyLibraryPath(wszPath, 32));
    EXPECT_EQ(dir.File(L"USBKey\\Sub\\Third.dll"), wszPath);

    TraceCapture capture;
    // An unconfigured type yields an empty relative path, which the function reports as
    // E_INVALIDARG and logs as a step line.
    EXPECT_EQ(E_INVALIDARG, GetKeyLibraryPath(wszPath, 1)) << "a type that is not configured";
    ExpectStepLine(capture, L"GetKeyLibraryPath - Check key driver type. [Reason:wcslen(wszFileRelativePath) <= 0]",
                   E_INVALIDARG);
    // The handle is preset to a non-null value to show that a failed load writes NULL back.
    HMODULE hModule = reinterpret_cast<HMODULE>(1);
    EXPECT_EQ(E_INVALIDARG, LoadUSBKeyFunctionLibrary(1, &hModule));
    EXPECT_EQ(NULL, hModule);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), LoadUSBKeyFunctionLibrary(2, &hModule))
        << "configured, but no library there";
    ExpectStepLine(capture, L"LoadUSBKeyFunctionLibrary - LoadLibrary [Reason:hKeyLib == NULL]",
                   HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    // None of the configured libraries exists on disk, so no type answers and the combined mask
    // stays 0.
    DWORD dwMask = 0;
    EXPECT_EQ(S_OK, GetInsertUSBKeyCombineMark(&dwMask));
    EXPECT_EQ(0u, dwMask);
}

TEST(USBKeyConfig, CSPInfoSetIsEqualComparesKeysAndCertificateCounts)
{
    // Builds a key list with one key per element, each holding that many default-constructed
    // certificates.
    auto keys = [](std::initializer_list<size_t> certificates) {
        USBKeyCSPInfoList list;
        for (size_t n : certificates) {
            USBKeyCSPInfo key;
            key.Certificates.resize(n);
            list.push_back(key);
        }
        return list;
    };
    struct Case {
        USBKeyCSPInfoList first, second;
        BOOL equal;
    };
    // Equality needs the same number of keys and, position by position, the same certificate
    // count. {1,0} against {0,1} differs, so order matters; the certificates here are all
    // default-constructed, so their contents play no part.
    const Case cases[] = {
        {keys({}), keys({}), TRUE},
        {keys({1, 0}), keys({1, 0}), TRUE},
        {keys({1}), keys({1, 0}), FALSE},
        {keys({1, 0}), keys({0, 1}), FALSE},
        {keys({2}), keys({1}), FALSE},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.equal, CSPInfoSetIsEqual(c.first, c.second));
    }
}
