// The fault switches' text form and the store that follows the faults file.
#include <gtest/gtest.h>

#include <thread>

#include "TestSupport.h"
#include "server/Faults.h"

namespace {

using namespace varden::bankserver;
using varden::testing::TempDir;
using varden::testing::ToBytes;
using varden::testing::WriteBytes;

struct ParseCase {
    const char* text;
    const char* canonical;
};

TEST(FaultSet, ParsesEverySwitchIntoItsCanonicalForm)
{
    // The canonical form fixes the switch order, e.g. "delay=3000 status=404" prints as
    // "status=404 delay=3000". It drops comments and blanks, and prints nothing for tls=normal, so
    // that text alone gives an empty string.
    const ParseCase cases[] = {
        {"/a status=500", "/a status=500\n"},
        {"/a delay=3000 status=404", "/a status=404 delay=3000\n"},
        {"/perdemo/qmtx/* truncate=10", "/perdemo/qmtx/* truncate=10\n"},
        {"* reset", "* reset\n"},
        {"/a no-length fill=10240", "/a fill=10240 no-length\n"},
        {"/a length=2000000", "/a length=2000000\n"},
        {"/a extra=7", "/a extra=7\n"},
        {"/a fill=0", "/a fill=0\n"},
        {"tls=untrusted", "tls=untrusted\n"},
        {"tls=wrong-name\n/b delay=1", "tls=wrong-name\n/b delay=1\n"},
        {"tls=normal", ""},
        {"tls=expired", "tls=expired\n"},
        {"/a stall", "/a stall\n"},
        {"/a delay=5 stall", "/a delay=5 stall\n"},
        {"/a redirect=http://localhost:81/x?y=1", "/a redirect=http://localhost:81/x?y=1\n"},
        {"/a redirect=https://ca.varden.test:9444/b status=301", "/a status=301 redirect=https://ca.varden.test:9444/b\n"},
        {"type=5013 code=ER05", "type=5013 code=ER05\n"},
        {"type=5002 reset", "type=5002 reset\n"},
        {"/per/cfcacomm.do code=ER99 delay=10", "/per/cfcacomm.do delay=10 code=ER99\n"},
        // Comments, blank lines, CR LF line ends, tabs and surrounding blanks.
        {"# comment\r\n\r\n\t/a\tstatus=503  \r\n", "/a status=503\n"},
        {"", ""},
    };
    // Parsing the printed form again must give the same text, which keeps Parse and ToString
    // inverse.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        const FaultSet set = FaultSet::Parse(c.text);
        EXPECT_EQ(c.canonical, set.ToString());
        // The canonical form reads back to itself.
        EXPECT_EQ(c.canonical, FaultSet::Parse(set.ToString()).ToString());
    }
}

struct BadCase {
    const char* text;
    const char* message; // part of the error
};

