/*
 * Tests reading the bill-board notice file into title and URL pairs, and refreshing that file from
 * a demo bank server. Parse writes the given bytes as BillBoard.txt and runs
 * GetInfoLinkListFromBillBoard. The download tests run UpdateBillBoardInfoList against the demo
 * bank, with ScopedDemoBankFaults injecting status, length and TLS failures while it is in scope.
 * On failure, both paths must leave an existing file and list as they were.
 */
#include "core/BillBoard.h"
#include "support/DemoBank.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct Link {
    std::wstring title;
    std::wstring url;
    bool operator==(const Link& o) const { return title == o.title && url == o.url; }
};

// Overwrites BillBoard.txt with the raw bytes on each call, so one folder serves several cases.
// The result code is handed back only when a pointer is given.
std::vector<Link> Parse(const TempDir& dir, const std::string& utf8, HRESULT* phr = nullptr)
{
    dir.WriteBytes(L"BillBoard.txt", utf8);
    std::vector<InfoLinkNode> nodes;
    const HRESULT hr = GetInfoLinkListFromBillBoard(dir.File(L"BillBoard.txt").c_str(), nodes);
    if (phr) {
        *phr = hr;
    }
    std::vector<Link> links;
    for (const auto& node : nodes) {
        links.push_back({node.Title, node.URL});
    }
    return links;
}

}  // namespace

