// The server addresses and the offline configuration readers.
#include "ConfigFixtures.h"

#include "VardenProfile.h"
#include "core/ServerConfig.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wininet.h>
#include <atomic>
#include <string>
#include <thread>

namespace {

// Each test writes this file with WriteEnciphered into its own TempProgramDir; the folder checks
// then expect it to be the only file there after reading.
const wchar_t kOfflineFile[] = L"CustomEncrypt.dat";
using Folder = std::vector<std::wstring>;

// Two bands with Chinese descriptions ("安全" and "风险较高" in Simplified,
// "安全" and "風險較高" in Traditional, UTF-8 then Base64), three weights and
// two trusted addresses.
const char kFullConfig[] =
    "[ServerConfigInfo]\r\n"
    "AnnouncementPeriod=2.5\r\n"
    "AdvertisementPeriod=12\r\n"
    "FAQPeriod=7\r\n"
    "CertWarningSpan=30\r\n"
    "[ScoreStandardSet]\r\n"
    "Size=2\r\n"
    "[ScoreStandardSet0]\r\n"
    "StartPoint=80\r\n"
    "EndPoint=100\r\n"
    "SCDesc=5a6J5YWo\r\n"
    "TCDesc=5a6J5YWo\r\n"
    "ENDesc=Safe\r\n"
    "[ScoreStandardSet1]\r\n"
    "StartPoint=0\r\n"
    "EndPoint=79\r\n"
    "SCDesc=6aOO6Zmp6L6D6auY\r\n"
    "TCDesc=6aKo6Zqq6LyD6auY\r\n"
    "ENDesc=Risky\r\n"
    "[ItemScoreWeightSet]\r\n"
    "Size=3\r\n"
    "[ItemScoreWeightSet0]\r\n"
    "ID=1\r\nWarningWeight=5\r\nErrorWeight=10\r\n"
    "[ItemScoreWeightSet1]\r\n"
    "ID=4\r\nWarningWeight=3\r\nErrorWeight=20\r\n"
    "[ItemScoreWeightSet2]\r\n"
    "ID=8\r\nWarningWeight=0\r\nErrorWeight=-2\r\n"
    "[TrustedIPList]\r\n"
    "Size=2\r\n"
    "IP0=10.1.2.3\r\n"
    "IP1=ebank.varden.test\r\n";

// A record that a reader must not touch when it fails.
OfflineServerConfig SentinelOffline()
{
    OfflineServerConfig config;
    config.AnnouncementPeriod = 42.0f;
    config.FAQPeriod = 42;
    // A one-entry band list and one trusted address: successful reads expect exactly the file's
    // entries, two or none, so the readers replace these lists rather than add to them.
    config.ScoreStandards.resize(1);
    config.ScoreStandards[0].StartPoint = 42;
    config.TrustedIPs.push_back(L"sentinel");
    return config;
}

std::string ScoreBand(int index, const std::string& body)
{
    // The body must end in CRLF, as every caller's does, so that the next section starts on its
    // own line.
    return "[ScoreStandardSet" + std::to_string(index) + "]\r\n" + body;
}

}  // namespace

// The parts of a URL as the system's URL reader sees them.
struct UrlParts {
    // Unknown scheme and port 0 are what a failed crack leaves, after CrackUrl has recorded the
    // failure.
    INTERNET_SCHEME scheme = INTERNET_SCHEME_UNKNOWN;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;
    std::wstring extra;
};

UrlParts CrackUrl(LPCWSTR lpwUrl)
{
    // InternetCrackUrlW copies each part into these buffers; the lengths set below are in
    // characters. The query goes to the extra-info buffer rather than the path, which lets the
    // test require that none is present.
    wchar_t wszHost[256] = {};
    wchar_t wszPath[1024] = {};
    wchar_t wszExtra[256] = {};
    URL_COMPONENTSW parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = wszHost;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = wszPath;
    parts.dwUrlPathLength = 1024;
    parts.lpszExtraInfo = wszExtra;
    parts.dwExtraInfoLength = 256;
    UrlParts result;
    // On failure the test is marked failed but goes on, and the default parts make the following
    // expectations fail visibly.
    if (!InternetCrackUrlW(lpwUrl, 0, 0, &parts)) {
        ADD_FAILURE() << "not a URL: " << testing::PrintToString(std::wstring(lpwUrl));
        return result;
    }
    result.scheme = parts.nScheme;
    result.host = wszHost;
    result.port = parts.nPort;
    result.path = wszPath;
    result.extra = wszExtra;
    return result;
}

