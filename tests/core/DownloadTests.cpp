// Downloads against the demo bank over real TLS, with its fault switches. The
// files come from the bank's test-files/ folder (tests/demo-tree.cmake).
#include "core/Download.h"

#include "core/Misc.h"
#include "core/NetError.h"
#include "core/NetUrl.h"
#include "platform/Owners.h"
#include "platform/Result.h"
#include "support/DemoBank.h"
#include "support/PlainListener.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const wchar_t kFilesUrl[] = L"https://ebank.varden.test:9444/perdemo/qmtx/test-files/";
// The path part of kFilesUrl; fault rules name a file by this path, not by the full URL.
const wchar_t kFilesPath[] = L"/perdemo/qmtx/test-files/";
// Length of one-mib.bin, and of the body that Pattern(kOneMiB) rebuilds.
constexpr DWORD kOneMiB = 1048576;

constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);
constexpr HRESULT kInvalidCA = static_cast<HRESULT>(0x80072F0D);        // ERROR_INTERNET_INVALID_CA
constexpr HRESULT kCertNameInvalid = static_cast<HRESULT>(0x80072F06);  // ERROR_INTERNET_SEC_CERT_CN_INVALID
constexpr HRESULT kCertExpired = static_cast<HRESULT>(0x80072F05);      // ERROR_INTERNET_SEC_CERT_DATE_INVALID
constexpr HRESULT kTimedOut = static_cast<HRESULT>(0x80072EE2);         // ERROR_INTERNET_TIMEOUT
constexpr HRESULT kCannotConnect = static_cast<HRESULT>(0x80072EFD);    // ERROR_INTERNET_CANNOT_CONNECT
constexpr HRESULT kConnectionAborted = static_cast<HRESULT>(0x80072EFE);  // ERROR_INTERNET_CONNECTION_ABORTED
constexpr HRESULT kEndedEarly = static_cast<HRESULT>(0x80070026);       // ERROR_HANDLE_EOF

std::wstring Url(const wchar_t* lpwName) { return std::wstring(kFilesUrl) + lpwName; }

// A fault rule for one of the test files.
std::wstring Rule(const wchar_t* lpwName, const wchar_t* lpwSwitches)
{
    // One rule per line: path, a space, the switches, a newline; Rule(L"abc.txt", L"reset") gives
    // kFilesPath, then "abc.txt reset" and a newline.
    return std::wstring(kFilesPath) + lpwName + L" " + lpwSwitches + L"\n";
}

