// varden-publish index build: the update index as the client reads it,
// checked against sha1sum and the files on disk.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "TestSupport.h"

namespace {

using namespace varden::testing;

using Section = std::map<std::string, std::string>;

struct Ini {
    std::vector<std::string> order; // section names as they appear
    std::map<std::string, Section> sections;
};

// A reading of the INI text independent of the writer: "[name]" starts a
// section, "key=value" lines fill it; CR LF line ends are required.
Ini ReadIni(const std::string& text)
{
    Ini ini;
    std::string current;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find("\r\n", pos);
        EXPECT_NE(std::string::npos, end) << "a line without CR LF at " << pos;
        if (end == std::string::npos)
            break;
        const std::string line = text.substr(pos, end - pos);
        pos = end + 2;
        EXPECT_EQ(std::string::npos, line.find('\n'));
        if (line.empty())
            continue;
        if (line.front() == '[') {
            current = line.substr(1, line.size() - 2);
            EXPECT_FALSE(ini.sections.contains(current)) << "section " << current << " twice";
            ini.order.push_back(current);
            ini.sections[current];
            continue;
        }
        const std::size_t equals = line.find('=');
        ini.sections[current][line.substr(0, equals)] = line.substr(equals + 1);
    }
    return ini;
}

std::string Sha1sum(const std::filesystem::path& file)
{
    const ProcessResult result = RunProcess(VARDEN_SHA1SUM_CLI, {file.string()});
    EXPECT_EQ(0, result.exitCode) << result.err;
    return result.out.substr(0, 40);
}

ProcessResult Publish(const std::vector<std::string>& args) { return RunProcess(VARDEN_PUBLISH_EXE, args); }

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string ReadText(const std::filesystem::path& path)
{
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

class IndexBuildTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir / "USBKey");
        std::filesystem::create_directories(dir / "sub" / "deeper");
        std::filesystem::create_directories(dir / ".git");
        WriteBytes(dir / "VardenAssistant.exe", PatternBytes(1000, 1));
        WriteBytes(dir / "USBKey" / "Key.VRD.x86.dll", PatternBytes(70000, 2));
        WriteBytes(dir / "BillBoard.txt", ToBytes("News:https://www.varden.test/\r\n"));
        WriteBytes(dir / "sub" / "deeper" / "data.bin", {});
        WriteBytes(dir / ".hidden", ToBytes("not published"));
        WriteBytes(dir / ".git" / "config", ToBytes("not published"));
        WriteBytes(dir / "RemedraUpdateIndex.ini", ToBytes("an old index"));
    }

    Ini Build(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args = {"index", "build", dir.path().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult result = Publish(args);
        EXPECT_EQ(0, result.exitCode) << result.err;
        return ReadIni(ReadText(dir / "RemedraUpdateIndex.ini"));
    }

    TempDir dir;
};

struct ExpectedEntry {
    const char* name;
    const char* relative;
    const char* targetPath;
    const char* needVerify;
    const char* url; // nullptr: no URL line
};

TEST_F(IndexBuildTest, ListsEveryFileWithItsSizeDigestAndPlace)
{
    const Ini ini = Build();
    const ExpectedEntry expected[] = {
        {"BillBoard.txt", "BillBoard.txt", "BillBoard.txt", "0", nullptr},
        {"Key.VRD.x86.dll", "USBKey/Key.VRD.x86.dll", "USBKey\\Key.VRD.x86.dll", "1", "USBKey/Key.VRD.x86.dll"},
        {"VardenAssistant.exe", "VardenAssistant.exe", "VardenAssistant.exe", "1", nullptr},
        {"data.bin", "sub/deeper/data.bin", "sub\\deeper\\data.bin", "0", "sub/deeper/data.bin"},
    };
    ASSERT_EQ(std::vector<std::string>({"ComponentsUpdate", "BillBoard.txt", "Key.VRD.x86.dll",
                                        "VardenAssistant.exe", "data.bin"}),
              ini.order);
    const Section& index = ini.sections.at("ComponentsUpdate");
    EXPECT_EQ("4", index.at("Count"));
    EXPECT_EQ(5u, index.size());
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const ExpectedEntry& e = expected[i];
        SCOPED_TRACE(e.name);
        char key[8];
        std::snprintf(key, sizeof key, "File%02zu", i + 1);
        EXPECT_EQ(e.name, index.at(key));
        const Section& section = ini.sections.at(e.name);
        const std::filesystem::path file = dir / e.relative;
        EXPECT_EQ(std::to_string(std::filesystem::file_size(file)), section.at("Size"));
        EXPECT_EQ(Sha1sum(file), section.at("SHA1"));
        EXPECT_EQ(e.targetPath, section.at("TargetPath"));
        EXPECT_EQ("0", section.at("Type"));
        EXPECT_EQ("0", section.at("State"));
        EXPECT_EQ(e.needVerify, section.at("NeedVerify"));
        EXPECT_EQ("1", section.at("IsX86File"));
        if (e.url) {
            EXPECT_EQ(e.url, section.at("URL"));
        } else {
            EXPECT_FALSE(section.contains("URL"));
        }
    }
}