TEST(CheckServerUrlConfig, BuiltInModeSetsTheProfileAddresses)
{
    // Of the modes tried here only 1 is accepted; 0, 2 and 0xFFFFFFFF are refused below.
    ASSERT_EQ(S_OK, CheckServerUrlConfig(1));
    // Both addresses name the profile's e-banking host and port over https;
    // the download server adds the download path, the information server
    // has none.
    const UrlParts download = CrackUrl(GetDownloadServerUrl());
    EXPECT_EQ(INTERNET_SCHEME_HTTPS, download.scheme);
    EXPECT_EQ(std::wstring(VARDEN_EBANK_HOST), download.host);
    EXPECT_EQ(VARDEN_EBANK_PORT, download.port);
    EXPECT_EQ(std::wstring(VARDEN_DOWNLOAD_PATH), download.path);
    EXPECT_EQ(L"", download.extra);
    const UrlParts information = CrackUrl(GetInformationServerUrl());
    EXPECT_EQ(INTERNET_SCHEME_HTTPS, information.scheme);
    EXPECT_EQ(std::wstring(VARDEN_EBANK_HOST), information.host);
    EXPECT_EQ(VARDEN_EBANK_PORT, information.port);
    EXPECT_TRUE(information.path.empty() || information.path == L"/") << testing::PrintToString(information.path);
    // The test profile's values, written out once.
    if (std::wstring(VARDEN_PROFILE_NAME) == L"test") {
        EXPECT_STREQ(L"https://ebank.varden.test:9444/perdemo/qmtx", GetDownloadServerUrl());
        EXPECT_STREQ(L"https://ebank.varden.test:9444", GetInformationServerUrl());
    }

    // Kept so that each refused mode can be shown to leave both addresses as they were.
    const std::wstring downloadBefore = GetDownloadServerUrl();
    const std::wstring informationBefore = GetInformationServerUrl();
    for (DWORD dwMode : {0u, 2u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(dwMode);
        // Created inside the loop, so each mode's step line is looked for in a capture of its own
        // call.
        TraceCapture capture;
        EXPECT_EQ(E_INVALIDARG, CheckServerUrlConfig(dwMode));
        ExpectStepLine(capture, L"CheckServerUrlConfig - Check Parameter", E_INVALIDARG);
        EXPECT_EQ(downloadBefore, GetDownloadServerUrl());
        EXPECT_EQ(informationBefore, GetInformationServerUrl());
    }
}

TEST(SetDownloadServerUrl, ReplacesTheDownloadAddressOnlyWithAnHttpsServerUrl)
{
    // Starts from the built-in addresses; only the download address may change, and the final call
    // restores the built-in ones for later tests.
    ASSERT_EQ(S_OK, CheckServerUrlConfig(1));
    const std::wstring information = GetInformationServerUrl();
    ASSERT_EQ(S_OK, SetDownloadServerUrl(L"https://ebank.varden.test:9444/perdemo/qmtx/scan"));
    EXPECT_STREQ(L"https://ebank.varden.test:9444/perdemo/qmtx/scan", GetDownloadServerUrl());
    EXPECT_EQ(information, GetInformationServerUrl());

    // A well-formed https URL whose path alone is SERVER_URL_CHARS long, so it can be refused only
    // for its length.
    const std::wstring tooLong = L"https://ebank.varden.test/" + std::wstring(SERVER_URL_CHARS, L'a');
    const LPCWSTR refused[] = {nullptr, L"", L"http://ebank.varden.test/perdemo", L"file:///C:/x", tooLong.c_str()};
    for (LPCWSTR url : refused) {
        SCOPED_TRACE(url == nullptr ? L"(null)" : url);
        // Every refusal leaves the address set by the accepted call above.
        EXPECT_TRUE(FAILED(SetDownloadServerUrl(url)));
        EXPECT_STREQ(L"https://ebank.varden.test:9444/perdemo/qmtx/scan", GetDownloadServerUrl());
    }
    ASSERT_EQ(S_OK, CheckServerUrlConfig(1));
}

TEST(ReadOfflineServerConfig, ReadsEveryTableInFileOrder)
{
    TempProgramDir dir;
    WriteEnciphered(dir, kOfflineFile, kFullConfig);
    // Starting from the sentinel shows that the two bands replace its single band rather than
    // following it.
    OfflineServerConfig config = SentinelOffline();
    ASSERT_EQ(S_OK, ReadOfflineServerConfig(&config));

    EXPECT_FLOAT_EQ(2.5f, config.AnnouncementPeriod);
    EXPECT_FLOAT_EQ(12.0f, config.AdvertisementPeriod);
    EXPECT_EQ(7, config.FAQPeriod);
    EXPECT_EQ(30, config.CertWarningSpan);

    ASSERT_EQ(2u, config.ScoreStandards.size());
    EXPECT_EQ(80, config.ScoreStandards[0].StartPoint);
    EXPECT_EQ(100, config.ScoreStandards[0].EndPoint);
    EXPECT_STREQ(L"\u5B89\u5168", config.ScoreStandards[0].SCDesc);
    EXPECT_STREQ(L"\u5B89\u5168", config.ScoreStandards[0].TCDesc);
    EXPECT_STREQ(L"Safe", config.ScoreStandards[0].ENDesc);
    EXPECT_EQ(0, config.ScoreStandards[1].StartPoint);
    EXPECT_EQ(79, config.ScoreStandards[1].EndPoint);
    EXPECT_STREQ(L"\u98CE\u9669\u8F83\u9AD8", config.ScoreStandards[1].SCDesc);
    EXPECT_STREQ(L"\u98A8\u96AA\u8F03\u9AD8", config.ScoreStandards[1].TCDesc);
    EXPECT_STREQ(L"Risky", config.ScoreStandards[1].ENDesc);

    ASSERT_EQ(3u, config.ItemScoreWeights.size());
    // Each row is {ID, WarningWeight, ErrorWeight}, in section order 0 to 2; a zero and a negative
    // weight are kept as written.
    const LONG wantWeights[3][3] = {{1, 5, 10}, {4, 3, 20}, {8, 0, -2}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(wantWeights[i][0], config.ItemScoreWeights[i].ID);
        EXPECT_EQ(wantWeights[i][1], config.ItemScoreWeights[i].WarningWeight);
        EXPECT_EQ(wantWeights[i][2], config.ItemScoreWeights[i].ErrorWeight);
    }
    EXPECT_EQ((std::vector<std::wstring>{L"10.1.2.3", L"ebank.varden.test"}), config.TrustedIPs);
    // Reading leaves no other file behind in the folder.
    EXPECT_EQ(Folder{kOfflineFile}, ListFolder(dir.Path()));
}

struct BasicValueCase {
    // The remaining fields are the values both readers must give for that body.
    const char* text;   // the [ServerConfigInfo] section's body
    float announcement;
    float advertisement;
    LONG faq;
    LONG warning;
};

TEST(OfflineConfigReaders, BasicValuesFollowTheNumberRules)
{
    // Text that is not a number, an empty value and an absent key all read as 0. Negative values
    // are kept, as is 2147483647, the largest LONG; "x1" reads 0, so the number has to start the
    // value.
    const BasicValueCase cases[] = {
        {"AnnouncementPeriod=0.5\r\nAdvertisementPeriod=3\r\nFAQPeriod=14\r\nCertWarningSpan=30\r\n", 0.5f, 3, 14, 30},
        {"AnnouncementPeriod=abc\r\nAdvertisementPeriod=x1\r\nFAQPeriod=seven\r\nCertWarningSpan=?\r\n", 0, 0, 0, 0},
        {"AnnouncementPeriod=\r\nAdvertisementPeriod=\r\nFAQPeriod=\r\nCertWarningSpan=\r\n", 0, 0, 0, 0},
        {"Unrelated=1\r\n", 0, 0, 0, 0},
        {"AnnouncementPeriod=-1.25\r\nFAQPeriod=-3\r\nCertWarningSpan=2147483647\r\n", -1.25f, 0, -3, 2147483647},
    };
    for (const BasicValueCase& c : cases) {
        SCOPED_TRACE(c.text);
        TempProgramDir dir;
        WriteEnciphered(dir, kOfflineFile, std::string("[ServerConfigInfo]\r\n") + c.text);

        BasicServerConfig basic;
        // Seeded with 99 so that the "Unrelated=1" case shows an absent key sets 0 rather than
        // leaving the field as it was.
        basic.FAQPeriod = 99;
        ASSERT_EQ(S_OK, ReadOfflineBasicServerConfig(&basic));
        EXPECT_FLOAT_EQ(c.announcement, basic.AnnouncementPeriod);
        EXPECT_FLOAT_EQ(c.advertisement, basic.AdvertisementPeriod);
        EXPECT_EQ(c.faq, basic.FAQPeriod);
        EXPECT_EQ(c.warning, basic.CertWarningSpan);

        // The full reader follows the same number rules; with no list sections it returns empty
        // lists, clearing the sentinel's entries.
        OfflineServerConfig full = SentinelOffline();
        ASSERT_EQ(S_OK, ReadOfflineServerConfig(&full));
        EXPECT_FLOAT_EQ(c.announcement, full.AnnouncementPeriod);
        EXPECT_FLOAT_EQ(c.advertisement, full.AdvertisementPeriod);
        EXPECT_EQ(c.faq, full.FAQPeriod);
        EXPECT_EQ(c.warning, full.CertWarningSpan);
        EXPECT_TRUE(full.ScoreStandards.empty());
        EXPECT_TRUE(full.TrustedIPs.empty());
        EXPECT_EQ(Folder{kOfflineFile}, ListFolder(dir.Path()));
    }
}

TEST(ReadOfflineServerConfig, SizeOfZeroOrLessOrNoNumberGivesEmptyLists)
{
    // Size 0, negative, empty, not a number or absent: each list comes back empty even though
    // section 0 and IP0 are present, so the lists follow Size, not the sections found.
    const char* const sizes[] = {"0", "-1", "", "x", nullptr};
    for (const char* lpSize : sizes) {
        SCOPED_TRACE(lpSize ? lpSize : "(absent)");
        TempProgramDir dir;
        // When lpSize is null the Size line is left out entirely.
        const std::string size = lpSize ? std::string("Size=") + lpSize + "\r\n" : std::string();
        WriteEnciphered(dir, kOfflineFile,
                        "[ScoreStandardSet]\r\n" + size + ScoreBand(0, "StartPoint=1\r\nENDesc=One\r\n") +
                            "[ItemScoreWeightSet]\r\n" + size + "[ItemScoreWeightSet0]\r\nID=1\r\n" +
                            "[TrustedIPList]\r\n" + size + "IP0=10.0.0.1\r\n");
        OfflineServerConfig config = SentinelOffline();
        ASSERT_EQ(S_OK, ReadOfflineServerConfig(&config));
        EXPECT_TRUE(config.ScoreStandards.empty());
        EXPECT_TRUE(config.ItemScoreWeights.empty());
        EXPECT_TRUE(config.TrustedIPs.empty());
    }
}

TEST(ReadOfflineServerConfig, SizeBeyondThePresentSectionsGivesEmptyEntries)
{
    TempProgramDir dir;
    // Size=2 with only entry 0 present: the reader still gives two entries, the second with zero
    // numbers and empty texts, and an empty address for the missing IP1.
    WriteEnciphered(dir, kOfflineFile,
                    "[ScoreStandardSet]\r\nSize=2\r\n" +
                        ScoreBand(0, "StartPoint=60\r\nEndPoint=100\r\nSCDesc=5a6J5YWo\r\nENDesc=Safe\r\n") +
                        "[ItemScoreWeightSet]\r\nSize=2\r\n[ItemScoreWeightSet0]\r\nID=3\r\nErrorWeight=9\r\n"
                        "[TrustedIPList]\r\nSize=2\r\nIP0=10.0.0.1\r\n");
    OfflineServerConfig config;
    ASSERT_EQ(S_OK, ReadOfflineServerConfig(&config));

    ASSERT_EQ(2u, config.ScoreStandards.size());
    EXPECT_EQ(60, config.ScoreStandards[0].StartPoint);
    EXPECT_STREQ(L"Safe", config.ScoreStandards[0].ENDesc);
    const ScoreStandard& empty = config.ScoreStandards[1];
    EXPECT_EQ(0, empty.StartPoint);
    EXPECT_EQ(0, empty.EndPoint);
    EXPECT_STREQ(L"", empty.SCDesc);
    EXPECT_STREQ(L"", empty.TCDesc);
    EXPECT_STREQ(L"", empty.ENDesc);

    ASSERT_EQ(2u, config.ItemScoreWeights.size());
    EXPECT_EQ(3, config.ItemScoreWeights[0].ID);
    EXPECT_EQ(9, config.ItemScoreWeights[0].ErrorWeight);
    EXPECT_EQ(0, config.ItemScoreWeights[1].ID);
    EXPECT_EQ(0, config.ItemScoreWeights[1].ErrorWeight);
    EXPECT_EQ((std::vector<std::wstring>{L"10.0.0.1", L""}), config.TrustedIPs);
}

// A damaged "Size" would have the reader go through two thousand million
// missing sections: above the cap the file is refused at once.
TEST(ReadOfflineServerConfig, ASizeAboveTheCapIsRefusedAtOnce)
{
    struct Case {
        const char* section;
        const char* size;
        HRESULT want;
    };
    // The cap sits between 1024, accepted, and 1025, refused; a value too large for 32 bits is
    // refused too.
    const Case cases[] = {
        {"ScoreStandardSet", "2147483647", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"ItemScoreWeightSet", "1025", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"TrustedIPList", "99999999999", HRESULT_FROM_WIN32(ERROR_INVALID_DATA)},
        {"TrustedIPList", "1024", S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + " " + c.size);
        TempProgramDir dir;
        WriteEnciphered(dir, kOfflineFile, std::string("[") + c.section + "]\r\nSize=" + c.size + "\r\n");
        OfflineServerConfig config = SentinelOffline();
        // The 20-second bound shows the refusal comes before any missing sections are gone
        // through; the unsigned difference of two tick counts cannot be negative.
        const ULONGLONG ullStart = GetTickCount64();
        EXPECT_EQ(c.want, ReadOfflineServerConfig(&config));
        EXPECT_LT(GetTickCount64() - ullStart, 20000u);
        if (FAILED(c.want)) {
            // A refused file leaves every field of the sentinel, including its band list.
            EXPECT_EQ(42, config.ScoreStandards[0].StartPoint) << "a refused file leaves the record";
        } else {
            // An accepted Size of 1024 gives 1024 addresses though no IP key is present.
            EXPECT_EQ(1024u, config.TrustedIPs.size());
        }
    }
}

struct DescriptionCase {
    const char* name;
    std::string scDesc;
    std::string enDesc;
    std::wstring wantSC;
    std::wstring wantEN;
};

TEST(ReadOfflineServerConfig, DescriptionThatDoesNotDecodeIsEmptyAndTheRestIsKept)
{
    // A description that is not Base64, or whose bytes are not UTF-8, comes back empty while the
    // band's numbers and other texts are kept. An English text of 255 characters is kept; 256 or
    // 300 characters give an empty text rather than a shortened one.
    const DescriptionCase cases[] = {
        {"valid", "5a6J5YWo", "Safe", L"\u5B89\u5168", L"Safe"},
        {"nothing of the alphabet", "@@@@!!", "Safe", L"", L"Safe"},
        {"not UTF-8 underneath", "/w==", "Safe", L"", L"Safe"},  // the byte 0xFF
        {"English at the width", "", std::string(255, 'e'), L"", std::wstring(255, L'e')},
        {"English beyond the width", "", std::string(256, 'e'), L"", L""},
        {"English beyond the read buffer", "", std::string(300, 'e'), L"", L""},
    };
    for (const DescriptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempProgramDir dir;
        WriteEnciphered(dir, kOfflineFile,
                        "[ScoreStandardSet]\r\nSize=1\r\n" +
                            ScoreBand(0, "StartPoint=10\r\nEndPoint=20\r\nSCDesc=" + c.scDesc +
                                             "\r\nTCDesc=5a6J5YWo\r\nENDesc=" + c.enDesc + "\r\n"));
        OfflineServerConfig config;
        ASSERT_EQ(S_OK, ReadOfflineServerConfig(&config));
        ASSERT_EQ(1u, config.ScoreStandards.size());
        const ScoreStandard& band = config.ScoreStandards[0];
        EXPECT_EQ(10, band.StartPoint);
        EXPECT_EQ(20, band.EndPoint);
        EXPECT_EQ(c.wantSC, band.SCDesc);
        EXPECT_STREQ(L"\u5B89\u5168", band.TCDesc);
        EXPECT_EQ(c.wantEN, band.ENDesc);
    }
}

TEST(OfflineConfigReaders, FileThatIsMissingOrDoesNotDecipherLeavesTheRecord)
{
    const struct {
        const char* name;
        const char* bytes;  // null: no file
        HRESULT code;
    } cases[] = {
        {"no file", nullptr, static_cast<HRESULT>(0x80070002)},
        {"not a cipher text", "[ServerConfigInfo]\r\nFAQPeriod=3\r\n", static_cast<HRESULT>(0x80090005)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempProgramDir dir;
        // Written raw, without enciphering, so deciphering fails; the null case writes no file at
        // all.
        if (c.bytes) {
            dir.WriteBytes(kOfflineFile, c.bytes);
        }
        // Taken before reading and compared at the end, so a failed read must neither create nor
        // remove a file.
        const Folder before = ListFolder(dir.Path());
        TraceCapture capture;

        BasicServerConfig basic;
        basic.FAQPeriod = 42;
        basic.AnnouncementPeriod = 4.5f;
        EXPECT_EQ(c.code, ReadOfflineBasicServerConfig(&basic));
        // The step line records the failing deciphering step with the same code the reader
        // returns.
        ExpectStepLine(capture, L"ReadOfflineBasicServerConfig - DecryptConfigFile [Reason:FAILED(hResult)]", c.code);
        EXPECT_EQ(42, basic.FAQPeriod);
        EXPECT_FLOAT_EQ(4.5f, basic.AnnouncementPeriod);

        // The full reader fails the same way and also keeps the sentinel's lists.
        OfflineServerConfig full = SentinelOffline();
        EXPECT_EQ(c.code, ReadOfflineServerConfig(&full));
        ExpectStepLine(capture, L"ReadOfflineServerConfig - DecryptConfigFile [Reason:FAILED(hResult)]", c.code);
        EXPECT_EQ(42, full.FAQPeriod);
        ASSERT_EQ(1u, full.ScoreStandards.size());
        EXPECT_EQ(42, full.ScoreStandards[0].StartPoint);
        EXPECT_EQ(std::vector<std::wstring>{L"sentinel"}, full.TrustedIPs);

        EXPECT_EQ(before, ListFolder(dir.Path()));
    }
}

TEST(OfflineConfigReaders, NullRecordIsRefused)
{
    // A null record is refused before the file is looked for.
    EXPECT_EQ(E_INVALIDARG, ReadOfflineBasicServerConfig(NULL));
    EXPECT_EQ(E_INVALIDARG, ReadOfflineServerConfig(NULL));
}

TEST(OfflineConfigReaders, ConcurrentReadersDoNotDisturbEachOther)
{
    TempProgramDir dir;
    WriteEnciphered(dir, kOfflineFile, kFullConfig);
    // Atomic because all four threads may count a failure at the same time.
    std::atomic<int> failures{0};
    auto readFull = [&failures] {
        for (int i = 0; i < 20; ++i) {
            OfflineServerConfig config;
            // Any wrong code or count, or a wrong last band description, counts as one failure, so
            // reads that interfere show up as a nonzero total.
            if (ReadOfflineServerConfig(&config) != S_OK || config.ScoreStandards.size() != 2 ||
                config.ItemScoreWeights.size() != 3 || config.TrustedIPs.size() != 2 ||
                wcscmp(config.ScoreStandards[1].ENDesc, L"Risky") != 0) {
                ++failures;
            }
        }
    };
    auto readBasic = [&failures] {
        for (int i = 0; i < 20; ++i) {
            BasicServerConfig config;
            if (ReadOfflineBasicServerConfig(&config) != S_OK || config.CertWarningSpan != 30) {
                ++failures;
            }
        }
    };
    // Two threads run the full reader and two the basic one, 20 reads each, all on the same file
    // at once.
    std::thread a(readFull), b(readFull), c(readBasic), d(readBasic);
    a.join();
    b.join();
    c.join();
    d.join();
    EXPECT_EQ(0, failures.load());
    // Concurrent reads leave no other file behind in the folder.
    EXPECT_EQ(Folder{kOfflineFile}, ListFolder(dir.Path()));
}