TEST(FaultSet, RefusesMalformedRulesNamingTheLine)
{
    const BadCase cases[] = {
        {"/a", "line 1: the rule for /a has no switch"},
        {"a status=500", "line 1: a rule starts with a path"},
        {"/a/*/b reset", "'*' may only end a path"},
        {"/a status=99", "status must lie between 100 and 599"},
        {"/a status=600", "larger than 599"},
        {"/a status=abc", "status needs a decimal number"},
        {"/a status", "'status' needs a value"},
        {"/a delay=600001", "larger than 600000"},
        {"/a delay=-1", "delay needs a decimal number"},
        {"/a reset=1", "'reset' takes no value"},
        {"/a no-length=yes", "'no-length' takes no value"},
        {"/a no-length truncate=3", "a rule takes one of"},
        {"/a extra=1 length=2", "a rule takes one of"},
        {"/a reset status=500", "reset sends no response"},
        {"/a reset fill=3", "reset sends no response"},
        {"/a status=500 status=501", "'status' given twice"},
        {"/a bogus=1", "unknown switch 'bogus=1'"},
        {"tls=sideways", "tls= takes normal, untrusted, wrong-name or expired"},
        {"/a stall=1", "'stall' takes no value"},
        {"/a stall reset", "a rule takes one of"},
        {"/a stall status=500", "stall sends no response"},
        {"/a stall redirect=http://h/", "stall sends no response"},
        {"/a reset redirect=http://h/", "reset sends no response"},
        {"/a redirect", "'redirect' needs a value"},
        {"/a redirect=ftp://h/x", "redirect= needs an http:// or https:// URL"},
        {"/a redirect=/relative", "redirect= needs an http:// or https:// URL"},
        {"/a redirect=http://h/\x01", "printable characters"},
        {"/a redirect=http://h/ redirect=http://i/", "'redirect' given twice"},
        {"/a redirect=http://h/ status=200", "redirect= goes with a status between 300 and 399"},
        {"tls=untrusted /a", "tls= stands alone"},
        {"tls=untrusted\n# two\ntls=normal", "line 3: tls= given twice"},
        {"/ok status=500\n\n/bad nonsense", "line 3: unknown switch"},
        {"type=501 code=ER01", "type= takes a four-digit message type"},
        {"type=50x3 code=ER01", "type= takes a four-digit message type"},
        {"type=5013", "has no switch"},
        {"type=5013 code=", "code= takes 1 to 16 letters and digits"},
        {"type=5013 code=ER<1>", "code= takes 1 to 16 letters and digits"},
        {"type=5013 code=ER05 status=500", "code= answers with the service's error form"},
        {"type=5013 code=ER05 reset", "code= answers with the service's error form"},
        {"type=5013 code=ER05 code=ER06", "'code' given twice"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Parse must throw FaultSyntaxError. Another exception type escapes and fails the test;
        // returning normally is recorded as accepted.
        try {
            FaultSet::Parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const FaultSyntaxError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(FaultSet, TheFirstMatchingRuleDecides)
{
    // Rules are tried in order: the exact a.bin rule wins over the prefix rule below it, and "*"
    // catches what earlier rules missed.
    const FaultSet set = FaultSet::Parse("/perdemo/qmtx/a.bin status=404\n"
                                         "/perdemo/qmtx/* status=500\n"
                                         "/per/cfcacomm.do delay=10\n"
                                         "* status=503\n");
    struct MatchCase {
        const char* path;
        const char* rule;
    };
    const MatchCase cases[] = {
        {"/perdemo/qmtx/a.bin", "/perdemo/qmtx/a.bin status=404"},
        {"/perdemo/qmtx/a.bin2", "/perdemo/qmtx/* status=500"},
        {"/perdemo/qmtx/", "/perdemo/qmtx/* status=500"},
        {"/per/cfcacomm.do", "/per/cfcacomm.do delay=10"},
        // Exact rules do not match longer paths or prefixes.
        {"/per/cfcacomm.do/x", "* status=503"},
        {"/perdemo/qmtx", "* status=503"},
        {"/", "* status=503"},
    };
    for (const MatchCase& c : cases) {
        SCOPED_TRACE(c.path);
        const FaultRule* rule = set.Match(c.path);
        ASSERT_NE(nullptr, rule);
        EXPECT_EQ(c.rule, rule->ToString());
    }
    // With no catch-all rule, a path that no rule names gives null.
    EXPECT_EQ(nullptr, FaultSet::Parse("/a status=500").Match("/b"));
}

TEST(FaultSet, TypeRulesMatchServiceRequestsOfTheirTypeOnly)
{
    // The type rule comes first and wins when the type matches; another or absent type falls
    // through to the path rule.
    const FaultSet set = FaultSet::Parse("type=5013 code=ER05\n/per/cfcacomm.do delay=1\n");
    EXPECT_EQ("type=5013 code=ER05", set.Match("/per/cfcacomm.do", "5013")->ToString());
    EXPECT_EQ("/per/cfcacomm.do delay=1", set.Match("/per/cfcacomm.do", "5012")->ToString());
    EXPECT_EQ("/per/cfcacomm.do delay=1", set.Match("/per/cfcacomm.do")->ToString()) << "no readable type";
    // Even with a matching type, a path other than the service's is not matched by a type rule.
    EXPECT_EQ(nullptr, set.Match("/perdemo/qmtx/5013", "5013")) << "other paths never carry a type";
}

class FaultStoreTest : public ::testing::Test {
protected:
    // Writing elsewhere and renaming gives the store a file with a new identity rather than
    // changed contents in place.
    void WriteFaults(const std::string& text)
    {
        // A new file under a new inode every time, as an editor or a rename
        // would leave it.
        const auto temporary = dir / "faults.tmp";
        WriteBytes(temporary, ToBytes(text));
        std::filesystem::rename(temporary, file);
    }

    TempDir dir;
    std::filesystem::path file = dir / "faults.txt";
};

TEST_F(FaultStoreTest, FollowsTheFileOnTheNextLook)
{
    FaultStore store(file);
    // With no file present, the set is empty and the source reads "none".
    EXPECT_TRUE(store.Current()->Empty()); // no file yet
    EXPECT_EQ("none", store.Source());

    WriteFaults("/a status=500\n");
    EXPECT_EQ("/a status=500\n", store.Current()->ToString());
    EXPECT_EQ("file " + file.string(), store.Source());

    WriteFaults("/a status=404\ntls=untrusted\n");
    EXPECT_EQ(TlsMode::Untrusted, store.Current()->tls);
    // A tls line prints first in canonical form, whatever its place in the file.
    EXPECT_EQ("tls=untrusted\n/a status=404\n", store.Current()->ToString());

    // Rewritten in place with the same length: still seen.
    WriteBytes(file, ToBytes("/a status=405\ntls=untrusted\n"));
    EXPECT_EQ("tls=untrusted\n/a status=405\n", store.Current()->ToString());
}

TEST_F(FaultStoreTest, AFileThatDoesNotParseLeavesTheFaultsInForce)
{
    FaultStore store(file);
    WriteFaults("/a status=500\n");
    EXPECT_EQ("/a status=500\n", store.Current()->ToString());
    // "status=5000" does not parse; the store keeps the last good set rather than clearing it.
    WriteFaults("/a status=5000\n");
    EXPECT_EQ("/a status=500\n", store.Current()->ToString());
    // Once mended, it takes effect.
    WriteFaults("/a status=502\n");
    EXPECT_EQ("/a status=502\n", store.Current()->ToString());
}

TEST_F(FaultStoreTest, ARemovedFileClearsTheFaults)
{
    FaultStore store(file);
    WriteFaults("/a reset\n");
    EXPECT_FALSE(store.Current()->Empty());
    // Unlike an unparsable file, a missing one empties the set.
    std::filesystem::remove(file);
    EXPECT_TRUE(store.Current()->Empty());
}

TEST_F(FaultStoreTest, TheLastChangeWinsBetweenFileAndEndpoint)
{
    FaultStore store(file);
    WriteFaults("/file status=500\n");
    EXPECT_EQ("/file status=500\n", store.Current()->ToString());

    // Replace installs a set from elsewhere under the given source label. The file has not changed
    // since, so Current() keeps the replacement.
    store.Replace(FaultSet::Parse("/control status=404"), "control");
    // The unchanged file does not take the set back.
    EXPECT_EQ("/control status=404\n", store.Current()->ToString());
    EXPECT_EQ("control", store.Source());

    // A new file version then overrides the replacement: whichever changed last applies.
    WriteFaults("/file delay=5\n");
    EXPECT_EQ("/file delay=5\n", store.Current()->ToString());

    // Clear empties the set although the file still holds a rule, being the later change.
    store.Clear("control");
    EXPECT_TRUE(store.Current()->Empty());
}

TEST(FaultStore, WithoutAFileOnlyTheEndpointChangesIt)
{
    // A store made without a path reads no file; it starts empty and changes through Replace.
    FaultStore store;
    EXPECT_TRUE(store.Current()->Empty());
    store.Replace(FaultSet::Parse("tls=wrong-name"), "control");
    EXPECT_EQ(TlsMode::WrongName, store.Current()->tls);
}

} // namespace
