// The component update against the demo bank: each test publishes its own
// small index and package below the bank's download root (PublishedTree) and
// runs the update into a throw-away program directory.
//
// Some tests let the code under test start a program: the updater's copy of
// this test program or the "restarted" program. Those copies inherit an
// environment that makes them run no tests, and they are waited for.
#include "core/Update.h"

#include "core/BillBoard.h"
#include "core/FileTrust.h"
#include "core/Misc.h"
#include "core/NetError.h"
#include "core/NetUrl.h"
#include "platform/Owners.h"
#include "platform/ProgramDir.h"
#include "support/DemoBank.h"
#include "support/PlainListener.h"
#include "support/PublishedTree.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// Win32 error codes in their HRESULT form, written out so that the expectations compare plain
// numbers; the names say which error each one is.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kInvalidData = static_cast<HRESULT>(0x8007000D);
constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);
// Set only while a StartedCopies object lives, so a process that finds it set knows it was started
// by the code under test and not by the test runner.
constexpr wchar_t kStartedCopyVariable[] = L"VARDEN_UPDATE_TESTS_STARTED_COPY";

std::string Narrow(const std::wstring& text)
{
    // Each wide character is cut to its low byte, so the index text carries the same names that
    // the wide fields hold.
    return std::string(text.begin(), text.end());  // the tests' names are ASCII
}

// SHA-1 as lower-case hex, computed here rather than by the code under test.
std::wstring Sha1Hex(const std::string& bytes)
{
    UniqueCryptProv provider;
    UniqueCryptHash hash;
    BYTE digest[20] = {};
    DWORD cbDigest = sizeof(digest);
    // The four calls run in order and short-circuit: the first one that fails skips the rest,
    // records a test failure and yields an empty digest, which then matches no real file.
    if (!CryptAcquireContextW(provider.put(), NULL, NULL, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT) ||
        !CryptCreateHash(provider.get(), CALG_SHA1, 0, 0, hash.put()) ||
        !CryptHashData(hash.get(), reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()), 0) ||
        !CryptGetHashParam(hash.get(), HP_HASHVAL, digest, &cbDigest, 0)) {
        ADD_FAILURE() << "SHA-1 failed";
        return std::wstring();
    }
    std::wstring hex;
    // A SHA-1 digest is 20 bytes, so the result is always 40 hex characters.
    for (BYTE b : digest) {
        wchar_t wszByte[3] = {};
        // The count of 2 lets _snwprintf fill both characters without room for a terminator; the
        // zeroed array supplies it, so each pass appends exactly two digits.
        _snwprintf(wszByte, 2, L"%02x", b);
        hex += wszByte;
    }
    return hex;
}

std::wstring OwnPath()
{
    wchar_t wszPath[MAX_PATH] = {};
    GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    return wszPath;
}

// This test program, signed by the build with the test code signer.
const std::string& SignedProgramBytes()
{
    // A function-local static, read once per process: every call returns the same object, which is
    // what later tests use when they tell cases apart by comparing addresses.
    static const std::string bytes = ReadFileBytes(OwnPath());
    return bytes;
}

// The same bytes with one changed in the middle: the signature no longer holds.
std::string TamperedProgramBytes()
{
    std::string bytes = SignedProgramBytes();
    // XOR with a nonzero value always changes the byte; for a 1000-byte program, byte 500 changes
    // and the length stays the same.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5A);
    return bytes;
}

// One file of a published package and its index entry.
struct PackageFile {
    // Also the key under the index's Count section, so two files with one name would give two
    // sections with the same header.
    std::wstring name;     // section name and name below "Download\"
    std::string bytes;
    std::wstring target;   // TargetPath
    std::wstring url;      // URL; also where the file is published (else under name)
    // Written into the index as NeedVerify; 1 marks a file whose signature is checked before it
    // counts.
    LONG needVerify = 0;
    // Lets a test publish a Size that disagrees with the bytes while the SHA1 line still describes
    // the real bytes.
    std::wstring size;     // Size as written; empty: the real size
};

std::string IndexText(const std::vector<PackageFile>& files)
{
    // The Count line always matches the number of files, so the File keys never fall short of it
    // here.
    std::string text = "[ComponentsUpdate]\r\nCount=" + std::to_string(files.size()) + "\r\n";
    char key[16] = {};
    for (size_t i = 0; i < files.size(); ++i) {
        // Two digits with zero padding: the third file becomes "File03"; a 100th would get three
        // digits, and the 16-byte buffer holds either.
        snprintf(key, sizeof(key), "File%02u", static_cast<unsigned>(i + 1));
        text += key + std::string("=") + Narrow(files[i].name) + "\r\n";
    }
    for (const PackageFile& file : files) {
        text += "\r\n[" + Narrow(file.name) + "]\r\n";
        // With two files, the index lists "File01" and "File02" first, then one section per file
        // in the same order.
        text += "Size=" + (file.size.empty() ? std::to_string(file.bytes.size()) : Narrow(file.size)) + "\r\n";
        // The digest is always taken from the bytes actually published, even when Size was
        // overridden.
        text += "SHA1=" + Narrow(Sha1Hex(file.bytes)) + "\r\n";
        text += "TargetPath=" + Narrow(file.target) + "\r\n";
        // Type and State are always 0 and IsX86File always 1, so the tests vary only the fields
        // they care about.
        text += "Type=0\r\nState=0\r\nNeedVerify=" + std::to_string(file.needVerify) + "\r\nIsX86File=1\r\n";
        // Without a URL line the reader has to fall back to the file's own name, which is where
        // Publish puts it.
        if (!file.url.empty()) {
            text += "URL=" + Narrow(file.url) + "\r\n";
        }
    }
    return text;
}

void Publish(const PublishedTree& tree, const std::vector<PackageFile>& files)
{
    for (const PackageFile& file : files) {
        // A file with a URL is placed at that relative path on the server, so the download has to
        // follow URL instead of the name.
        tree.Write(file.url.empty() ? file.name : file.url, file.bytes);
    }
    // The index is written after every file it names.
    tree.Write(REMEDRA_INDEX_NAME, IndexText(files));
}

// The entry that the index of files would give, with a State.
RemedraFileEntry Entry(const PackageFile& file, LONG lState)
{
    // Type is left at its default, as the index text always writes 0.
    RemedraFileEntry entry;
    entry.Name = file.name;
    // The real byte count, never PackageFile::size, so entries built here always describe the
    // bytes placed in Download.
    entry.Size = static_cast<DWORD>(file.bytes.size());
    entry.State = lState;
    entry.NeedVerify = file.needVerify;
    entry.IsX86File = 1;
    entry.URL = file.url;
    entry.TargetPath = file.target;
    entry.SHA1 = Sha1Hex(file.bytes);
    return entry;
}

// Every file below a folder, by its relative path, with its content.
void CollectTree(const std::wstring& root, const std::wstring& relative, std::map<std::wstring, std::string>& files)
{
    WIN32_FIND_DATAW data = {};
    // At the top level the relative path is empty, so no leading separator is added to either the
    // folder or the child names.
    const std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") {
            continue;
        }
        const std::wstring child = relative.empty() ? name : relative + L"\\" + name;
        // A folder is recorded under its path with a trailing backslash and empty content before
        // its children, so an empty folder still shows up in a snapshot and a comparison notices a
        // folder that appears or vanishes; e.g. "sub\\" comes before "sub\\a.txt".
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            files[child + L"\\"] = std::string();
            CollectTree(root, child, files);
        } else {
            // Reads each file in full, so two snapshots are equal only when names and contents
            // both match.
            files[child] = ReadFileBytes(root + L"\\" + child);
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
}

std::map<std::wstring, std::string> Snapshot(const std::wstring& root)
{
    std::map<std::wstring, std::string> files;
    // Starts with an empty relative path, so the keys are relative to root.
    CollectTree(root, std::wstring(), files);
    return files;
}

