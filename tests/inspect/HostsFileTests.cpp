// The hosts check and repair on throw-away hosts files: whole host-name
// fields only, comments kept, attribute bits restored, an unreadable file
// left as it was.
#include "inspect/HostsFile.h"

#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The test profile's e-banking host, the bare name the check compares.
const char kHost[] = "ebank.varden.test";
const wchar_t kHostW[] = L"ebank.varden.test";

// Points the hosts functions at a file in a fresh folder for one test.
class HostsFileTest : public testing::Test {
protected:
    void SetUp() override { SetHostsFilePath(Hosts().c_str()); }
    void TearDown() override
    {
        SetFileAttributesW(Hosts().c_str(), FILE_ATTRIBUTE_NORMAL);
        SetHostsFilePath(NULL);
    }
    std::wstring Hosts() const { return m_dir.File(L"hosts"); }
    void Write(const std::string& text) const { m_dir.WriteBytes(L"hosts", text); }
    std::string Read() const { return m_dir.ReadBytes(L"hosts"); }
    // Names in the folder besides the hosts file (staged leftovers).
    int OtherFiles() const
    {
        WIN32_FIND_DATAW data;
        HANDLE hFind = FindFirstFileW((m_dir.Path() + L"\\*").c_str(), &data);
        int nOthers = 0;
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                nOthers += (name != L"." && name != L".." && name != L"hosts") ? 1 : 0;
            } while (FindNextFileW(hFind, &data));
            FindClose(hFind);
        }
        return nOthers;
    }

    TempDir m_dir;
};

}  // namespace

TEST(HostsLineMapsName, WholeHostNameFieldsOfActiveLines)
{
    struct Case {
        const char* line;
        bool want;
    };
    const Case cases[] = {
        {"1.2.3.4 ebank.varden.test", true},
        {"1.2.3.4\tebank.varden.test", true},
        {"  \t1.2.3.4   ebank.varden.test  ", true},       // blanks before the address: still active
        {"1.2.3.4 EBANK.Varden.TEST", true},               // letter case does not matter
        {"1.2.3.4 www.other.test ebank.varden.test", true},  // any name field of the line
        {"1.2.3.4 ebank.varden.test# a comment", true},
        {"1.2.3.4 ebank.varden.test # a comment", true},
        {"# 1.2.3.4 ebank.varden.test", false},
        {"   \t# 1.2.3.4 ebank.varden.test", false},
        {"1.2.3.4 other.test # ebank.varden.test", false},  // only in the comment
        {"1.2.3.4 myebank.varden.test", false},             // contains the name, is another host
        {"1.2.3.4 ebank.varden.test.example", false},
        {"1.2.3.4 ebank.varden.tes", false},
        {"ebank.varden.test", false},                       // an address field, no host names
        {"", false},
        {" \t ", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(c.want, HostsLineMapsName(c.line, kHost));
    }
}

TEST(ReduceHostsCheckName, BareHostOfTheCheckUrls)
{
    EXPECT_EQ(L"ebank.varden.test", ReduceHostsCheckName(L"https://ebank.varden.test/per"));
    EXPECT_EQ(L"ebank.varden.test", ReduceHostsCheckName(L"https://ebank.varden.test:9444/ent"));
    EXPECT_EQ(L"ebank.varden.test", ReduceHostsCheckName(L"ebank.varden.test"));
    // The deployment's names all come down to the e-banking host.
    for (const std::wstring& name : GetHostsCheckNames()) {
        EXPECT_EQ(kHostW, ReduceHostsCheckName(name));
    }
}

TEST(GetHostsFilePath, SystemFileUnlessOverridden)
{
    SetHostsFilePath(NULL);
    std::wstring path;
    ASSERT_EQ(S_OK, GetHostsFilePath(path));
    wchar_t wszSystem[MAX_PATH] = {};
    GetSystemDirectoryW(wszSystem, MAX_PATH);
    EXPECT_EQ(std::wstring(wszSystem) + L"\\drivers\\etc\\hosts", path);
    SetHostsFilePath(L"C:\\elsewhere\\hosts");
    ASSERT_EQ(S_OK, GetHostsFilePath(path));
    EXPECT_EQ(L"C:\\elsewhere\\hosts", path);
    SetHostsFilePath(L"");
    ASSERT_EQ(S_OK, GetHostsFilePath(path));
    EXPECT_EQ(std::wstring(wszSystem) + L"\\drivers\\etc\\hosts", path);
}

TEST_F(HostsFileTest, NoFileIsValidAndRepairLeavesNone)
{
    BOOL bValid = FALSE;
    ASSERT_EQ(S_OK, CheckHostFile(&bValid));
    EXPECT_TRUE(bValid);
    EXPECT_EQ(S_OK, RepairHostFile());
    EXPECT_FALSE(m_dir.Exists(L"hosts"));
    EXPECT_EQ(0, OtherFiles());
}

TEST_F(HostsFileTest, FileWithoutTheHostIsValidAndNotRewritten)
{
    const std::string text = "# comment ebank.varden.test\n127.0.0.1 localhost\n1.2.3.4 myebank.varden.test\n";
    Write(text);
    BOOL bValid = FALSE;
    ASSERT_EQ(S_OK, CheckHostFile(&bValid));
    EXPECT_TRUE(bValid);
    EXPECT_EQ(S_OK, IsMappedHostName(kHostW));
    EXPECT_EQ(S_OK, RemoveSpecificHostNameFromHostsFile(kHostW));
    EXPECT_EQ(text, Read());  // byte for byte: LF line ends and all
}

// The redirect goes, every other line stays as it was (comments, blank
// lines, the unrelated host containing the name), and the file keeps its
// read-only, hidden and system bits.
TEST_F(HostsFileTest, RedirectRemovedEverythingElseKept)
{
    Write("# Copyright line\r\n"
          "\r\n"
          "127.0.0.1       localhost\r\n"
          "   \t# 6.6.6.6 ebank.varden.test\r\n"
          "6.6.6.6 ebank.varden.test\r\n"
          "\t6.6.6.7\tEBANK.VARDEN.TEST www.varden.test # both go\r\n"
          "5.5.5.5 myebank.varden.test ebank.varden.test.example\r\n"
          "\r\n"
          "10.0.0.1 intranet");
    const DWORD dwBits = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(SetFileAttributesW(Hosts().c_str(), dwBits));

    BOOL bValid = TRUE;
    ASSERT_EQ(S_OK, CheckHostFile(&bValid));
    EXPECT_FALSE(bValid);
    EXPECT_EQ(HOSTS_E_NAME_MAPPED, IsMappedHostName(kHostW));

    TraceCapture capture;
    ASSERT_EQ(S_OK, RepairHostFileEx(&bValid));
    EXPECT_TRUE(bValid);
    EXPECT_EQ("# Copyright line\r\n"
              "\r\n"
              "127.0.0.1       localhost\r\n"
              "   \t# 6.6.6.6 ebank.varden.test\r\n"
              "5.5.5.5 myebank.varden.test ebank.varden.test.example\r\n"
              "\r\n"
              "10.0.0.1 intranet\r\n",
              Read());
    const DWORD dwAfter = GetFileAttributesW(Hosts().c_str());
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, dwAfter);
    EXPECT_EQ(dwBits, dwAfter & dwBits);
    EXPECT_EQ(0, OtherFiles());
    EXPECT_TRUE(capture.FindStep(L"RemoveSpecificHostNameFromHostsFile - Lines removed: 2"));

    ASSERT_EQ(S_OK, CheckHostFile(&bValid));
    EXPECT_TRUE(bValid);
}