// The bytes of one-mib.bin (see tests/demo-tree/make_test_files.py).
std::string Pattern(size_t cbSize)
{
    std::string bytes(cbSize, '\0');
    for (size_t i = 0; i < cbSize; ++i) {
        // Byte i is (i*131 + i/512) mod 256: i=1 gives 131, i=512 gives 67072 mod 256 = 0 plus 1 =
        // 1. The i>>9 term shifts the 256-byte cycle of i*131 by one every 512 bytes, so a
        // misplaced block shows in the comparison.
        bytes[i] = static_cast<char>((i * 131 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

// State shared with RecordChunk through the void* context: every chunk size in arrival order and
// the last announced length.
struct Progress {
    std::vector<DWORD> chunks;
    ULONGLONG ullAnnounced = 0;
    HRESULT hrAfter = S_OK;  // returned once this many chunks arrived
    size_t cFailAfter = 0;   // 0: never
};

HRESULT RecordChunk(void* pvContext, DWORD cbChunk, ULONGLONG ullContentLength)
{
    auto* pProgress = static_cast<Progress*>(pvContext);
    pProgress->chunks.push_back(cbChunk);
    pProgress->ullAnnounced = ullContentLength;
    // Returns hrAfter from the cFailAfter-th chunk on and S_OK before it; e.g. cFailAfter 1 fails
    // on the very first chunk.
    return pProgress->cFailAfter != 0 && pProgress->chunks.size() >= pProgress->cFailAfter ? pProgress->hrAfter
                                                                                            : S_OK;
}

// The names in the folder, sorted: shows a temporary left beside the target.
std::vector<std::wstring> FileNames(const TempDir& dir)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((dir.Path() + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0) {
            names.push_back(data.cFileName);
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

struct FileCase {
    const wchar_t* name;
    std::string content;
};

TEST(DownloadFile, WritesTheBodyAndNothingElse)
{
    // A body of no bytes, one small body and one of many reads; the one-MiB body is compared
    // against Pattern.
    const FileCase cases[] = {
        {L"empty.bin", ""},
        {L"abc.txt", "abc"},
        {L"one-mib.bin", Pattern(kOneMiB)},
    };
    // One folder for all cases; each case downloads to its own name.
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        const std::wstring target = dir.File(c.name);
        ASSERT_EQ(S_OK, DownloadFile(Url(c.name).c_str(), target.c_str(), DOWNLOAD_DEFAULT_TIMEOUT));
        // Checked separately so that an empty body still has to produce a file.
        ASSERT_TRUE(dir.Exists(c.name));
        EXPECT_EQ(c.content, dir.ReadBytes(c.name));
    }
}

TEST(DownloadFile, ReplacesAReadOnlyTarget)
{
    TempDir dir;
    dir.WriteBytes(L"abc.txt", "an older and longer copy");
    // Both attributes are set on the old copy; after the download neither remains and the content
    // is new.
    ASSERT_TRUE(SetFileAttributesW(dir.File(L"abc.txt").c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(S_OK, DownloadFile(Url(L"abc.txt").c_str(), dir.File(L"abc.txt").c_str(), 10000));
    EXPECT_EQ("abc", dir.ReadBytes(L"abc.txt"));
    const DWORD dwAttributes = GetFileAttributesW(dir.File(L"abc.txt").c_str());
    EXPECT_EQ(0u, dwAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
}

TEST(DownloadFile, RefusesEmptyArguments)
{
    TempDir dir;
    // NULL and empty URLs and an empty target are all refused; the folder check shows the refusal
    // comes before any file is made.
    EXPECT_EQ(E_INVALIDARG, DownloadFile(L"", dir.File(L"x").c_str(), DOWNLOAD_DEFAULT_TIMEOUT));
    EXPECT_EQ(E_INVALIDARG, DownloadFile(NULL, dir.File(L"x").c_str(), DOWNLOAD_DEFAULT_TIMEOUT));
    EXPECT_EQ(E_INVALIDARG, DownloadFile(Url(L"abc.txt").c_str(), L"", DOWNLOAD_DEFAULT_TIMEOUT));
    EXPECT_FALSE(dir.Exists(L"x"));
}

struct FailureCase {
    const char* name;
    const wchar_t* file;
    std::wstring faults;  // empty: none
    HRESULT want;
    // S_FALSE is a success code that these failing downloads are not expected to give, so by
    // default want alone decides; the reset case sets a second code.
    HRESULT alsoAccepted = S_FALSE;  // a second result that a race may give
};

// Whatever goes wrong, an older copy of the target stays as it was and nothing
// of the failed transfer is left beside it.
TEST(DownloadFile, KeepsTheOldFileWhenTheTransferFails)
{
    const FailureCase cases[] = {
        {"missing file (404)", L"no-such-file.bin", L"", E_FAIL},
        {"status 404", L"abc.txt", Rule(L"abc.txt", L"status=404"), E_FAIL},
        {"status 500 with a page", L"one-mib.bin", Rule(L"one-mib.bin", L"status=500"), E_FAIL},
        {"truncated body", L"one-mib.bin", Rule(L"one-mib.bin", L"truncate=1000"), kEndedEarly},
        {"announced more than sent", L"abc.txt", Rule(L"abc.txt", L"length=5000"), kEndedEarly},
        // Depending on when Wine's WinINet sees the reset, the send fails
        // (connection aborted) or completes without a response, whose
        // missing status the status check refuses.
        {"connection reset", L"abc.txt", Rule(L"abc.txt", L"reset"), kConnectionAborted, E_FAIL},
        {"untrusted certificate", L"abc.txt", L"tls=untrusted\n", kInvalidCA},
        {"certificate for another name", L"abc.txt", L"tls=wrong-name\n", kCertNameInvalid},
        {"expired certificate", L"abc.txt", L"tls=expired\n", kCertExpired},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults for this case only; an empty string installs none, so the plain 404 case meets
        // the server as it is.
        ScopedDemoBankFaults faults(c.faults);
        const std::wstring target = dir.File(L"target.bin");
        // Rewritten each pass so every case starts from the same old copy.
        dir.WriteBytes(L"target.bin", "previous copy");
        const HRESULT hr = DownloadFile(Url(c.file).c_str(), target.c_str(), DOWNLOAD_DEFAULT_TIMEOUT);
        // A result equal to alsoAccepted skips the check on want.
        if (hr != c.alsoAccepted) {
            EXPECT_EQ(c.want, hr);
        }
        EXPECT_EQ("previous copy", dir.ReadBytes(L"target.bin"));
        // Only the target remains: nothing of the failed transfer is left beside it.
        EXPECT_EQ(std::vector<std::wstring>({L"target.bin"}), FileNames(dir));
    }
}

// Without an older copy nothing at all is left.
TEST(DownloadFile, LeavesNoFileWhenTheFirstTransferFails)
{
    TempDir dir;
    ScopedDemoBankFaults faults(Rule(L"one-mib.bin", L"truncate=1000"));
    // The body is cut after 1000 bytes on a name with no older copy, so the failure must leave the
    // folder empty.
    EXPECT_EQ(kEndedEarly, DownloadFile(Url(L"one-mib.bin").c_str(), dir.File(L"new.bin").c_str(), 10000));
    EXPECT_TRUE(FileNames(dir).empty());
}

// Sets the process's request time-out for one scope.
class ScopedNetworkTimeout {
public:
    explicit ScopedNetworkTimeout(DWORD dwMilliseconds) { SetNetworkTimeout(dwMilliseconds); }
    // Resets to 0 at scope end so later tests do not inherit the short time-out.
    ~ScopedNetworkTimeout() { SetNetworkTimeout(0); }
};

// A redirect is never followed, neither down to plain http nor to another
// host: the 3xx fails the download like any status but 200, the server it
// points to sees no connection, and nothing is written.
TEST(DownloadFile, RefusesEveryRedirect)
{
    // A plain-http server that answers OK; its connection count at the end proves no redirect was
    // followed to it.
    PlainListener plain(PlainListener::OkResponse("PLAINTEXT FROM A PLAIN HTTP SERVER"));
    struct RedirectCase {
        const char* name;
        std::wstring target;
        const wchar_t* status;
    };
    // An empty status leaves the fault's own redirect status, which the DescribeNetworkError test
    // shows as 302; the other cases try 301 and 307.
    const RedirectCase cases[] = {
        {"to plain http", plain.Url(L"http", L"/abc.txt"), L""},
        {"to another host", L"https://localhost:9444" + std::wstring(kFilesPath) + L"abc.txt", L""},
        {"permanently, to plain http", plain.Url(L"http", L"/abc.txt"), L" status=301"},
        {"to the same file", Url(L"abc.txt"), L" status=307"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDemoBankFaults faults(Rule(L"abc.txt", (L"redirect=" + c.target + c.status).c_str()));
        // A 3xx is refused like any status but 200, so nothing is written.
        EXPECT_EQ(E_FAIL, DownloadFile(Url(L"abc.txt").c_str(), dir.File(L"abc.txt").c_str(), 10000));
        EXPECT_TRUE(FileNames(dir).empty()) << "nothing written, no temporary left";
        Progress progress;
        // The same redirect through DownloadUrlToFile, with limit 0 and a callback that must see
        // no chunk.
        EXPECT_EQ(E_FAIL, DownloadUrlToFile(Url(L"abc.txt").c_str(), dir.File(L"abc.txt").c_str(), 10000, 0,
                                            RecordChunk, &progress));
        EXPECT_TRUE(progress.chunks.empty());
        EXPECT_TRUE(FileNames(dir).empty()) << "nothing written, no temporary left";
        NetworkFailure failure;
        // The last failure records both where the redirect pointed and the URL that was requested.
        ASSERT_TRUE(GetLastNetworkFailure(&failure));
        EXPECT_EQ(c.target, failure.wszLocation);
        EXPECT_EQ(Url(L"abc.txt"), failure.wszUrl);
    }
    // Zero connections across all four cases: no redirect was followed.
    EXPECT_EQ(0, plain.Connections());
}

// A server that takes the connection and then says nothing ends the
// download with a time-out, at the handshake or after the request.
TEST(DownloadFile, AServerThatNeverAnswersTimesOut)
{
    // 1500 ms keeps the stalled cases short; the elapsed-time bounds below depend on this value.
    ScopedNetworkTimeout timeout(1500);
    // Accepts connections and never sends a byte.
    PlainListener silent;
    struct StallCase {
        const char* name;
        std::wstring url;
        std::wstring faults;
    };
    const StallCase cases[] = {
        {"no TLS handshake", silent.Url(L"https", L"/abc.txt"), L""},
        {"no answer to the request", Url(L"abc.txt"), Rule(L"abc.txt", L"stall")},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDemoBankFaults faults(c.faults);
        const ULONGLONG ullStart = GetTickCount64();
        EXPECT_EQ(kTimedOut, DownloadFile(c.url.c_str(), dir.File(L"abc.txt").c_str(), DOWNLOAD_DEFAULT_TIMEOUT));
        const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
        // At least 1000 ms shows the call waited for the time-out rather than failing at once;
        // under 20000 ms shows the 1500 ms setting, not a longer wait, ended it.
        EXPECT_GE(ullElapsed, 1000u);
        EXPECT_LT(ullElapsed, 20000u);
        EXPECT_TRUE(FileNames(dir).empty()) << "nothing written, no temporary left";
    }
    // The handshake case did reach the listener, so its time-out was not a refused connection.
    EXPECT_GE(silent.Connections(), 1);
}

// Each class of failure, met for real, reads as its URL with host and port
// and the reason in words.
TEST(DescribeNetworkError, NamesTheUrlAndReasonOfRealFailures)
{
    ScopedNetworkTimeout timeout(1500);
    PlainListener plain(PlainListener::OkResponse("plain"));
    const std::wstring toPlain = plain.Url(L"http", L"/x");
    struct ClassCase {
        const char* name;
        std::wstring url;
        std::wstring faults;
        const wchar_t* hostPort;
        std::wstring reason;
    };
    // Port 9 on localhost has no listener; a .invalid name never resolves; with no port in the URL
    // the host part reads 443, the https default.
    const ClassCase cases[] = {
        {"connection refused", L"https://localhost:9/abc.txt", L"", L"(localhost:9)", L"connection refused"},
        {"cannot resolve", L"https://nowhere.invalid/abc.txt", L"", L"(nowhere.invalid:443)",
         L"cannot resolve the server's name"},
        {"untrusted", Url(L"abc.txt"), L"tls=untrusted\n", L"(ebank.varden.test:9444)",
         L"the server's certificate is not trusted"},
        {"another name", Url(L"abc.txt"), L"tls=wrong-name\n", L"(ebank.varden.test:9444)",
         L"the server's certificate is for another name"},
        {"expired", Url(L"abc.txt"), L"tls=expired\n", L"(ebank.varden.test:9444)",
         L"the server's certificate has expired"},
        {"status", Url(L"abc.txt"), Rule(L"abc.txt", L"status=503"), L"(ebank.varden.test:9444)",
         L"HTTP status 503"},
        {"redirect", Url(L"abc.txt"), Rule(L"abc.txt", (L"redirect=" + toPlain).c_str()),
         L"(ebank.varden.test:9444)", L"HTTP status 302: redirect refused (to " + toPlain + L")"},
        {"time-out", Url(L"abc.txt"), Rule(L"abc.txt", L"stall"), L"(ebank.varden.test:9444)", L"timed out"},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDemoBankFaults faults(c.faults);
        const HRESULT hr = DownloadFile(c.url.c_str(), dir.File(L"f").c_str(), DOWNLOAD_DEFAULT_TIMEOUT);
        // Every case must fail, or the description would have nothing to explain.
        ASSERT_TRUE(FAILED(hr));
        // The caller knows only the server; the record adds the request.
        const std::wstring text = DescribeNetworkError(L"https://ebank.varden.test:9444/perdemo/qmtx", hr);
        // The text must start with the request URL, a space, the parenthesised host and port, and
        // a colon-space; e.g. the refused case starts with its URL followed by (localhost:9): .
        EXPECT_EQ(0u, text.find(c.url + L" " + c.hostPort + L": ")) << testing::PrintToString(text);
        EXPECT_NE(std::wstring::npos, text.find(c.reason)) << testing::PrintToString(text);
    }
}

TEST(DownloadFile, TracesTheStatusRefusal)
{
    TempDir dir;
    TraceCapture capture;
    // no-such-file.bin gets a 404, which fails the status check.
    ASSERT_EQ(E_FAIL, DownloadFile(Url(L"no-such-file.bin").c_str(), dir.File(L"x").c_str(), 10000));
    TraceRecord record;
    ASSERT_TRUE(capture.FindStep(L"object not found", &record));
    // The traced step carries the condition text of the status check and E_FAIL as its code.
    EXPECT_NE(std::wstring::npos, record.text.find(L"_wtoi((LPWSTR)lpBuffer) != 200"));
    EXPECT_EQ(E_FAIL, record.code);
}

TEST(DownloadFile, FailsWhenNothingListens)
{
    TempDir dir;
    dir.WriteBytes(L"x", "previous copy");
    // Nothing listens on port 9 of localhost, so the connect itself fails and the old copy stays.
    EXPECT_EQ(kCannotConnect, DownloadFile(L"https://localhost:9/abc.txt", dir.File(L"x").c_str(), 5000));
    EXPECT_EQ("previous copy", dir.ReadBytes(L"x"));
    EXPECT_EQ(std::vector<std::wstring>({L"x"}), FileNames(dir));
}

struct LimitCase {
    const char* name;
    std::wstring faults;
    ULONGLONG ullMaxBytes;
    HRESULT want;
};

TEST(DownloadUrlToFile, NeverWritesMoreThanTheDeclaredSize)
{
    // The body is always one MiB; a limit of 0, as used in other tests, lets all of it through.
    const LimitCase cases[] = {
        {"exact size", L"", kOneMiB, S_OK},
        {"one byte short", L"", kOneMiB - 1, kFileTooLarge},
        {"far too small", L"", 1, kFileTooLarge},
        // The server announces less than it sends: the announced length
        // passes, the body is cut where the announcement ends.
        {"announced short", Rule(L"one-mib.bin", L"length=1000"), 1000, S_OK},
        {"announced huge", Rule(L"one-mib.bin", L"length=99999999999"), kOneMiB, kFileTooLarge},
        // Without an announced length only the count of bytes read can tell.
        {"no length, exact size", Rule(L"one-mib.bin", L"no-length"), kOneMiB, S_OK},
        {"no length, too long", Rule(L"one-mib.bin", L"no-length"), kOneMiB - 1, kFileTooLarge},
        {"no length, far too long", Rule(L"one-mib.bin", L"no-length"), 1000, kFileTooLarge},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedDemoBankFaults faults(c.faults);
        Progress progress;
        const std::wstring target = dir.File(L"one-mib.bin");
        dir.WriteBytes(L"one-mib.bin", "previous copy");
        const HRESULT hr =
            DownloadUrlToFile(Url(L"one-mib.bin").c_str(), target.c_str(), 10000, c.ullMaxBytes, RecordChunk, &progress);
        EXPECT_EQ(c.want, hr);
        if (SUCCEEDED(c.want)) {
            // On success the file is the first ullMaxBytes bytes of the pattern: all of it, or
            // only 1000 bytes when the server announces 1000.
            EXPECT_EQ(Pattern(static_cast<size_t>(c.ullMaxBytes)), dir.ReadBytes(L"one-mib.bin"));
        } else {
            EXPECT_EQ("previous copy", dir.ReadBytes(L"one-mib.bin")) << "a body too long never replaces the file";
        }
        EXPECT_EQ(std::vector<std::wstring>({L"one-mib.bin"}), FileNames(dir));
        ULONGLONG ullDelivered = 0;
        for (DWORD cbChunk : progress.chunks) {
            ullDelivered += cbChunk;
        }
        // The callback never sees more bytes than the limit, even when the call fails for a body
        // that is too long.
        EXPECT_LE(ullDelivered, c.ullMaxBytes);
    }
}

TEST(DownloadUrlToFile, ReportsEveryChunkWithTheAnnouncedLength)
{
    TempDir dir;
    Progress progress;
    ASSERT_EQ(S_OK, DownloadUrlToFile(Url(L"one-mib.bin").c_str(), dir.File(L"f").c_str(), 10000, 0, RecordChunk,
                                      &progress));
    ULONGLONG ullTotal = 0;
    for (DWORD cbChunk : progress.chunks) {
        EXPECT_GT(cbChunk, 0u);
        // Each chunk is non-empty and no larger than one read block.
        EXPECT_LE(cbChunk, DOWNLOAD_MAX_READ_BLOCK);
        ullTotal += cbChunk;
    }
    EXPECT_EQ(kOneMiB, ullTotal);
    // The callback's content length equals the body length the server announced.
    EXPECT_EQ(kOneMiB, progress.ullAnnounced);
    EXPECT_GT(progress.chunks.size(), 1u) << "the first blocks are small, so progress starts early";
}

TEST(DownloadUrlToFile, StopsWithTheCallbacksFailureAndDeletesThePartialFile)
{
    TempDir dir;
    Progress progress;
    // cFailAfter 1 makes RecordChunk return hrAfter on the first chunk.
    progress.cFailAfter = 1;
    progress.hrAfter = VARDEN_E_CANCELLED;
    EXPECT_EQ(VARDEN_E_CANCELLED, DownloadUrlToFile(Url(L"one-mib.bin").c_str(), dir.File(L"f").c_str(), 10000, 0,
                                                    RecordChunk, &progress));
    // Exactly one chunk: the download stops as soon as the callback fails.
    EXPECT_EQ(1u, progress.chunks.size());
    EXPECT_TRUE(FileNames(dir).empty()) << "nothing under the final name or beside it";
}

TEST(GetInternetUserAgent, TakesTheBrowsersValueOrAFixedOne)
{
    // The current user's Internet Settings key, whose User Agent value the checks below show
    // GetInternetUserAgent reading.
    const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
    UniqueHKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, NULL, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                             NULL, key.put(), NULL));
    // Keep whatever the prefix has, and put it back at the end.
    std::vector<BYTE> saved(2048);
    DWORD dwSavedType = 0, cbSaved = static_cast<DWORD>(saved.size());
    // Up to 2048 bytes of the current value and its type are kept to restore at the end.
    const bool bHadValue =
        RegQueryValueExW(key.get(), L"User Agent", NULL, &dwSavedType, saved.data(), &cbSaved) == ERROR_SUCCESS;

    const wchar_t kAgent[] = L"VardenTestAgent/1.0";
    // sizeof(kAgent) counts the terminating null, which a REG_SZ value includes.
    RegSetValueExW(key.get(), L"User Agent", 0, REG_SZ, reinterpret_cast<const BYTE*>(kAgent), sizeof(kAgent));
    std::wstring agent;
    GetInternetUserAgent(agent);
    EXPECT_EQ(kAgent, agent);

    RegDeleteValueW(key.get(), L"User Agent");
    // With the value gone, the fixed fallback is returned.
    GetInternetUserAgent(agent);
    EXPECT_EQ(DOWNLOAD_FALLBACK_USER_AGENT, agent);

    // A value of the wrong type also gives the fallback; only the REG_DWORD type matters here, not
    // the number stored.
    RegSetValueExW(key.get(), L"User Agent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&cbSaved), sizeof(DWORD));
    GetInternetUserAgent(agent);
    EXPECT_EQ(DOWNLOAD_FALLBACK_USER_AGENT, agent);

    // Restores the earlier value, or removes the one set here if there was none.
    if (bHadValue) {
        RegSetValueExW(key.get(), L"User Agent", 0, dwSavedType, saved.data(), cbSaved);
    } else {
        RegDeleteValueW(key.get(), L"User Agent");
    }
}
