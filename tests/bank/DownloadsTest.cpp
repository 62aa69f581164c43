// Mapping download paths to files: only regular files inside the root.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "server/Downloads.h"

namespace {

using namespace varden::bankserver;
using varden::testing::TempDir;
using varden::testing::ToBytes;
using varden::testing::WriteBytes;

// Nested files plus links pointing inside the root, outside it and into a sibling folder, so the
// cases can tell containment by resolved path from containment by name.
class ResolveDownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(root / "sub" / "deeper");
        WriteBytes(root / "a.bin", ToBytes("a"));
        WriteBytes(root / "sub" / "b.dll", ToBytes("b"));
        WriteBytes(root / "sub" / "deeper" / "c.txt", ToBytes("c"));
        WriteBytes(outside / "secret.txt", ToBytes("secret"));
        std::filesystem::create_symlink(root / "a.bin", root / "inside-link");
        std::filesystem::create_symlink(outside / "secret.txt", root / "outside-link");
        std::filesystem::create_directory_symlink(outside.path(), root / "outside-dir");
        // A sibling whose name starts like the root's must not count as inside.
        std::filesystem::create_directories(base / "root-sibling");
        WriteBytes(base / "root-sibling" / "x", ToBytes("x"));
        // "root-sibling" begins with the same characters as "root", so a plain string-prefix test
        // would accept this link; the case expects Refused.
        std::filesystem::create_symlink(base / "root-sibling" / "x", root / "sibling-link");
        // Results are compared with the canonical root, since the temporary folder may itself lie
        // behind a link.
        canonicalRoot = std::filesystem::canonical(root);
    }

    TempDir base;
    TempDir outside;
    std::filesystem::path root = base / "root";
    std::filesystem::path canonicalRoot;
};

struct ResolveCase {
    const char* path;
    DownloadLookup lookup;
    const char* file; // relative to the root when found
};

TEST_F(ResolveDownloadTest, FindsFilesInsideTheRootAndNothingElse)
{
    // NotFound covers missing names, non-regular files (a folder, the bare prefix) and paths
    // outside the prefix. Refused covers any ".." step, even one landing back inside, links
    // leaving the root, and control characters. Backslashes act as separators, and empty or "."
    // segments are dropped.
    const ResolveCase cases[] = {
        {"/perdemo/qmtx/a.bin", DownloadLookup::Found, "a.bin"},
        {"/perdemo/qmtx/sub/b.dll", DownloadLookup::Found, "sub/b.dll"},
        {"/perdemo/qmtx/sub\\deeper\\c.txt", DownloadLookup::Found, "sub/deeper/c.txt"},
        {"/perdemo/qmtx//sub/./b.dll", DownloadLookup::Found, "sub/b.dll"},
        {"/perdemo/qmtx/inside-link", DownloadLookup::Found, "a.bin"},
        {"/perdemo/qmtx/missing.bin", DownloadLookup::NotFound, nullptr},
        {"/perdemo/qmtx/sub", DownloadLookup::NotFound, nullptr},
        {"/perdemo/qmtx/", DownloadLookup::NotFound, nullptr},
        {"/perdemo/qmtx", DownloadLookup::NotFound, nullptr},
        {"/elsewhere/a.bin", DownloadLookup::NotFound, nullptr},
        {"/perdemo/qmtx/../root/a.bin", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/sub/../a.bin", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/sub\\..\\..\\x", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/..", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/outside-link", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/outside-dir/secret.txt", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/sibling-link", DownloadLookup::Refused, nullptr},
        {"/perdemo/qmtx/a.bin\n", DownloadLookup::Refused, nullptr},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE(c.path);
        // The file is compared only for Found cases; reason is printed only on a mismatch.
        const DownloadTarget target = ResolveDownload(canonicalRoot, c.path);
        EXPECT_EQ(c.lookup, target.lookup) << target.reason;
        if (c.file) {
            EXPECT_EQ(canonicalRoot / c.file, target.file);
        }
    }
}

TEST_F(ResolveDownloadTest, AControlCharacterIsRefused)
{
    // An embedded NUL must be refused, not cut the path short at "a.bin".
    const std::string path = std::string("/perdemo/qmtx/a.bin") + '\0' + "x";
    EXPECT_EQ(DownloadLookup::Refused, ResolveDownload(canonicalRoot, path).lookup);
}

// The extension decides regardless of case (".TXT"); an unknown or absent extension falls back to
// application/octet-stream.
TEST(DownloadContentType, ByExtension)
{
    EXPECT_EQ("text/plain; charset=utf-8", DownloadContentType("RemedraUpdateIndex.ini"));
    EXPECT_EQ("text/plain; charset=utf-8", DownloadContentType("BillBoard.TXT"));
    EXPECT_EQ("application/xml", DownloadContentType("XMLTemplate.xml"));
    EXPECT_EQ("application/octet-stream", DownloadContentType("VardenAssistant.exe"));
    EXPECT_EQ("application/octet-stream", DownloadContentType("noextension"));
}

} // namespace