TEST_F(IndexBuildTest, OverridesAndAUrlPrefixChangeWhatTheyName)
{
    const Ini ini = Build({"--url-prefix", "updates/v2", "--set", "VardenAssistant.exe:needverify=0", "--set",
                           "BillBoard.txt:TargetPath=..\\evil.txt", "--set", "BillBoard.txt:Size=3", "--set",
                           "key.vrd.x86.dll:URL=", "--set", "data.bin:SHA1=0000", "--set", "data.bin:Type=-2"});
    EXPECT_EQ("updates/v2/VardenAssistant.exe", ini.sections.at("VardenAssistant.exe").at("URL"));
    EXPECT_EQ("updates/v2/sub/deeper/data.bin", ini.sections.at("data.bin").at("URL"));
    EXPECT_EQ("updates/v2/BillBoard.txt", ini.sections.at("BillBoard.txt").at("URL"));
    EXPECT_EQ("0", ini.sections.at("VardenAssistant.exe").at("NeedVerify"));
    EXPECT_EQ("..\\evil.txt", ini.sections.at("BillBoard.txt").at("TargetPath"));
    EXPECT_EQ("3", ini.sections.at("BillBoard.txt").at("Size"));
    EXPECT_FALSE(ini.sections.at("Key.VRD.x86.dll").contains("URL"));
    EXPECT_EQ("0000", ini.sections.at("data.bin").at("SHA1"));
    EXPECT_EQ("-2", ini.sections.at("data.bin").at("Type"));
}

TEST_F(IndexBuildTest, WritesElsewhereAndLeavesOutWhatIsExcluded)
{
    TempDir elsewhere;
    const std::filesystem::path out = elsewhere / "index.ini";
    const ProcessResult result = Publish({"index", "build", dir.path().string(), "--out", out.string(), "--exclude",
                                          "*.txt", "--exclude", "sub/*/*"});
    ASSERT_EQ(0, result.exitCode) << result.err;
    EXPECT_TRUE(Contains(result.out, "(2 files)")) << result.out;
    const Ini ini = ReadIni(ReadText(out));
    EXPECT_EQ(std::vector<std::string>({"ComponentsUpdate", "Key.VRD.x86.dll", "VardenAssistant.exe"}), ini.order);
    // The old index in the folder is not touched.
    EXPECT_EQ("an old index", ReadText(dir / "RemedraUpdateIndex.ini"));
}

TEST(IndexBuild, AnEmptyFolderGivesCountZero)
{
    TempDir dir;
    ASSERT_EQ(0, Publish({"index", "build", dir.path().string()}).exitCode);
    EXPECT_EQ("[ComponentsUpdate]\r\nCount=0\r\n", ReadText(dir / "RemedraUpdateIndex.ini"));
}

struct RefusedCase {
    const char* name;
    std::vector<std::string> files; // relative paths to create
    std::vector<std::string> args;  // after DIR
    const char* message;
};

TEST(IndexBuild, RefusesWhatTheIndexCannotCarry)
{
    const RefusedCase cases[] = {
        {"the same name twice", {"a/x.dll", "b/X.DLL"}, {}, "have the same name"},
        {"'=' in a name", {"a=b.dll"}, {}, "holds a character the index cannot carry"},
        {"bracket in a name", {"[x].dll"}, {}, "holds a character the index cannot carry"},
        {"non-ASCII name", {"\xE4\xB8\xAD.dll"}, {}, "holds a character the index cannot carry"},
        {"a file named like the index section", {"ComponentsUpdate"}, {}, "may not be named"},
        {"--set for no file", {"a.dll"}, {"--set", "b.dll:Type=1"}, "which is not a file of the index"},
        {"--set with an unknown key", {"a.dll"}, {"--set", "a.dll:Colour=1"}, "unknown key 'Colour'"},
        {"--set without a key", {"a.dll"}, {"--set", "a.dll=1"}, "--set takes NAME:Key=Value"},
        {"non-numeric Size", {"a.dll"}, {"--set", "a.dll:Size=-1"}, "Size must be a decimal number"},
        {"non-numeric Type", {"a.dll"}, {"--set", "a.dll:Type=1x"}, "Type must be a decimal integer"},
        {"a value too long for the client", {"a.dll"}, {"--set", "a.dll:URL=" + std::string(1024, 'u')},
         "longer than 1023"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const std::string& file : c.files) {
            std::filesystem::create_directories((dir / file).parent_path());
            WriteBytes(dir / file, ToBytes("x"));
        }
        std::vector<std::string> args = {"index", "build", dir.path().string()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult result = Publish(args);
        EXPECT_EQ(1, result.exitCode);
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
        EXPECT_TRUE(Contains(result.err, c.message)) << result.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "RemedraUpdateIndex.ini"));
    }
}

TEST(IndexBuild, CommandLineMistakesAndHelp)
{
    TempDir dir;
    // A wrong command line exits 2 with the command's usage; a folder that
    // is not there is a failure of the run (1).
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{"index"}, 2},
        {{"index", "build"}, 2},
        {{"index", "build", "a", "b"}, 2},
        {{"index", "build", (dir / "missing").string()}, 1},
        {{"index", "build", dir.path().string(), "--key-text", "ABCDEFGHIJKL"}, 2},
        {{"index", "build", dir.path().string(), "--out", "a", "--out", "b"}, 2},
    };
    for (const auto& [args, exitCode] : cases) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ProcessResult result = Publish(args);
        EXPECT_EQ(exitCode, result.exitCode);
        EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
        EXPECT_EQ(exitCode == 2, Contains(result.err, "usage: varden-publish ")) << result.err;
    }
    const ProcessResult help = Publish({"--help"});
    EXPECT_TRUE(Contains(help.out, "index build DIR [--out FILE] [--url-prefix P] [--set NAME:Key=Value ...]"));
}

} // namespace