TEST(BillBoard, EntriesSplitAtLineEndsAndBarsAndTheFirstColon)
{
    TempDir dir;
    struct Case {
        const char* text;
        std::vector<Link> want;
    };
    // Each entry splits at its first colon. The title keeps the colon, the URL loses the spaces
    // after it but keeps later colons, and an entry with no URL gets an empty one. CR, LF and |
    // each end an entry, while a UTF-8 BOM and empty entries are dropped.
    const Case cases[] = {
        {"Notice: https://www.varden.test/a?b=c:d", {{L"Notice:", L"https://www.varden.test/a?b=c:d"}}},
        {"One:http://x\r\nTwo:https://y\nThree|Four:", {{L"One:", L"http://x"}, {L"Two:", L"https://y"},
                                                        {L"Three", L""}, {L"Four:", L""}}},
        {"\xEF\xBB\xBFWith BOM:https://z\r\n\r\n", {{L"With BOM:", L"https://z"}}},
        {"\xE6\x96\xB0\xE9\x97\xBB:https://n", {{L"\x65b0\x95fb:", L"https://n"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        HRESULT hr = E_FAIL;
        EXPECT_EQ(c.want, Parse(dir, c.text, &hr));
        EXPECT_EQ(S_OK, hr);
    }
}

// A file edited in a legacy editor: one line in the ANSI code page among UTF-8
// ones costs that line its exact text at most, never the list.
TEST(BillBoard, ALineThatIsNotUtf8IsReadInTheAnsiCodePage)
{
    TempDir dir;
    TraceCapture capture;
    HRESULT hr = E_FAIL;
    // The middle line's byte 0xE9 does not form valid UTF-8 there, so only that line is converted
    // with the ANSI code page.
    const auto links = Parse(dir,
                             "\xE6\x96\xB0\xE9\x97\xBB:https://n\r\n"
                             "Caf\xE9 hours:https://www.varden.test/cafe\r\n"
                             "Help desk:https://www.varden.test/help.html",
                             &hr);
    EXPECT_EQ(S_OK, hr);
    ASSERT_EQ(3u, links.size());
    EXPECT_EQ((Link{L"\x65b0\x95fb:", L"https://n"}), links[0]);
    wchar_t wszAnsi[16] = {};
    // The expected title is built with the same code page, so the test holds whatever the system's
    // ANSI setting is.
    ASSERT_GT(MultiByteToWideChar(CP_ACP, 0, "Caf\xE9 hours:", -1, wszAnsi, 16), 0);
    EXPECT_EQ((Link{wszAnsi, L"https://www.varden.test/cafe"}), links[1]);
    EXPECT_EQ((Link{L"Help desk:", L"https://www.varden.test/help.html"}), links[2]);
    EXPECT_TRUE(capture.FindStep(L"line is not UTF-8")) << "the warning is in the trace";
}

TEST(BillBoard, AFileWithoutEntriesIsNoContent)
{
    TempDir dir;
    // Empty text, a lone line break and bars alone all give no entries.
    for (const char* text : {"", "\r\n", "|||\n"}) {
        SCOPED_TRACE(text);
        HRESULT hr = S_OK;
        EXPECT_TRUE(Parse(dir, text, &hr).empty());
        EXPECT_EQ(static_cast<HRESULT>(0x800703EE), hr);
    }
}

TEST(BillBoard, FieldsKeepTheirWidths)
{
    TempDir dir;
    const std::string longTitle(400, 't');
    const std::string longUrl = "https://" + std::string(300, 'u');
    const auto links = Parse(dir, longTitle + ":" + longUrl + "\nOk:https://fits");
    ASSERT_EQ(2u, links.size());
    // A 400-character title is cut to one character short of the field size, leaving room for the
    // terminator. An over-long URL becomes empty instead of being cut, and the next line is read
    // as usual.
    EXPECT_EQ(INFO_LINK_TITLE_CHARS - 1, links[0].title.size());
    EXPECT_EQ(L"", links[0].url) << "a URL that does not fit is left out, not cut";
    EXPECT_EQ(L"https://fits", links[1].url);
}

TEST(BillBoard, AFailedReadLeavesTheListAlone)
{
    TempDir dir;
    // A one-entry list marked "kept" must survive a failed read of a missing file.
    std::vector<InfoLinkNode> links(1);
    wcscpy(links[0].Title, L"kept");
    EXPECT_LT(GetInfoLinkListFromBillBoard(dir.File(L"missing.txt").c_str(), links), 0);
    ASSERT_EQ(1u, links.size());
    EXPECT_STREQ(L"kept", links[0].Title);
}

// ---- The download from the demo bank ----------------------------------------------

namespace {

const wchar_t kServerUrl[] = L"https://ebank.varden.test:9444/perdemo/qmtx";
const wchar_t kBillBoardPath[] = L"/perdemo/qmtx/BillBoard.txt";

// BillBoard.txt of the demo tree (tests/demo-tree/BillBoard.txt).
const std::vector<Link> kPublished = {
    {L"Varden e-banking maintenance on Sunday:", L"https://www.varden.test/news/maintenance.html"},
    {L"New hours of the certificate service:", L"https://www.varden.test/news/service-hours.html"},
    {L"Keep your USB key with you", L""},
    {L"Security notice:", L"https://www.varden.test/news/security.html"},
    {L"Help desk:", L"https://www.varden.test/help.html"},
};

std::vector<Link> ToLinks(const std::vector<InfoLinkNode>& nodes)
{
    std::vector<Link> links;
    for (const auto& node : nodes) {
        links.push_back({node.Title, node.URL});
    }
    return links;
}

}  // namespace

TEST(BillBoardDownload, RefreshReplacesTheFileAndTheList)
{
    TempProgramDir dir;
    dir.WriteBytes(L"BillBoard.txt", "Old notice: https://old");
    // The old file is read-only, and the refresh must replace it anyway. The list starts with one
    // entry and ends holding just the five published ones.
    ASSERT_TRUE(SetFileAttributesW(dir.File(L"BillBoard.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    std::vector<InfoLinkNode> nodes(1);
    ASSERT_EQ(S_OK, UpdateBillBoardInfoList(kServerUrl, nodes));
    EXPECT_EQ(kPublished, ToLinks(nodes));
    // The saved file has CRLF after the entry without a URL.
    EXPECT_NE(std::string::npos, dir.ReadBytes(L"BillBoard.txt").find("Keep your USB key with you\r\n"));
    EXPECT_FALSE(dir.Exists(L"BillBoard")) << "the download is moved into place, its folder goes";
}

TEST(BillBoardDownload, AFailedDownloadKeepsTheFileAndTheList)
{
    struct Case {
        const char* why;
        std::wstring faults;
        HRESULT want;
    };
    // Three faults: a 404 status, a body cut to 10 bytes, and a server certificate that is not
    // trusted. Each one maps to its own HRESULT.
    const Case cases[] = {
        {"not found", std::wstring(kBillBoardPath) + L" status=404\n", E_FAIL},
        {"cut short", std::wstring(kBillBoardPath) + L" truncate=10\n", static_cast<HRESULT>(0x80070026)},
        {"untrusted server", L"tls=untrusted\n", static_cast<HRESULT>(0x80072F0D)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        dir.WriteBytes(L"BillBoard.txt", "Old notice: https://old");
        std::vector<InfoLinkNode> nodes(1);
        wcscpy(nodes[0].Title, L"shown");
        {
            // The faults apply only inside this block, so the checks below run after the demo bank
            // is back to normal.
            ScopedDemoBankFaults faults(c.faults);
            EXPECT_EQ(c.want, UpdateBillBoardInfoList(kServerUrl, nodes));
        }
        EXPECT_EQ("Old notice: https://old", dir.ReadBytes(L"BillBoard.txt"));
        EXPECT_FALSE(dir.Exists(L"BillBoard")) << "no download folder is left behind";
        ASSERT_EQ(1u, nodes.size());
        EXPECT_STREQ(L"shown", nodes[0].Title);
    }
}

TEST(BillBoardDownload, ADownloadFolderThatWasThereStays)
{
    TempProgramDir dir;
    // A BillBoard folder that exists before the call is kept after both a failed and a successful
    // download.
    ASSERT_TRUE(CreateDirectoryW(dir.File(L"BillBoard").c_str(), NULL));
    std::vector<InfoLinkNode> nodes;
    {
        ScopedDemoBankFaults faults(std::wstring(kBillBoardPath) + L" status=404\n");
        EXPECT_EQ(E_FAIL, UpdateBillBoardInfoList(kServerUrl, nodes));
    }
    EXPECT_TRUE(dir.Exists(L"BillBoard")) << "after a failed download";
    EXPECT_EQ(S_OK, UpdateBillBoardInfoList(kServerUrl, nodes));
    EXPECT_TRUE(dir.Exists(L"BillBoard")) << "after a good one";
}

TEST(BillBoardDownload, AMissingServerUrlIsRefused)
{
    TempProgramDir dir;
    // A null or an empty server URL is refused, and no download folder is created.
    EXPECT_EQ(E_INVALIDARG, DownloadBillBoardFile(NULL));
    EXPECT_EQ(E_INVALIDARG, DownloadBillBoardFile(L""));
    EXPECT_FALSE(dir.Exists(L"BillBoard"));
}
