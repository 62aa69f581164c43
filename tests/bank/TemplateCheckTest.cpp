// The publishing kit's copy of the program's template rules, on the template
// cases that the program's parser tests read as well
// (tests/template-cases: accepted/ and refused/).
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "publish/TemplateCheck.h"

namespace {

using namespace varden::testing;
using varden::publish::CheckTemplateReadable;
using varden::publish::TemplateRefused;

// The build points this at the case directory shared with the program's parser tests; it holds the
// subdirectories accepted/ and refused/.
const std::filesystem::path kCases = VARDEN_TEMPLATE_CASES_DIR;

// Copies the file's bytes verbatim, with no newline or encoding conversion. This way cases such as
// UTF-16 or byte-level faults reach the check unchanged.
std::string Text(const std::filesystem::path& path)
{
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(CheckTemplateReadable, AcceptsWhatTheProgramReads)
{
    const std::vector<std::string> names = ListDir(kCases / "accepted");
    // Requiring at least three files keeps a missing or empty directory from passing with no cases
    // at all.
    ASSERT_GE(names.size(), 3u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(CheckTemplateReadable(Text(kCases / "accepted" / name)));
    }
}

// Each refused case is refused, and the refusal names where and why.
TEST(CheckTemplateReadable, RefusesWhatTheProgramRefusesNamingTheElement)
{
    // Both element and reason are substrings to look for, not whole messages, so a refusal may
    // give more context around them.
    struct Case {
        const char* file;
        const char* element; // part of TemplateRefused::element()
        const char* reason;  // part of TemplateRefused::reason()
    };
    const Case cases[] = {
        {"crossed-tags.xml", "line 9", "'</Action>' closes '<Method>'"},
        {"doctype.xml", "DOCTYPE", "document type declaration"},
        {"doctype-in-comment.xml", "DOCTYPE", "in a comment too"},
        {"no-declaration.xml", "line 1", "must begin with the XML declaration"},
        {"comment-after-root.xml", "line 71", "after the root element"},
        {"undefined-entity.xml", "line 5", "'&nbsp;' is not defined"},
        {"missing-clientminversion.xml", "Configuration", "no child element ClientMinVersion"},
        {"missing-url.xml", "Component[1]/Item[1]/Action[1]/FileList/File[1]", "no child element URL"},
        {"missing-en.xml", "Component[1]/Item[1]/tag", "no child element en"},
        {"missing-method.xml", "Component[1]/Item[1]/Action[2]", "no child element Method"},
        {"missing-tag.xml", "Component[2]/Item[1]", "no child element tag"},
        {"wide-url.xml", "File[1]/URL", "256 characters; the field takes at most 255"},
        {"wide-data.xml", "Reg[1]/Data", "1024 characters; the field takes at most 1023"},
        {"wide-id.xml", "Component[1] attribute id", "8 characters; the field takes at most 7"},
        {"wide-attribute.xml", "Component[1] attribute extra", "at most 255"},
        {"wide-declaration.xml", "declaration's encoding", "at most 31"},
        // 128 characters outside the basic plane are 256 UTF-16 units.
        {"wide-sc-in-utf16.xml", "Item[1]/tag/sc", "256 characters; the field takes at most 255"},
        {"two-components.xml", "Components", "2 start tags"},
    };
    std::vector<std::string> tested;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        tested.push_back(c.file);
        // Any return counts as a failure. An exception other than TemplateRefused is not caught
        // here and fails the test on its own.
        try {
            CheckTemplateReadable(Text(kCases / "refused" / c.file));
            ADD_FAILURE() << "accepted";
        } catch (const TemplateRefused& refused) {
            EXPECT_NE(std::string::npos, refused.element().find(c.element)) << refused.what();
            EXPECT_NE(std::string::npos, refused.reason().find(c.reason)) << refused.what();
        }
    }
    // Sorting makes the check independent of the table's order. Equality then means every file in
    // refused/ has a row and every row names an existing file.
    std::sort(tested.begin(), tested.end());
    EXPECT_EQ(ListDir(kCases / "refused"), tested) << "every refused case has its row";
}

// Each byte sequence is spliced into the accepted base.xml just before the first "Online banking",
// so the splice is the only change that can cause the refusal. The last case shows that character
// references are checked after decoding as well.
TEST(CheckTemplateReadable, TextThatIsNotUtf8OrHasControlCharactersIsRefused)
{
    const std::string base = Text(kCases / "accepted" / "base.xml");
    const std::pair<const char*, std::string> cases[] = {
        {"a Latin-1 byte", "\xE9"},
        {"a cut character", "\xE7\xBD"},
        {"an overlong slash", "\xC0\xAF"},
        {"a surrogate", "\xED\xA0\x80"},
        {"a control character", "\x01"},
        {"a reference to a control character", "&#1;"},
    };
    for (const auto& [why, bytes] : cases) {
        SCOPED_TRACE(why);
        std::string text = base;
        text.insert(text.find("Online banking"), bytes);
        EXPECT_THROW(CheckTemplateReadable(text), TemplateRefused);
    }
}

} // namespace