TEST_F(HostsFileTest, PlainFileStaysPlain)
{
    Write("6.6.6.6 ebank.varden.test\n127.0.0.1 localhost\n");
    ASSERT_EQ(S_OK, RepairHostFile());
    EXPECT_EQ("127.0.0.1 localhost\r\n", Read());
    const DWORD dwAfter = GetFileAttributesW(Hosts().c_str());
    EXPECT_EQ(0u, dwAfter & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
}

// A file that another program holds open without sharing cannot be read: the
// check calls it invalid, and the repair fails and changes nothing.
TEST_F(HostsFileTest, UnreadableFileLeftUntouched)
{
    const std::string text = "6.6.6.6 ebank.varden.test\n127.0.0.1 localhost\n";
    Write(text);
    HANDLE hLock = CreateFileW(Hosts().c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hLock);
    BOOL bValid = TRUE;
    EXPECT_EQ(S_OK, CheckHostFile(&bValid));
    EXPECT_FALSE(bValid);
    EXPECT_EQ(HOSTS_E_OPEN_FAILED, IsMappedHostName(kHostW));
    EXPECT_EQ(HOSTS_E_OPEN_FAILED, RemoveSpecificHostNameFromHostsFile(kHostW));
    EXPECT_EQ(HOSTS_E_OPEN_FAILED, RepairHostFileEx(&bValid));
    EXPECT_FALSE(bValid);
    CloseHandle(hLock);
    EXPECT_EQ(text, Read());
    EXPECT_EQ(0, OtherFiles());
}

TEST_F(HostsFileTest, EmptyNameRefused)
{
    Write("6.6.6.6 ebank.varden.test\n");
    EXPECT_EQ(E_INVALIDARG, IsMappedHostName(L""));
    EXPECT_EQ(E_INVALIDARG, IsMappedHostName(NULL));
    EXPECT_EQ(E_INVALIDARG, RemoveSpecificHostNameFromHostsFile(L""));
    EXPECT_EQ("6.6.6.6 ebank.varden.test\n", Read());
}

TEST_F(HostsFileTest, OSVersionAndHostsItem)
{
    Write("6.6.6.6 ebank.varden.test\n");
    std::wstring version;
    BOOL bValid = TRUE;
    ASSERT_EQ(S_OK, CheckOSVersionHostFile(version, &bValid));
    EXPECT_FALSE(bValid);
    EXPECT_EQ(0u, version.find(L"Microsoft "));
}
