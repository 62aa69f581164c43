// The template's download from the demo bank: only a template that verifies
// takes the local copy's place. The templates are the signed fixtures of the
// trust tests (trust/make_fixtures.py), published below the bank's download
// root by each test.
#include "engine/TemplateDownload.h"

#include "engine/TemplateTrust.h"
#include "engine/XMLParsing.h"
#include "core/NetUrl.h"
#include "support/DemoBank.h"
#include "support/PlainListener.h"
#include "support/PublishedTree.h"
#include "support/TempDir.h"
#include "TrustFixtures.h"
#include "VardenProfile.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

constexpr HRESULT kTagsMissing = static_cast<HRESULT>(0x80004005);
constexpr HRESULT kHashMismatch = static_cast<HRESULT>(0x80091007);
constexpr HRESULT kChainPartial = static_cast<HRESULT>(0xA0001A15);
constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);

std::string Fixture(const wchar_t* lpwName)
{
    const std::string bytes = ReadFileBytes(std::wstring(TRUST_FIXTURE_DIR) + L"\\" + lpwName);
    EXPECT_FALSE(bytes.empty()) << "missing fixture";
    return bytes;
}

std::string Scramble(std::string text)
{
    for (char& ch : text) {
        ch = static_cast<char>(static_cast<BYTE>(ch) ^ static_cast<BYTE>(VARDEN_TEMPLATE_KEY_BYTE));
    }
    return text;
}

// A signed template with one byte inside its signed Components element changed.
std::string ChangedInsideComponents()
{
    std::string plain = Scramble(Fixture(L"attr.xml"));
    const size_t at = plain.rfind("<Component ");
    EXPECT_NE(std::string::npos, at);
    plain[at + 1] = 'c';  // "<component ..." would still parse
    return Scramble(plain);
}

// The names in the program directory, with the local template's bytes.
std::map<std::wstring, std::string> ProgramFiles(const TempDir& dir)
{
    std::map<std::wstring, std::string> files;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((dir.Path() + L"\\*").c_str(), &data);
    if (hFind != INVALID_HANDLE_VALUE) {
        do {
            files[data.cFileName] = std::string();
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    files[L"xml\\XMLTemplate.xml"] = ReadFileBytes(dir.File(L"xml\\XMLTemplate.xml"));
    return files;
}

}  // namespace

TEST(DownloadXmlTemplate, OnlyAVerifiedTemplateReplacesTheLocalOne)
{
    struct Case {
        const char* why;
        std::string served;      // published as xml/XMLTemplate.xml
        std::wstring faults;     // for the template's path, "%s" stands for it
        HRESULT want;
    };
    const std::string good = Fixture(L"attr.xml");
    // The same good template, offered over plain http and by another host
    // name: a redirect to either is refused all the same.
    PlainListener plain(PlainListener::OkResponse(good));
    const std::wstring toPlain = L"redirect=" + plain.Url(L"http", L"/xml/XMLTemplate.xml");
    const std::wstring toOtherHost = L"redirect=https://localhost:9444/perdemo/qmtx/xml/XMLTemplate.xml";
    const Case cases[] = {
        {"signed by the template signer", good, L"", S_OK},
        {"signed by a look-alike signer", Fixture(L"rogue.xml"), L"", kChainPartial},
        {"components changed after signing", ChangedInsideComponents(), L"", kHashMismatch},
        {"not scrambled", Scramble(good), L"", kTagsMissing},
        {"not found", good, L"status=404", E_FAIL},
        {"larger than 1 MiB", good, L"fill=1048577", kFileTooLarge},
        {"cut short", good, L"truncate=100", static_cast<HRESULT>(0x80070026)},
        {"redirected to plain http", good, toPlain, E_FAIL},
        {"redirected to another host", good, toOtherHost, E_FAIL},
    };
    const std::string previous = Fixture(L"noattr.xml");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempProgramDir dir;
        PublishedTree tree(L"template-tests");
        tree.Write(L"xml/XMLTemplate.xml", c.served);
        ASSERT_TRUE(WriteFileBytes(dir.File(L"xml\\XMLTemplate.xml"), previous));
        ASSERT_TRUE(SetFileAttributesW(dir.File(L"xml\\XMLTemplate.xml").c_str(), FILE_ATTRIBUTE_READONLY));
        const auto before = ProgramFiles(dir);
        {
            ScopedDemoBankFaults faults(c.faults.empty() ? L"" : tree.ServerPath(L"xml/XMLTemplate.xml") + L" " +
                                                                      c.faults + L"\n");
            EXPECT_EQ(c.want, DownloadXmlTemplate(tree.Url().c_str()));
        }
        if (FAILED(c.want)) {
            EXPECT_EQ(before, ProgramFiles(dir)) << "the previous template stays and nothing is left behind";
            continue;
        }
        auto after = ProgramFiles(dir);
        EXPECT_EQ(good, after[L"xml\\XMLTemplate.xml"]);
        after[L"xml\\XMLTemplate.xml"] = previous;
        EXPECT_EQ(before, after) << "no temporary file is left";
        XMLProfileInfo profile;
        EXPECT_EQ(S_OK, ReadXmlTemplate(&profile));
        DestroyXMLProfileInfo(&profile);
    }
    EXPECT_EQ(0, plain.Connections()) << "no redirect was followed";
}

TEST(DownloadXmlTemplate, FetchesIntoAProgramDirectoryWithoutTemplateFolder)
{
    TempProgramDir dir;
    PublishedTree tree(L"template-tests");
    tree.Write(L"xml/XMLTemplate.xml", Fixture(L"attr.xml"));
    // The URL's base may end in a slash or not.
    EXPECT_EQ(S_OK, DownloadXmlTemplate((tree.Url() + L"/").c_str()));
    EXPECT_EQ(Fixture(L"attr.xml"), ReadFileBytes(dir.File(L"xml\\XMLTemplate.xml")));
    EXPECT_EQ(E_INVALIDARG, DownloadXmlTemplate(L""));
    EXPECT_EQ(E_INVALIDARG, DownloadXmlTemplate(NULL));
}

TEST(DownloadXmlTemplate, APlainHttpServerGetsNoRequest)
{
    TempProgramDir dir;
    PlainListener plain(PlainListener::OkResponse(Fixture(L"attr.xml")));
    EXPECT_EQ(NETWORK_E_NOT_HTTPS, DownloadXmlTemplate(plain.Url(L"http", L"/perdemo/qmtx").c_str()));
    EXPECT_EQ(0, plain.Connections());
    EXPECT_FALSE(dir.Exists(L"xml"));
}