std::vector<std::wstring> Names(const std::map<std::wstring, std::string>& files)
{
    // The map keeps its keys sorted, so the names come out in that order and tests can compare
    // against a sorted literal list.
    std::vector<std::wstring> names;
    for (const auto& file : files) {
        names.push_back(file.first);
    }
    return names;
}

bool HasTemporaries(const std::wstring& root)
{
    for (const auto& file : Snapshot(root)) {
        const std::wstring& name = file.first;
        // A substring test on the whole relative path, folders included, so a leftover staging or
        // aside file anywhere below root counts.
        if (name.find(L".tmp") != std::wstring::npos || name.find(L".old") != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

class RecordingSink : public UpdateSink {
public:
    void OnUpdateStep(UpdateStep step, const RemedraFileEntry* pEntry, LPCWSTR lpwPath, HRESULT hr) override
    {
        // A step without an entry is recorded with an empty name, so tests can match steps by
        // entry name with a plain string compare.
        steps.push_back({step, pEntry != nullptr ? pEntry->Name : std::wstring(), lpwPath, hr});
    }
    void OnUpdateMessage(LPCWSTR lpwCaption, LPCWSTR lpwText) override { messages.push_back({lpwCaption, lpwText}); }

    // A linear scan; the recorded steps keep the order in which they were reported.
    bool Has(UpdateStep step) const
    {
        for (const Step& s : steps) {
            if (s.step == step) {
                return true;
            }
        }
        return false;
    }

    struct Step {
        UpdateStep step;
        std::wstring name;
        std::wstring path;
        HRESULT hr;
    };
    std::vector<Step> steps;
    std::vector<std::pair<std::wstring, std::wstring>> messages;
};

// While it lives, programs that the code under test starts (copies of this
// test program) run no tests and start nothing themselves. Its end waits for
// the processes that the trace says were started.
class StartedCopies {
public:
    StartedCopies()
    {
        // A filter of "-*" excludes every test, so a started copy of this program starts and ends
        // without running anything.
        SetEnvironmentVariableW(L"GTEST_FILTER", L"-*");
        SetEnvironmentVariableW(kStartedCopyVariable, L"1");
    }
    // Clears both variables again, so later tests and processes do not inherit them; waiting is
    // left to WaitForStarted, which needs the trace.
    ~StartedCopies()
    {
        SetEnvironmentVariableW(L"GTEST_FILTER", NULL);
        SetEnvironmentVariableW(kStartedCopyVariable, NULL);
    }
    // Copying is refused because each object's end clears the shared environment, which would end
    // the protection while another object still counted on it.
    StartedCopies(const StartedCopies&) = delete;
    StartedCopies& operator=(const StartedCopies&) = delete;

    // The ids of the processes started, from the trace.
    static std::vector<DWORD> StartedIds(const TraceCapture& trace)
    {
        std::vector<DWORD> ids;
        const std::wstring marker = L"StartProgram - Process id: ";
        for (const std::wstring& line : trace.StepLines()) {
            const size_t at = line.find(marker);
            // The id is read as a decimal number right after the marker; "StartProgram - Process
            // id: 4312" gives 4312, and text without digits gives 0.
            if (at != std::wstring::npos) {
                ids.push_back(wcstoul(line.c_str() + at + marker.size(), NULL, 10));
            }
        }
        return ids;
    }

    static void WaitForStarted(const TraceCapture& trace)
    {
        for (DWORD dwId : StartedIds(trace)) {
            // Only SYNCHRONIZE is asked for, the right a wait needs; an id that can no longer be
            // opened is skipped, as such a process has nothing left to wait for.
            UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, dwId));
            if (process) {
                // Waits up to 60 seconds for each process in turn, so a copy that hangs fails the
                // test and does not block it forever.
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.get(), 60000)) << "started copy still runs";
            }
        }
    }
};

// Whether the trace holds a failed step line with the fragment and the code.
bool LoggedFailure(const TraceCapture& trace, const std::wstring& fragment, HRESULT hrCode)
{
    for (const TraceRecord& record : trace.Records()) {
        // All three conditions must hold on one record: a step error, the exact code and the
        // fragment somewhere in its text.
        if (record.message == TRACE_MSG_STEP_ERROR && record.code == hrCode &&
            record.text.find(fragment) != std::wstring::npos) {
            return true;
        }
    }
    return false;
}

bool IsStartedCopy()
{
    // With no buffer, GetEnvironmentVariableW returns the size the value needs when the variable
    // is set and 0 when it is not, so any nonzero result means set.
    return GetEnvironmentVariableW(kStartedCopyVariable, NULL, 0) != 0;
}

}  // namespace

// ---- The index -----------------------------------------------------------------

TEST(RemedraIndex, EntriesKeepTheirFieldsAndOrder)
{
    TempProgramDir dir;
    // File01 names b.dll and File02 names a.txt while the a.txt section comes first in the text,
    // so the list has to follow the File keys and not the order of the sections.
    dir.WriteBytes(L"index.ini",
                   "[ComponentsUpdate]\r\nCount=2\r\nFile01=b.dll\r\nFile02=a.txt\r\n"
                   "[a.txt]\r\nTargetPath=a.txt\r\nSize=\r\n"
                   "[b.dll]\r\nSize=123\r\nType=-4\r\nState=7\r\nNeedVerify=1\r\nIsX86File=\r\n"
                   "TargetPath=USBKey\\b.dll\r\nSHA1=ABCDEF\r\nURL=pkg/b.dll\r\n");
    std::vector<RemedraFileEntry> list;
    ASSERT_EQ(S_OK, ReadRemedraFileList(dir.File(L"index.ini").c_str(), list));
    ASSERT_EQ(2u, list.size());
    const RemedraFileEntry& b = list[0];
    EXPECT_EQ(L"b.dll", b.Name);
    EXPECT_EQ(123u, b.Size);
    EXPECT_EQ(-4, b.Type);
    EXPECT_EQ(7, b.State);
    EXPECT_EQ(1, b.NeedVerify);
    EXPECT_EQ(0, b.IsX86File) << "an empty value reads as 0";
    EXPECT_EQ(L"USBKey\\b.dll", b.TargetPath);
    EXPECT_EQ(L"ABCDEF", b.SHA1);
    EXPECT_EQ(L"pkg/b.dll", b.URL);
    const RemedraFileEntry& a = list[1];
    EXPECT_EQ(L"a.txt", a.Name);
    // The a.txt section has an empty Size, which reads as 0 like the empty IsX86File above.
    EXPECT_EQ(0u, a.Size);
    EXPECT_EQ(0, a.NeedVerify);
    EXPECT_EQ(L"", a.URL);
    EXPECT_EQ(L"", a.SHA1);
}

TEST(RemedraIndex, CountDecidesTheEntries)
{
    struct Case {
        const char* why;
        std::string text;
        HRESULT want;
        size_t cWant;
    };
    // A Count of 0 gives no entries even though File01 exists, a negative Count gives none, a
    // missing Count is damaged data, and a Count above the File keys is an invalid argument.
    const Case cases[] = {
        {"Count 0", "[ComponentsUpdate]\r\nCount=0\r\nFile01=a.txt\r\n[a.txt]\r\nTargetPath=a.txt\r\n", S_OK, 0},
        {"no Count", "[ComponentsUpdate]\r\nFile01=a.txt\r\n[a.txt]\r\nTargetPath=a.txt\r\n", kInvalidData, 0},
        {"negative Count", "[ComponentsUpdate]\r\nCount=-3\r\n", S_OK, 0},
        {"Count above the entries", "[ComponentsUpdate]\r\nCount=2\r\nFile01=a.txt\r\n[a.txt]\r\nTargetPath=a.txt\r\n",
         E_INVALIDARG, 0},
    };
    TempProgramDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        dir.WriteBytes(L"index.ini", c.text);
        // The list starts with one element so that a success can be told apart by its new size and
        // a refusal by the unchanged single element.
        std::vector<RemedraFileEntry> list(1);
        EXPECT_EQ(c.want, ReadRemedraFileList(dir.File(L"index.ini").c_str(), list));
        if (SUCCEEDED(c.want)) {
            EXPECT_EQ(c.cWant, list.size());
        } else {
            EXPECT_EQ(1u, list.size()) << "a refused index leaves the list as it was";
        }
    }
}

// What a broken server, a proxy's error page or a cut transfer delivers is a
// damaged index, never "no files".
TEST(RemedraIndex, ADamagedIndexIsAnErrorNotAnEmptyPackage)
{
    const std::string entry = "[ComponentsUpdate]\r\nCount=1\r\nFile01=a.txt\r\n[a.txt]\r\nTargetPath=a.txt\r\n";
    std::string random(4096, '\0');
    // The bytes come from the index alone, so every run tests the same content and a failure
    // repeats.
    for (size_t i = 0; i < random.size(); ++i) {
        random[i] = static_cast<char>((i * 7919 + (i >> 3) * 31) & 0xFF);
    }
    struct Case {
        const char* why;
        std::string text;
    };
    const Case cases[] = {
        {"random bytes", random},
        {"empty file", ""},
        {"an error page", "<html><body>502 Bad Gateway</body></html>\r\n"},
        {"another section only", "[Update]\r\nCount=1\r\n"},
        {"empty section", "[ComponentsUpdate]\r\n[a.txt]\r\nSize=1\r\n"},
        {"Count not a number", "[ComponentsUpdate]\r\nCount=two\r\n"},
        {"Count beyond 32 bits", "[ComponentsUpdate]\r\nCount=4294967297\r\n"},
        {"Size not a number", entry + "Size=12a\r\n"},
        {"Size negative", entry + "Size=-1\r\n"},
        {"Size above 4 GiB", entry + "Size=4294967296\r\n"},
        {"Size far above 4 GiB", entry + "Size=99999999999999999999\r\n"},
        {"Size in hex", entry + "Size=0x10\r\n"},
        {"NeedVerify not a number", entry + "NeedVerify=yes\r\n"},
        {"IsX86File not a number", entry + "IsX86File=abc\r\n"},
    };
    TempProgramDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        dir.WriteBytes(L"index.ini", c.text);
        std::vector<RemedraFileEntry> list(1);
        EXPECT_EQ(kInvalidData, ReadRemedraFileList(dir.File(L"index.ini").c_str(), list));
        EXPECT_EQ(1u, list.size()) << "a refused index leaves the list as it was";
    }
    // The largest size that counts.
    dir.WriteBytes(L"index.ini", entry + "Size=4294967295\r\n");
    std::vector<RemedraFileEntry> list;
    ASSERT_EQ(S_OK, ReadRemedraFileList(dir.File(L"index.ini").c_str(), list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(0xFFFFFFFFu, list[0].Size);
}

TEST(RemedraIndex, TargetPathsResolveBelowTheirFolders)
{
    TempProgramDir dir;
    wchar_t wszTemp[MAX_PATH] = {};
    ASSERT_EQ(S_OK, GetTempDirPath(wszTemp, MAX_PATH));
    struct Case {
        const wchar_t* target;
        std::wstring want;
    };
    // Slashes become backslashes, and %TEMP% matches in any case; written without a following
    // backslash, it still gets one before the file name.
    const Case cases[] = {
        {L"a.txt", dir.File(L"a.txt")},
        {L"USBKey\\Key.VRD.x86.dll", dir.File(L"USBKey\\Key.VRD.x86.dll")},
        {L"xml/sub/b.xml", dir.File(L"xml\\sub\\b.xml")},
        {L"%TEMP%\\c.txt", std::wstring(wszTemp) + L"\\c.txt"},
        {L"%temp%c.txt", std::wstring(wszTemp) + L"\\c.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.target)));
        RemedraFileEntry entry;
        entry.TargetPath = c.target;
        std::wstring path;
        ASSERT_EQ(S_OK, GetRemedraTargetPath(entry, path));
        // Compared without regard to case, as the temp folder's spelling can differ from the
        // macro's expansion.
        EXPECT_EQ(0, _wcsicmp(c.want.c_str(), path.c_str())) << testing::PrintToString(path);
    }
}

// ---- The installed-file check ------------------------------------------------------

TEST(RemedraCheck, InstalledFileStates)
{
    TempProgramDir dir;
    // "version 1" is 9 bytes long, which is why the matching cases pass 9 as the size.
    dir.WriteBytes(L"file.bin", "version 1");
    CreateDirectoryW(dir.File(L"folder.bin").c_str(), NULL);
    const std::wstring digest = Sha1Hex("version 1");
    std::wstring upper = digest;
    for (wchar_t& ch : upper) {
        ch = static_cast<wchar_t>(towupper(ch));
    }
    struct Case {
        const char* why;
        const wchar_t* name;
        DWORD dwSize;
        std::wstring sha1;
        LONG want;
    };
    const Case cases[] = {
        {"match", L"file.bin", 9, digest, REMEDRA_FILE_MATCHES},
        {"match, digest in upper case", L"file.bin", 9, upper, REMEDRA_FILE_MATCHES},
        {"same size, other digest", L"file.bin", 9, Sha1Hex("version 2"), REMEDRA_FILE_DIFFERS},
        {"other size, same digest", L"file.bin", 10, digest, REMEDRA_FILE_DIFFERS},
        {"missing file", L"none.bin", 9, digest, REMEDRA_FILE_MISSING},
        {"missing folder", L"none\\file.bin", 9, digest, REMEDRA_FILE_MISSING},
        {"a folder where the file belongs", L"folder.bin", 0, digest, REMEDRA_FILE_DIFFERS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        LONG lState = 0;
        ASSERT_EQ(S_OK, CheckCommonTypeFileInstallStatus(dir.File(c.name).c_str(), c.dwSize, c.sha1.c_str(), &lState));
        EXPECT_EQ(c.want, lState);
    }
}

TEST(RemedraCheck, StatesAndNeedUpdateFromTheServersIndex)
{
    TempProgramDir dir;
    PublishedTree tree(L"update-tests");
    const std::vector<PackageFile> files = {
        {L"same.txt", "same", L"same.txt"},
        {L"changed.txt", "version 2", L"data\\changed.txt"},
        {L"new.txt", "new", L"data\\new.txt"},
    };
    // Only two of the three targets exist, so the index gives one state of each kind, in index
    // order.
    ASSERT_TRUE(WriteFileBytes(dir.File(L"same.txt"), "same"));
    ASSERT_TRUE(WriteFileBytes(dir.File(L"data\\changed.txt"), "version 1"));
    Publish(tree, files);

    BOOL bNeedUpdate = FALSE;
    std::vector<RemedraFileEntry> list;
    ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
    ASSERT_EQ(3u, list.size());
    EXPECT_EQ(REMEDRA_FILE_MATCHES, list[0].State);
    EXPECT_EQ(REMEDRA_FILE_DIFFERS, list[1].State);
    EXPECT_EQ(REMEDRA_FILE_MISSING, list[2].State);
    EXPECT_TRUE(bNeedUpdate);
    EXPECT_EQ("version 1", ReadFileBytes(dir.File(L"data\\changed.txt"))) << "the check changes nothing";

    // Nothing to do when every file matches, and when the index lists none.
    ASSERT_TRUE(WriteFileBytes(dir.File(L"data\\changed.txt"), "version 2"));
    ASSERT_TRUE(WriteFileBytes(dir.File(L"data\\new.txt"), "new"));
    // The same list object is passed again; the result shows that each check replaces its
    // contents.
    ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
    EXPECT_FALSE(bNeedUpdate);
    // Publishing Count=0 makes the index list nothing, which is a successful check with no update
    // needed.
    tree.Write(REMEDRA_INDEX_NAME, "[ComponentsUpdate]\r\nCount=0\r\n");
    ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
    EXPECT_TRUE(list.empty());
    EXPECT_FALSE(bNeedUpdate);
}

TEST(RemedraCheck, AnIndexThatIsDamagedOrTooLargeFailsTheCheck)
{
    struct Case {
        const char* why;
        std::string text;
        HRESULT want;
    };
    const Case cases[] = {
        {"empty", "", kInvalidData},
        {"damaged Size", "[ComponentsUpdate]\r\nCount=1\r\nFile01=a.txt\r\n[a.txt]\r\nSize=1O\r\nTargetPath=a.txt\r\n",
         kInvalidData},
        // A valid index padded beyond 1 MiB with comment lines.
        {"above 1 MiB", "[ComponentsUpdate]\r\nCount=0\r\n" + std::string(REMEDRA_INDEX_MAX_BYTES, ';'),
         kFileTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        tree.Write(REMEDRA_INDEX_NAME, c.text);
        // Starts at TRUE so that the test sees the failed check set it back to FALSE.
        BOOL bNeedUpdate = TRUE;
        std::vector<RemedraFileEntry> list;
        EXPECT_EQ(c.want, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
        EXPECT_FALSE(bNeedUpdate);
        EXPECT_TRUE(list.empty());
        BOOL bHandedOver = TRUE;
        // The whole update stops at the same refused index and reports the same code, with nothing
        // handed over.
        EXPECT_EQ(c.want, UpdateRemedra(tree.Url().c_str(), nullptr, &bHandedOver));
        EXPECT_FALSE(bHandedOver);
    }
}

// ---- The server must be https ----------------------------------------------------

// A download server that is not https is refused before any request: the
// listener behind it never sees a connection, and nothing lands on disk.
TEST(RemedraServer, APlainHttpServerGetsNoRequest)
{
    TempProgramDir dir;
    PlainListener listener(PlainListener::OkResponse("[ComponentsUpdate]\r\nCount=0\r\n"));
    const std::wstring server = listener.Url(L"http", L"/perdemo/qmtx");
    // One missing entry gives DownloadRemedraUpdates a file to fetch, so its refusal comes from
    // the scheme and not from an empty list.
    std::vector<RemedraFileEntry> list(1);
    list[0].Name = L"a.txt";
    list[0].TargetPath = L"a.txt";
    list[0].State = REMEDRA_FILE_MISSING;
    struct Case {
        const char* name;
        HRESULT (*run)(LPCWSTR lpwServer, std::vector<RemedraFileEntry>& list);
    };
    const Case cases[] = {
        {"GetRemedraFileList", [](LPCWSTR s, std::vector<RemedraFileEntry>& l) { return GetRemedraFileList(s, l); }},
        {"CheckRemedraUpdates",
         [](LPCWSTR s, std::vector<RemedraFileEntry>& l) {
             BOOL bNeed = FALSE;
             return CheckRemedraUpdates(s, &bNeed, l);
         }},
        {"DownloadRemedraUpdates",
         [](LPCWSTR s, std::vector<RemedraFileEntry>& l) { return DownloadRemedraUpdates(s, l); }},
        {"UpdateRemedra", [](LPCWSTR s, std::vector<RemedraFileEntry>&) { return UpdateRemedra(s); }},
        {"UpdateBillBoardInfoList",
         [](LPCWSTR s, std::vector<RemedraFileEntry>&) {
             std::vector<InfoLinkNode> links;
             return UpdateBillBoardInfoList(s, links);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own copy, so one call's changes to the list cannot affect the next
        // case.
        std::vector<RemedraFileEntry> entries = list;
        EXPECT_EQ(NETWORK_E_NOT_HTTPS, c.run(server.c_str(), entries));
    }
    // No case may have connected: the scheme check comes before any request for every entry point.
    EXPECT_EQ(0, listener.Connections());
    EXPECT_FALSE(dir.Exists(REMEDRA_INDEX_NAME));
    EXPECT_FALSE(dir.Exists(L"Download"));
    EXPECT_FALSE(dir.Exists(L"BillBoard.txt"));
}

// The index and the files it lists come from the server itself: a redirect,
// to plain http or to another host, is refused and nothing of it is written.
TEST(RemedraServer, RedirectsOfTheIndexAndOfItsFilesAreRefused)
{
    TempProgramDir dir;
    PublishedTree tree(L"update-tests");
    Publish(tree, {{L"a.txt", "from the bank", L"a.txt"}});
    PlainListener plain(PlainListener::OkResponse("[ComponentsUpdate]\r\nCount=0\r\n"));
    // One target is plain http; the other is https with a different host and port, so both the
    // scheme and the host are covered.
    const std::wstring toPlain = plain.Url(L"http", L"/RemedraUpdateIndex.ini");
    const std::wstring toOtherHost = L"https://localhost:9444" + tree.ServerPath(REMEDRA_INDEX_NAME);
    for (const std::wstring& target : {toPlain, toOtherHost}) {
        SCOPED_TRACE(Narrow(target));
        {
            // The fault lasts only for this block; afterwards the index is served normally again
            // for the file-redirect half of the case.
            ScopedDemoBankFaults faults(tree.ServerPath(REMEDRA_INDEX_NAME) + L" redirect=" + target + L"\n");
            std::vector<RemedraFileEntry> list;
            EXPECT_EQ(E_FAIL, GetRemedraFileList(tree.Url().c_str(), list));
            NetworkFailure failure;
            ASSERT_TRUE(GetLastNetworkFailure(&failure));
            // The refused redirect is kept as the last network failure, with its status and the
            // Location it named.
            EXPECT_EQ(302u, failure.dwHttpStatus);
            EXPECT_EQ(target, failure.wszLocation);
            EXPECT_TRUE(list.empty());
        }
        BOOL bNeedUpdate = FALSE;
        std::vector<RemedraFileEntry> list;
        ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
        // With the index fetched normally, only the file's request is redirected now, which shows
        // that files face the same rule as the index.
        ScopedDemoBankFaults faults(tree.ServerPath(L"a.txt") + L" redirect=" + target + L"\n");
        EXPECT_EQ(E_FAIL, DownloadRemedraUpdates(tree.Url().c_str(), list));
        EXPECT_FALSE(dir.Exists(L"Download\\a.txt"));
    }
    EXPECT_EQ(0, plain.Connections());
}

// ---- The download ----------------------------------------------------------------

TEST(RemedraDownload, FetchesFromTheUrlOrUnderItsOwnName)
{
    TempProgramDir dir;
    PublishedTree tree(L"update-tests");
    const std::vector<PackageFile> files = {
        {L"plain.txt", "fetched by name", L"plain.txt"},
        {L"deep.bin", std::string("by URL\0\xff", 8), L"USBKey\\deep.bin", L"pkg/sub/deep.bin"},
        {L"kept.txt", "installed already", L"kept.txt"},
    };
    Publish(tree, files);
    ASSERT_TRUE(WriteFileBytes(dir.File(L"kept.txt"), "installed already"));

    BOOL bNeedUpdate = FALSE;
    std::vector<RemedraFileEntry> list;
    ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
    ASSERT_EQ(S_OK, DownloadRemedraUpdates(tree.Url().c_str(), list));
    EXPECT_EQ("fetched by name", ReadFileBytes(dir.File(L"Download\\plain.txt")));
    // Fetched from its URL path on the server but stored in Download under its Name.
    EXPECT_EQ(files[1].bytes, ReadFileBytes(dir.File(L"Download\\deep.bin")));
    EXPECT_FALSE(dir.Exists(L"Download\\kept.txt")) << "a file that matches is not fetched";
    EXPECT_FALSE(dir.Exists(L"USBKey")) << "the download installs nothing";
}

TEST(RemedraDownload, AFileAlreadyFetchedIsNotFetchedAgain)
{
    struct Case {
        const char* why;
        std::string inDownload;
        bool bFetchedAgain;
    };
    const Case cases[] = {
        {"digest matches", "the right bytes", false},
        {"digest differs", "the wrong bytes", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        Publish(tree, {{L"pkg.bin", "the right bytes", L"pkg.bin"}});
        BOOL bNeedUpdate = FALSE;
        std::vector<RemedraFileEntry> list;
        ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
        ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\pkg.bin"), c.inDownload));
        // The server would fail a second fetch: only a kept file passes.
        ScopedDemoBankFaults faults(tree.ServerPath(L"pkg.bin") + L" status=500\n");
        const HRESULT hr = DownloadRemedraUpdates(tree.Url().c_str(), list);
        if (c.bFetchedAgain) {
            EXPECT_EQ(E_FAIL, hr);
            // When the kept copy's digest is wrong it is gone after the failed fetch, and no
            // partial file takes its place.
            EXPECT_FALSE(dir.Exists(L"Download\\pkg.bin")) << "a failed fetch leaves no file";
            EXPECT_FALSE(HasTemporaries(dir.Path()));
        } else {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(c.inDownload, ReadFileBytes(dir.File(L"Download\\pkg.bin")));
        }
    }
}

TEST(RemedraDownload, NeverMoreThanTheDeclaredSize)
{
    struct Case {
        const char* why;
        std::string bytes;
        const wchar_t* size;
        HRESULT want;
    };
    const Case cases[] = {
        {"one byte more than Size", "12345", L"4", kFileTooLarge},
        {"Size 0, one byte", "1", L"0", kFileTooLarge},
        {"Size 0, empty", "", L"0", S_OK},
        {"exactly Size", "1234", L"4", S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        PackageFile file{L"pkg.bin", c.bytes, L"pkg.bin"};
        file.size = c.size;
        Publish(tree, {file});
        BOOL bNeedUpdate = FALSE;
        std::vector<RemedraFileEntry> list;
        ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
        EXPECT_EQ(c.want, DownloadRemedraUpdates(tree.Url().c_str(), list));
        // The file stays in Download exactly when the fetch succeeded; a refused one leaves
        // nothing behind.
        EXPECT_EQ(SUCCEEDED(c.want), dir.Exists(L"Download\\pkg.bin"));
    }
}

// The server delivers other bytes than its index describes (a file replaced
// after the index was built, a wrong digest): nothing counts as fetched and
// nothing is handed over.
TEST(RemedraDownload, AFileThatIsNotTheIndexedOneIsNotFetchedAndNotHandedOver)
{
    struct Case {
        const char* why;
        std::string served;
    };
    const Case cases[] = {
        {"same size, other bytes", "version X"},
        {"shorter", "version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        // The index is built from "version 2", so its Size and SHA1 describe those bytes; the
        // server's copy is replaced afterwards.
        Publish(tree, {{L"good.txt", "good", L"good.txt"}, {L"pkg.txt", "version 2", L"pkg.txt"}});
        tree.Write(L"pkg.txt", c.served);
        ASSERT_TRUE(WriteFileBytes(dir.File(L"pkg.txt"), "version 1"));

        TraceCapture trace;
        RecordingSink sink;
        // Starts at TRUE so that the test sees the update set it to FALSE.
        BOOL bHandedOver = TRUE;
        EXPECT_EQ(kInvalidData, UpdateRemedra(tree.Url().c_str(), &sink, &bHandedOver));
        EXPECT_FALSE(bHandedOver);
        EXPECT_FALSE(sink.Has(UpdateStep::HandedOver));
        bool bReported = false;
        for (const RecordingSink::Step& step : sink.steps) {
            if (step.step == UpdateStep::Downloaded && step.name == L"pkg.txt") {
                EXPECT_EQ(kInvalidData, step.hr) << "not reported as fetched";
                bReported = true;
            }
        }
        EXPECT_TRUE(bReported);
        EXPECT_FALSE(dir.Exists(L"Download\\pkg.txt"));
        EXPECT_EQ("version 1", ReadFileBytes(dir.File(L"pkg.txt")));
        // No process was started, so the failed file stopped the hand-over before any updater
        // began.
        EXPECT_TRUE(StartedCopies::StartedIds(trace).empty());
        EXPECT_TRUE(LoggedFailure(trace, L"DownloadRemedraUpdates - Check downloaded file", kInvalidData));
    }
}

// ---- What an index may ask for --------------------------------------------------------

TEST(RemedraUpdate, AHostileIndexChangesNothingOnDisk)
{
    struct Case {
        const char* why;
        const wchar_t* name;
        const wchar_t* target;
    };
    const Case cases[] = {
        {"parent folder", L"evil.txt", L"..\\evil.txt"},
        {"parent folder further down", L"evil.txt", L"sub\\..\\..\\evil.txt"},
        {"parent folder with slashes", L"evil.txt", L"sub/../../evil.txt"},
        {"absolute path", L"evil.txt", L"C:\\evil.txt"},
        {"drive-relative path", L"evil.txt", L"C:evil.txt"},
        {"rooted path", L"evil.txt", L"\\evil.txt"},
        {"rooted path with a slash", L"evil.txt", L"/evil.txt"},
        {"UNC path", L"evil.txt", L"\\\\localhost\\share\\evil.txt"},
        {"device path", L"evil.txt", L"\\\\?\\C:\\evil.txt"},
        {"device namespace", L"evil.txt", L"\\\\.\\C:\\evil.txt"},
        {"stream", L"evil.txt", L"same.txt:evil"},
        {"device name", L"evil.txt", L"sub\\NUL.txt"},
        {"trailing dot", L"evil.txt", L"sub.\\evil.txt"},
        {"macro, then parent folder", L"evil.txt", L"%TEMP%\\..\\evil.txt"},
        {"unknown macro", L"evil.txt", L"%WINDIR%\\evil.txt"},
        {"empty TargetPath", L"evil.txt", L""},
        {"Name with a parent folder", L"..\\evil.txt", L"evil.txt"},
        {"Name with a folder", L"sub/evil.txt", L"evil.txt"},
        {"Name is the parent folder", L"..", L"evil.txt"},
        {"Name with a stream", L"evil.txt:x", L"evil.txt"},
        {"Name is a device", L"CON", L"evil.txt"},
        // Names Windows reads as something else than they say.
        // Quoted: the index reader drops the quotes and keeps the space (an
        // unquoted value loses its trailing spaces on reading).
        {"trailing space", L"evil.txt", L"\"evil.txt \""},
        {"folder with a trailing space", L"evil.txt", L"sub \\evil.txt"},
        {"console input device", L"evil.txt", L"CONIN$"},
        {"console device with an extension", L"evil.txt", L"sub\\CONOUT$.txt"},
        {"serial port with a superscript digit", L"evil.txt", L"COM\u00B9"},
        {"printer port with a superscript digit", L"evil.txt", L"sub\\LPT\u00B2.txt"},
        {"UNC path with slashes", L"evil.txt", L"//server/share/evil.txt"},
        {"macro, then a UNC path", L"evil.txt", L"%TEMP%//server/share/evil.txt"},
        {"Name is the console input", L"CONIN$", L"evil.txt"},
        {"Name is a serial port with a superscript digit", L"COM\u00B9.txt", L"evil.txt"},
        {"Name is a UNC path", L"//server/share", L"evil.txt"},
    };
    wchar_t wszTemp[MAX_PATH] = {};
    ASSERT_EQ(S_OK, GetTempDirPath(wszTemp, MAX_PATH));
    const std::wstring temp = wszTemp;
    // For a temp folder "C:\\T\\Tmp" this gives "C:\\T\\Tmp\\evil.txt" and "C:\\T\\evil.txt", the
    // places the macro and parent-folder cases would reach, next to two drive roots.
    const std::wstring escapes[] = {temp + L"\\evil.txt", temp.substr(0, temp.find_last_of(L'\\')) + L"\\evil.txt",
                                    L"C:\\evil.txt", L"Z:\\evil.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        // A good entry first: a refused index is refused as a whole.
        Publish(tree, {{L"good.txt", "good", L"good.txt"}, {c.name, "evil", c.target, L"payload/evil.bin"}});
        // This file exists so that the stream case has a real file to attach a stream to.
        ASSERT_TRUE(WriteFileBytes(dir.File(L"same.txt"), "old"));
        const auto before = Snapshot(dir.Path());

        TraceCapture trace;
        BOOL bNeedUpdate = TRUE;
        std::vector<RemedraFileEntry> list;
        EXPECT_EQ(E_INVALIDARG, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
        EXPECT_FALSE(bNeedUpdate);
        EXPECT_TRUE(list.empty());
        // After the refused check the list is empty, so the download and the install both succeed
        // with nothing to do.
        EXPECT_EQ(S_OK, DownloadRemedraUpdates(tree.Url().c_str(), list));
        EXPECT_EQ(S_OK, InstallRemedraUpdates(list));

        auto after = Snapshot(dir.Path());
        // Exactly one key is removed: the index is the only thing the run may have added to the
        // program folder.
        EXPECT_EQ(1u, after.erase(REMEDRA_INDEX_NAME));
        EXPECT_EQ(before, after) << "only the index was fetched";
        for (const std::wstring& escape : escapes) {
            EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(escape.c_str())) << Narrow(escape);
        }
        EXPECT_TRUE(LoggedFailure(trace, L"CheckRemedraFileEntry - Check ", E_INVALIDARG)) << "the refusal is logged";
    }
}

TEST(RemedraUpdate, CodeThatMustBeSignedIsCheckedBeforeItLands)
{
    struct Case {
        const char* why;
        std::string bytes;
        bool bSigned;
    };
    const Case cases[] = {
        {"not signed", std::string("MZ") + std::string(4096, '\x90'), false},
        {"changed after signing", TamperedProgramBytes(), false},
        {"signed by the accepted signer", SignedProgramBytes(), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        PackageFile tool{L"tool.exe", c.bytes, L"bin\\tool.exe"};
        tool.needVerify = 1;
        Publish(tree, {tool});

        BOOL bNeedUpdate = FALSE;
        std::vector<RemedraFileEntry> list;
        ASSERT_EQ(S_OK, CheckRemedraUpdates(tree.Url().c_str(), &bNeedUpdate, list));
        const HRESULT hrDownload = DownloadRemedraUpdates(tree.Url().c_str(), list);
        EXPECT_EQ(c.bSigned, SUCCEEDED(hrDownload)) << std::hex << hrDownload;
        EXPECT_EQ(c.bSigned, dir.Exists(L"Download\\tool.exe")) << "an untrusted download does not stay";

        // The same bytes put into "Download\" by other means are not installed either.
        ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\tool.exe"), c.bytes));
        const HRESULT hrInstall = InstallRemedraUpdates(list);
        EXPECT_EQ(c.bSigned, SUCCEEDED(hrInstall)) << std::hex << hrInstall;
        EXPECT_EQ(c.bSigned, dir.Exists(L"bin\\tool.exe"));
        if (c.bSigned) {
            EXPECT_EQ(c.bytes, ReadFileBytes(dir.File(L"bin\\tool.exe")));
        }
    }
}

// ---- The install -------------------------------------------------------------------

TEST(RemedraInstall, PutsFilesInPlaceAndEmptiesTheDownloadFolder)
{
    TempProgramDir dir;
    const PackageFile added{L"added.dll", "added", L"USBKey\\sub\\added.dll"};
    const PackageFile changed{L"changed.txt", "version 2", L"changed.txt"};
    const PackageFile unchanged{L"same.txt", "must not land", L"same.txt"};
    ASSERT_TRUE(WriteFileBytes(dir.File(L"changed.txt"), "version 1"));
    // Read-only, so the install must cope with that attribute when it replaces the file.
    ASSERT_TRUE(SetFileAttributesW(dir.File(L"changed.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(WriteFileBytes(dir.File(L"same.txt"), "installed"));
    for (const PackageFile* pFile : {&added, &changed, &unchanged}) {
        ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\" + pFile->name), pFile->bytes));
    }
    RecordingSink sink;
    // One entry of each state; only the missing and the differing one are installed, and the
    // matching one's copy in Download stays untouched.
    EXPECT_EQ(S_OK, InstallRemedraUpdates({Entry(added, REMEDRA_FILE_MISSING), Entry(changed, REMEDRA_FILE_DIFFERS),
                                           Entry(unchanged, REMEDRA_FILE_MATCHES)},
                                          &sink));
    EXPECT_EQ("added", ReadFileBytes(dir.File(L"USBKey\\sub\\added.dll")));
    EXPECT_EQ("version 2", ReadFileBytes(dir.File(L"changed.txt"))) << "a read-only file is replaced";
    EXPECT_EQ("installed", ReadFileBytes(dir.File(L"same.txt"))) << "an entry in state 1 is left alone";
    EXPECT_EQ(std::vector<std::wstring>({L"same.txt"}), Names(Snapshot(dir.File(L"Download"))));
    EXPECT_FALSE(HasTemporaries(dir.Path()));
    // One step for each file installed, in list order, so the first one carries the added file's
    // full target path.
    ASSERT_EQ(2u, sink.steps.size());
    EXPECT_EQ(dir.File(L"USBKey\\sub\\added.dll"), sink.steps[0].path);
}

TEST(RemedraInstall, ATargetInUseIsReplacedOrKeptWhole)
{
    struct Case {
        const char* why;
        DWORD dwShare;
        bool bReplaced;
    };
    const Case cases[] = {
        {"open the way a running program is", FILE_SHARE_READ | FILE_SHARE_DELETE, true},
        {"locked without sharing", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        const PackageFile busy{L"busy.dll", "new busy", L"busy.dll"};
        const PackageFile other{L"other.txt", "new other", L"other.txt"};
        ASSERT_TRUE(WriteFileBytes(dir.File(L"busy.dll"), "old busy"));
        ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\busy.dll"), busy.bytes));
        ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\other.txt"), other.bytes));
        {
            UniqueFile user(CreateFileW(dir.File(L"busy.dll").c_str(), GENERIC_READ, c.dwShare, NULL, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, NULL));
            ASSERT_TRUE(user.valid());
            // Called without a sink, so the result and the files on disk are the only evidence.
            const HRESULT hr = InstallRemedraUpdates(
                {Entry(busy, REMEDRA_FILE_DIFFERS), Entry(other, REMEDRA_FILE_MISSING)});
            EXPECT_EQ(c.bReplaced, SUCCEEDED(hr)) << std::hex << hr;
            // The user of the old file goes on reading the old file.
            char szOld[8] = {};
            DWORD cbRead = 0;
            // "old busy" is 8 bytes, so one read of 8 returns the whole old content through the
            // handle opened before the install.
            ASSERT_TRUE(ReadFile(user.get(), szOld, 8, &cbRead, NULL));
            EXPECT_EQ("old busy", std::string(szOld, cbRead));
        }
        EXPECT_EQ(c.bReplaced ? "new busy" : "old busy", ReadFileBytes(dir.File(L"busy.dll")));
        // What failed to land stays in Download for a later attempt, and what landed is removed
        // from it.
        EXPECT_EQ(!c.bReplaced, dir.Exists(L"Download\\busy.dll")) << "what did not land stays for the next try";
        EXPECT_EQ("new other", ReadFileBytes(dir.File(L"other.txt"))) << "the other files go on";
        EXPECT_FALSE(dir.Exists(L"Download\\other.txt"));
    }
}

TEST(RemedraInstall, AFetchedFileThatIsNotTheIndexedOneIsNotInstalled)
{
    struct Case {
        const char* why;
        const char* inDownload;  // null: none
        LONG needVerify;
        HRESULT want;
    };
    const Case cases[] = {
        {"missing from Download", nullptr, 0, kFileNotFound},
        {"other bytes of the same size", "version X", 0, kInvalidData},
        {"shorter", "version", 0, kInvalidData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        const PackageFile file{L"file.txt", "version 2", L"file.txt"};
        ASSERT_TRUE(WriteFileBytes(dir.File(L"file.txt"), "version 1"));
        if (c.inDownload != nullptr) {
            ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\file.txt"), c.inDownload));
        }
        RemedraFileEntry entry = Entry(file, REMEDRA_FILE_DIFFERS);
        entry.NeedVerify = c.needVerify;
        EXPECT_EQ(c.want, InstallRemedraUpdates({entry}));
        EXPECT_EQ("version 1", ReadFileBytes(dir.File(L"file.txt")));
        // A refused install leaves no staging or aside file next to the target.
        EXPECT_FALSE(HasTemporaries(dir.Path()));
    }
}

// ---- Hand-over and updater mode ----------------------------------------------------------

TEST(RemedraUpdater, ACommandLineWithoutAQuotedProgramChangesNothing)
{
    TempProgramDir dir;
    const std::wstring program = dir.File(L"VardenAssistant.exe");
    ASSERT_TRUE(WriteFileBytes(program, "old program"));
    // Among them: no quotes, an unmatched quote, empty quotes, a relative unquoted path,
    // parent-folder segments, a device-prefixed path, a stream, a second quoted argument, and the
    // path of this test program itself.
    const std::wstring cases[] = {
        L"",
        L"-max",
        program,
        L"\"",
        L"\"\"",
        L"Download\\VardenAssistant.exe \"VardenAssistant.exe\"",
        L"\"C:\\prog\\..\\VardenAssistant.exe\"",
        L"\"\\\\?\\" + program + L"\"",
        L"\"" + program + L":stream\"",
        L"\"" + program + L"\" \"" + program + L"\"",
        L"\"" + OwnPath() + L"\"",
    };
    // One sink for all cases, so its emptiness at the end shows that no case reported a step or a
    // message.
    RecordingSink sink;
    for (const std::wstring& commandLine : cases) {
        SCOPED_TRACE(testing::PrintToString(commandLine));
        TraceCapture trace;
        EXPECT_EQ(E_INVALIDARG,
                  UpdateRemedraFiles(commandLine.c_str(), L"https://ebank.varden.test:9444/perdemo/qmtx", &sink));
        // Only the program file stays in the folder, with its old content, after each refused
        // command line.
        EXPECT_EQ(std::vector<std::wstring>({L"VardenAssistant.exe"}), Names(Snapshot(dir.Path())));
        EXPECT_EQ("old program", ReadFileBytes(program));
        EXPECT_TRUE(LoggedFailure(trace, L"UpdateRemedraFiles - Check ", E_INVALIDARG)) << "the refusal is logged";
    }
    EXPECT_TRUE(sink.steps.empty());
    EXPECT_TRUE(sink.messages.empty());
    // The refusals leave the program directory where the test set it.
    EXPECT_EQ(dir.Path(), ProgramDirectory());
}

TEST(RemedraUpdater, ReplacesTheProgramInstallsReportsAndRestarts)
{
    // A copy that the updater under test starts runs no tests (GTEST_FILTER
    // is "-*"); one that came here anyway must not start copies of its own.
    ASSERT_FALSE(IsStartedCopy()) << "a started copy ran a test";
    TempProgramDir dir;
    PublishedTree tree(L"update-tests");
    const std::wstring program = dir.File(L"VardenAssistant.exe");
    ASSERT_TRUE(WriteFileBytes(program, "old program"));
    PackageFile self{L"VardenAssistant.exe", SignedProgramBytes(), L"VardenAssistant.exe"};
    self.needVerify = 1;
    const PackageFile good{L"good.txt", "good", L"data\\good.txt"};
    const PackageFile bad{L"bad.txt", "right", L"data\\bad.txt"};
    Publish(tree, {self, good, bad});
    ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\good.txt"), "good"));
    // bad.txt was published as "right", so its fetched copy "wrong" fails the digest check at
    // install, while good.txt matches and lands.
    ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\bad.txt"), "wrong"));
    // An earlier replacement ended after it had moved this file aside.
    const std::wstring aside = L"data\\key.dll.{6B29FC40-CA47-1067-B31D-00DD010662DA}.old";
    ASSERT_TRUE(WriteFileBytes(dir.File(aside), "the whole old key library"));

    TraceCapture trace;
    RecordingSink sink;
    {
        StartedCopies copies;
        // What the updater's entry point passes on: the command line after its own name.
        const std::wstring commandLine = L"\"" + program + L"\"";
        // The failed bad.txt decides the overall code, yet the program is replaced and the other
        // files are installed anyway.
        EXPECT_EQ(kInvalidData, UpdateRemedraFiles(commandLine.c_str(), tree.Url().c_str(), &sink));
        // Waited for inside the block, while the environment still keeps started copies from
        // running tests.
        StartedCopies::WaitForStarted(trace);
    }
    EXPECT_TRUE(SignedProgramBytes() == ReadFileBytes(program)) << "the updater's own file replaces the program";
    EXPECT_EQ("the whole old key library", ReadFileBytes(dir.File(L"data\\key.dll"))) << "put back at the start";
    EXPECT_FALSE(dir.Exists(aside));
    EXPECT_EQ("good", ReadFileBytes(dir.File(L"data\\good.txt")));
    EXPECT_FALSE(dir.Exists(L"Download\\good.txt"));
    EXPECT_FALSE(dir.Exists(L"data\\bad.txt"));
    EXPECT_TRUE(dir.Exists(L"Download\\bad.txt"));
    EXPECT_FALSE(HasTemporaries(dir.Path()));
    ASSERT_EQ(1u, sink.messages.size());
    EXPECT_EQ(L"Varden Assistant", sink.messages[0].first);
    EXPECT_EQ(0u, sink.messages[0].second.find(L"Important component update failed. After press \"OK\""));
    EXPECT_TRUE(trace.FindStep(L"Essential Component update fail!"));
    // The restart happens even after a file failed, and the Restarting step carries that outcome
    // to the restarted program.
    EXPECT_TRUE(sink.Has(UpdateStep::Restarted)) << "restarted after a failed file too";
    bool bOutcome = false;
    for (const RecordingSink::Step& step : sink.steps) {
        if (step.step == UpdateStep::Restarting) {
            EXPECT_EQ(kInvalidData, step.hr) << "the restarted program learns the outcome";
            bOutcome = true;
        }
    }
    EXPECT_TRUE(bOutcome);
    // Exactly one process was started, the restarted program, with its path quoted on the command
    // line.
    ASSERT_EQ(1u, StartedCopies::StartedIds(trace).size());
    EXPECT_TRUE(trace.FindStep(L"StartProgram - Command line: \"" + program + L"\""));
}

TEST(RemedraUpdater, AProgramThatStaysInUseChangesNothing)
{
    TempProgramDir dir;
    PublishedTree tree(L"update-tests");
    const std::wstring program = dir.File(L"VardenAssistant.exe");
    ASSERT_TRUE(WriteFileBytes(program, "old program"));
    Publish(tree, {{L"good.txt", "good", L"data\\good.txt"}});
    ASSERT_TRUE(WriteFileBytes(dir.File(L"Download\\good.txt"), "good"));
    const auto before = Snapshot(dir.Path());

    // The updater tries 30 times, a second apart. Test builds take a shorter
    // pause from the environment, so 29 pauses of 100 ms take at least 2.9 s;
    // fewer attempts would end sooner.
    struct ShortRetries {
        // The variable exists only while this object lives, so other tests keep the updater's
        // normal pause.
        ShortRetries() { SetEnvironmentVariableW(L"VARDEN_UPDATER_RETRY_MS", L"100"); }
        ~ShortRetries() { SetEnvironmentVariableW(L"VARDEN_UPDATER_RETRY_MS", NULL); }
    } shortRetries;
    TraceCapture trace;
    RecordingSink sink;
    const ULONGLONG ullStart = GetTickCount64();
    {
        // The old instance never lets go of its file.
        UniqueFile running(CreateFileW(program.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL));
        ASSERT_TRUE(running.valid());
        // What the updater's entry point passes on: the command line after its own name.
        const std::wstring commandLine = L"\"" + program + L"\"";
        EXPECT_EQ(E_FAIL, UpdateRemedraFiles(commandLine.c_str(), tree.Url().c_str(), &sink));
    }
    // Allows 100 ms less than the 2.9 s the pauses add up to, as a margin for the tick counter's
    // granularity.
    EXPECT_GE(GetTickCount64() - ullStart, 2800u) << "the updater tries 30 times for the old program";
    // The snapshot is unchanged: the updater stops before installing anything when the old program
    // never becomes free.
    EXPECT_EQ(before, Snapshot(dir.Path()));
    EXPECT_TRUE(LoggedFailure(trace, L"ReplaceProgramFile - Delete app failed.", E_FAIL));
    // No step is reported and no process is started, so a program that stays in use is not
    // restarted either.
    EXPECT_TRUE(sink.steps.empty());
    EXPECT_TRUE(StartedCopies::StartedIds(trace).empty());
}

TEST(RemedraUpdater, HandOverStartsTheDownloadedCopyWithTheProgramQuoted)
{
    // A copy that the updater under test starts runs no tests (GTEST_FILTER
    // is "-*"); one that came here anyway must not start copies of its own.
    ASSERT_FALSE(IsStartedCopy()) << "a started copy ran a test";
    // The test program's file name without its folder; the cases publish it as the program that
    // the hand-over replaces.
    const std::wstring ownName = OwnPath().substr(OwnPath().find_last_of(L'\\') + 1);
    struct Case {
        const char* why;
        bool bConfig;
        const std::string* pPublishedProgram;  // null: the index does not list the program
    };
    const std::string tampered = TamperedProgramBytes();
    const Case cases[] = {
        {"program not listed, with CustomServerConfig.ini", true, nullptr},
        {"program unchanged, without CustomServerConfig.ini", false, &SignedProgramBytes()},
        {"new program that does not verify", false, &tampered},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"update-tests");
        std::vector<PackageFile> files = {{L"data.txt", "version 2", L"data.txt"}};
        // Compares addresses, not contents: SignedProgramBytes always returns the same object, so
        // only the "unchanged" case points to it.
        const bool bUnchanged = c.pPublishedProgram == &SignedProgramBytes();
        if (c.pPublishedProgram != nullptr) {
            files.push_back({ownName, *c.pPublishedProgram, ownName});
            if (bUnchanged) {
                // With an installed copy that matches the published one, the program's entry is
                // already current and is not fetched.
                ASSERT_TRUE(WriteFileBytes(dir.File(ownName), SignedProgramBytes()));
            }
        }
        Publish(tree, files);
        if (c.bConfig) {
            ASSERT_TRUE(WriteFileBytes(dir.File(CUSTOM_SERVER_CONFIG_NAME), "[Server]\r\n"));
        }

        TraceCapture trace;
        RecordingSink sink;
        BOOL bHandedOver = FALSE;
        HRESULT hr = E_UNEXPECTED;
        {
            StartedCopies copies;
            hr = UpdateRemedra(tree.Url().c_str(), &sink, &bHandedOver);
            StartedCopies::WaitForStarted(trace);
        }
        // Only the tampered program fails its signature check; the other two cases hand over.
        const bool bVerifies = c.pPublishedProgram != &tampered;
        EXPECT_EQ(bVerifies, SUCCEEDED(hr)) << std::hex << hr;
        EXPECT_EQ(bVerifies, bHandedOver != FALSE);
        // The updater runs from a folder of its own that holds nothing else.
        std::vector<std::wstring> updaterFolders;
        for (const std::wstring& name : Names(Snapshot(dir.File(L"Download")))) {
            // rfind at position 0 tests whether the name starts with the prefix, and a single
            // backslash at the end marks a folder directly inside Download, as a snapshot records
            // folders that way.
            if (name.rfind(L"Updater.{", 0) == 0 && name.find(L'\\') == name.size() - 1) {
                updaterFolders.push_back(name);
            }
        }
        ASSERT_EQ(bVerifies ? 1u : 0u, updaterFolders.size())
            << "a refused updater does not stay: " << testing::PrintToString(Names(Snapshot(dir.File(L"Download"))));
        if (bVerifies) {
            const std::wstring folder =
                dir.File(L"Download\\" + updaterFolders[0].substr(0, updaterFolders[0].size() - 1));
            // The updater folder holds the program alone, under the test program's own name.
            EXPECT_EQ(std::vector<std::wstring>({ownName}), Names(Snapshot(folder)));
            const std::wstring updater = folder + L"\\" + ownName;
            // Compared as a whole: printing two programs on a mismatch helps nobody.
            EXPECT_TRUE(SignedProgramBytes() == ReadFileBytes(updater)) << "the updater is the signed program";
            // The updater is started with its own path quoted, followed by the quoted path of the
            // running program that it is to replace.
            EXPECT_TRUE(trace.FindStep(L"StartProgram - Command line: \"" + updater + L"\" \"" + OwnPath() + L"\""));
        }
        // Download holds a copy of the program only when the index lists one that differs from
        // what is installed, the tampered case included.
        EXPECT_EQ(c.pPublishedProgram != nullptr && !bUnchanged, dir.Exists(L"Download\\" + ownName))
            << "only a new program is fetched into Download\\";
        // CustomServerConfig.ini is copied into Download exactly when it exists in the program
        // folder.
        EXPECT_EQ(c.bConfig, dir.Exists(std::wstring(L"Download\\") + CUSTOM_SERVER_CONFIG_NAME));
        EXPECT_EQ("version 2", ReadFileBytes(dir.File(L"Download\\data.txt")));
        EXPECT_EQ(bVerifies ? 1u : 0u, StartedCopies::StartedIds(trace).size()) << "only a verified updater starts";
        // data.txt is fetched into Download but not installed: placing files is left to the
        // updater that was started.
        EXPECT_FALSE(dir.Exists(L"data.txt")) << "the hand-over installs nothing itself";
    }
}

TEST(RemedraUpdater, NoUpdateNeededHandsOverNothing)
{
    TempProgramDir dir;
    PublishedTree tree(L"update-tests");
    Publish(tree, {{L"data.txt", "current", L"data.txt"}});
    ASSERT_TRUE(WriteFileBytes(dir.File(L"data.txt"), "current"));
    BOOL bHandedOver = TRUE;
    EXPECT_EQ(S_OK, UpdateRemedra(tree.Url().c_str(), nullptr, &bHandedOver));
    EXPECT_FALSE(bHandedOver);
    // With every file matching, not even the Download folder is created.
    EXPECT_FALSE(dir.Exists(L"Download"));
}
