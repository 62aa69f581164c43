// The template parser, its model and lookups, and the DOM helpers under it,
// against real MSXML.
#include "engine/XMLDom.h"
#include "engine/XMLParsing.h"
#include "engine/TemplateTrust.h"
#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/WinDecl.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#define PSAPI_VERSION 2
#include <psapi.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kNotFound = static_cast<HRESULT>(0xA0001A30);
constexpr HRESULT kBadDocument = static_cast<HRESULT>(0xA0002A00);
constexpr HRESULT kDomError = static_cast<HRESULT>(0x800705B9);
constexpr HRESULT kNoTranslation = static_cast<HRESULT>(0x80070459);

// Converts UTF-8 test text to UTF-16 in two calls: the first, with a null buffer, returns the
// count of UTF-16 units, and the second fills a string of exactly that size. Because an explicit
// byte length is passed rather than -1, no terminator is counted, so the result has no trailing
// zero. Empty input returns at once without calling the conversion.
std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty()) {
        return std::wstring();
    }
    const int cch = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), NULL, 0);
    std::wstring text(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), cch);
    return text;
}

// Mirror of Wide: it asks WideCharToMultiByte for the byte count first, then fills a string of
// that size. The explicit length keeps the terminator out of the result, and empty text returns an
// empty string without a call.
std::string Utf8(const std::wstring& text)
{
    if (text.empty()) {
        return std::string();
    }
    const int cb = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
    std::string bytes(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), cb, NULL, NULL);
    return bytes;
}

// Concatenates piece count times; for example, Repeat("ab", 3) gives "ababab", and a count of 0
// gives "". The tests use it to build long runs of multi-byte characters whose byte count and
// character count differ.
std::string Repeat(const std::string& piece, size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) {
        text += piece;
    }
    return text;
}

// ---- Template builder ----------------------------------------------------------
// Small pieces of template text; a test replaces or drops the piece it is about.

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields with one replaced (nullopt drops it).
Fields With(Fields fields, const std::string& name, const std::optional<std::string>& value)
{
    // Only the first pair with the name is changed. The return sits inside the loop because erase
    // invalidates the iterator, and returning at once also leaves any later pair of the same name
    // untouched.
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (it->first == name) {
            if (value) {
                it->second = *value;
            } else {
                fields.erase(it);
            }
            return fields;
        }
    }
    // An unknown name marks the test failed but returns the fields unchanged, so the case still
    // runs and reports its own failures too.
    ADD_FAILURE() << "no field " << name;
    return fields;
}

// Each pair becomes "<name>value</name>" in vector order, with no escaping; for example, {"Size",
// "40960"} gives "<Size>40960</Size>". Because the value goes in raw, a test can put markup or
// over-long text in it.
std::string Children(const Fields& fields)
{
    std::string xml;
    for (const auto& [name, value] : fields) {
        xml += "<" + name + ">" + value + "</" + name + ">";
    }
    return xml;
}

// The order is relied on by the tests: URL is at index 7 and Version at index 8. Inserting at
// begin() + 7 therefore places a new child just before URL, and inserting at begin() + 8 places it
// just after.
Fields FileChildren()
{
    return {{"Platform", "X86"},
            {"Verify", "1"},
            {"SHA1", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
            {"TargetPath", "%SYSTEM32%"},
            {"DownloadPath", "driver/v2"},
            {"Type", "2"},
            {"Size", "40960"},
            {"URL", "/perdemo/qmtx/driver/a.dll"},
            {"Version", "1.0.3.7"},
            {"ExecParam", "/S"},
            {"GUID", "{6A1D8E2B-4C3F-4E5A-9B7C-0D1E2F3A4B5C}"},
            {"NPPlugin", "npvarden.dll"}};
}

// The complete set of children a registry entry is expected to have; tests drop or replace one at
// a time with With.
Fields RegistryChildren()
{
    return {{"Platform", "X86"},
            {"Root", "HKEY_LOCAL_MACHINE"},
            {"Key", "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Varden CSP"},
            {"Name", "Image Path"},
            {"Type", "REG_SZ"},
            {"Data", "vardencsp.dll"}};
}

// The id and name arrive as attributes of the File element and the rest as child elements; for
// example, FileEntry("1", "a.dll") gives "<File id=\"1\" name=\"a.dll\">" followed by every child.
// Nothing is escaped.
std::string FileEntry(const std::string& id, const std::string& name, const Fields& children = FileChildren())
{
    return "<File id=\"" + id + "\" name=\"" + name + "\">" + Children(children) + "</File>";
}

std::string RegistryEntry(const std::string& id, const std::string& name,
                          const Fields& children = RegistryChildren())
{
    return "<Registry id=\"" + id + "\" name=\"" + name + "\">" + Children(children) + "</Registry>";
}

// The sc and tc children hold fixed non-ASCII text and only en varies. The same bytes are compared
// later through Wide, so the text is checked after conversion to UTF-16.
std::string Tag(const std::string& en = "USB key driver")
{
    return "<tag><sc>\xE9\xA9\xB1\xE5\x8A\xA8</sc><tc>\xE9\xA9\x85\xE5\x8B\x95</tc><en>" + en + "</en></tag>";
}

// type: nullopt writes no attribute.
std::string Action(const std::optional<std::string>& type, const std::string& method, const std::string& body = "")
{
    // Passing nullopt writes no type attribute at all, which differs from passing "": the parser
    // reads an absent type as scan and an empty one as other.
    const std::string attr = type ? " type=\"" + *type + "\"" : "";
    return "<Action" + attr + "><Method>" + method + "</Method>" + body + "</Action>";
}

std::string FileList(const std::string& entries)
{
    return "<FileList>" + entries + "</FileList>";
}

std::string RegistryList(const std::string& entries)
{
    return "<RegistryList>" + entries + "</RegistryList>";
}

// The tag comes before the body. Passing "" as the tag builds an item with no tag element, which
// the refusal tests rely on.
std::string Item(const std::string& id, const std::string& body, const std::string& tag = Tag())
{
    return "<Item id=\"" + id + "\">" + tag + body + "</Item>";
}

// The element parameter lets a test give a component any element name, to show that the parser
// accepts every child of Components regardless of its name.
std::string Component(const std::string& id, const std::string& body, const std::string& tag = Tag(),
                      const std::string& element = "Component")
{
    return "<" + element + " id=\"" + id + "\">" + tag + body + "</" + element + ">";
}

// Holds each part of a template separately. A nullopt member drops that element, an empty
// declaration drops the XML declaration, and afterRoot is text placed after the root's closing
// tag.
struct TemplateParts {
    std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
    std::string rootName = "Configuration";
    std::string rootAttributes = " name=\"VardenBank\" version=\"3.1.0\"";
    std::optional<std::string> components = Component("02", Item("1", Action("Scan", "0")));
    std::optional<std::string> signature = std::string("MIIBzgYJKoZIhvcNAQcCoIIBvzCCAbsCAQEx");
    std::optional<std::string> clientMinVersion = std::string("2.0.0.1");
    std::string afterRoot;
};

// The parts go out in a fixed order: declaration, root start tag, Components, Signature,
// ClientMinVersion, root end tag, then afterRoot. CRLF pairs between them put whitespace text
// nodes in the document, so the parser has to skip non-element children.
std::string BuildTemplate(const TemplateParts& parts)
{
    std::string xml = parts.declaration + "\r\n<" + parts.rootName + parts.rootAttributes + ">\r\n";
    if (parts.components) {
        xml += "<Components>" + *parts.components + "</Components>\r\n";
    }
    if (parts.signature) {
        xml += "<Signature>" + *parts.signature + "</Signature>\r\n";
    }
    if (parts.clientMinVersion) {
        xml += "<ClientMinVersion>" + *parts.clientMinVersion + "</ClientMinVersion>\r\n";
    }
    return xml + "</" + parts.rootName + ">" + parts.afterRoot;
}

std::string TemplateWithComponents(const std::string& components)
{
    TemplateParts parts;
    parts.components = components;
    return BuildTemplate(parts);
}

HRESULT Parse(const std::string& xml, XMLProfileInfo& profile)
{
    // The bytes are passed with their length and no terminator; the size is narrowed to DWORD,
    // which is ample for test text.
    return ParseXMLProfileInformation(reinterpret_cast<const BYTE*>(xml.data()), static_cast<DWORD>(xml.size()),
                                      &profile);
}

HRESULT Load(const std::string& xml, ComPtr<IXMLDOMDocument>& document)
{
    // The document comes back through put(); on failure the tests check that nothing was stored.
    return LoadXMLDom(reinterpret_cast<const BYTE*>(xml.data()), static_cast<DWORD>(xml.size()), document.put());
}

void ExpectStepLine(const TraceCapture& capture, const std::wstring& fragment)
{
    // On a miss, every recorded step line is joined into the failure message, so a mismatch in
    // wording shows what was actually logged. This adds a failure and does not stop the test.
    if (!capture.FindStep(fragment)) {
        std::wstring all;
        for (const std::wstring& line : capture.StepLines()) {
            all += line + L"\n";
        }
        ADD_FAILURE() << "no step line with " << testing::PrintToString(fragment) << "; recorded:\n"
                      << testing::PrintToString(all);
    }
}

// A template that uses every kind of record: the browser controls ("01", two
// items) and the USB-key driver ("02", scan and repair actions with files and
// registry values).
std::string FullTemplate()
{
    // The second file is marked X64 and the second registry value REG_DWORD, so the test can tell
    // which entry lands at which index.
    const std::string driverScan =
        Action("Scan", "0",
               FileList(FileEntry("1", "vardenkey.dll") +
                        FileEntry("2", "vardencsp.dll", With(FileChildren(), "Platform", "X64"))) +
                   RegistryList(RegistryEntry("1", "csp image") +
                                RegistryEntry("2", "csp type", With(RegistryChildren(), "Type", "REG_DWORD"))));
    const std::string driverRepair = Action("Repair", "2", FileList(FileEntry("1", "vardenkey_setup.exe")));
    // Component "01" has two items with no lists; component "02" has one item holding a scan
    // action with lists and a repair action with a file list only.
    return TemplateWithComponents(
        Component("01", Item("1", Action("Scan", "0")) + Item("2", Action("Scan", "1")), Tag("Browser controls")) +
        Component("02", Item("1", driverScan + driverRepair), Tag("USB key driver")));
}

}  // namespace

// ---- The whole model ------------------------------------------------------------

TEST(ParseXMLProfileInformation, ReadsEveryFieldInDocumentOrder)
{
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(FullTemplate(), profile));

    // Header strings come from the pseudo-attributes of the XML declaration, not from the root
    // element.
    EXPECT_STREQ(L"1.0", profile.Header.version);
    EXPECT_STREQ(L"UTF-8", profile.Header.encoding);
    EXPECT_STREQ(L"yes", profile.Header.standalone);
    EXPECT_STREQ(L"VardenBank", profile.name);
    EXPECT_STREQ(L"3.1.0", profile.version);
    EXPECT_STREQ(L"2.0.0.1", profile.ClientMinVersion);
    const std::string signature = "MIIBzgYJKoZIhvcNAQcCoIIBvzCCAbsCAQEx";
    // The signature is kept as a byte buffer with a separate length rather than as a terminated
    // string, so it is compared through an explicit length.
    ASSERT_EQ(signature.size(), profile.SignatureLength);
    EXPECT_EQ(signature, std::string(reinterpret_cast<const char*>(profile.Signature), profile.SignatureLength));

    ASSERT_EQ(2u, profile.Components.size());
    const ComponentNode& controls = profile.Components[0];
    EXPECT_STREQ(L"01", controls.id);
    EXPECT_STREQ(L"Browser controls", controls.tag.en);
    ASSERT_EQ(2u, controls.Items.size());
    EXPECT_STREQ(L"1", controls.Items[0].id);
    EXPECT_STREQ(L"2", controls.Items[1].id);
    // Method 1 comes from Action("Scan", "1") on the second item, which shows the items keep
    // document order.
    EXPECT_EQ(1, controls.Items[1].Actions.at(0).Method);

    const ComponentNode& driver = profile.Components[1];
    EXPECT_STREQ(L"02", driver.id);
    EXPECT_EQ(Wide("\xE9\xA9\xB1\xE5\x8A\xA8"), driver.tag.sc);
    EXPECT_EQ(Wide("\xE9\xA9\x85\xE5\x8B\x95"), driver.tag.tc);
    EXPECT_STREQ(L"USB key driver", driver.tag.en);
    ASSERT_EQ(1u, driver.Items.size());
    const ItemNode& item = driver.Items[0];
    // The item carries its own tag, the default Tag(), separate from its component's tag.
    EXPECT_STREQ(L"USB key driver", item.tag.en);
    ASSERT_EQ(2u, item.Actions.size());

    const ActionNode& scan = item.Actions[0];
    EXPECT_EQ(XML_ACTION_SCAN, scan.type);
    EXPECT_EQ(0, scan.Method);
    ASSERT_EQ(2u, scan.Files.size());
    const FileNode& file = scan.Files[0];
    EXPECT_STREQ(L"1", file.id);
    EXPECT_STREQ(L"vardenkey.dll", file.FileName);
    EXPECT_STREQ(L"X86", file.Platform);
    EXPECT_EQ(1, file.Verify);
    EXPECT_STREQ(L"da39a3ee5e6b4b0d3255bfef95601890afd80709", file.SHA1);
    EXPECT_STREQ(L"%SYSTEM32%", file.TargetPath);
    EXPECT_STREQ(L"driver/v2", file.DownloadPath);
    EXPECT_EQ(2, file.Type);
    EXPECT_EQ(40960, file.Size);
    EXPECT_STREQ(L"/perdemo/qmtx/driver/a.dll", file.URL);
    EXPECT_STREQ(L"1.0.3.7", file.Version);
    EXPECT_STREQ(L"/S", file.ExecParam);
    EXPECT_STREQ(L"{6A1D8E2B-4C3F-4E5A-9B7C-0D1E2F3A4B5C}", file.Guid);
    EXPECT_STREQ(L"npvarden.dll", file.NPPlugin);
    EXPECT_STREQ(L"vardencsp.dll", scan.Files[1].FileName);
    EXPECT_STREQ(L"X64", scan.Files[1].Platform);

    ASSERT_EQ(2u, scan.Registry.size());
    const RegistryNode& registry = scan.Registry[0];
    EXPECT_STREQ(L"1", registry.id);
    EXPECT_STREQ(L"csp image", registry.name);
    EXPECT_STREQ(L"X86", registry.Platform);
    EXPECT_STREQ(L"HKEY_LOCAL_MACHINE", registry.Root);
    EXPECT_STREQ(L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Varden CSP", registry.Key);
    EXPECT_STREQ(L"Image Path", registry.Name);
    EXPECT_STREQ(L"REG_SZ", registry.Type);
    EXPECT_STREQ(L"vardencsp.dll", registry.Data);
    EXPECT_STREQ(L"REG_DWORD", scan.Registry[1].Type);

    const ActionNode& repair = item.Actions[1];
    // The second action's type "Repair" maps to XML_ACTION_REPAIR; its registry list is absent and
    // stays empty.
    EXPECT_EQ(XML_ACTION_REPAIR, repair.type);
    EXPECT_EQ(2, repair.Method);
    ASSERT_EQ(1u, repair.Files.size());
    EXPECT_STREQ(L"vardenkey_setup.exe", repair.Files[0].FileName);
    EXPECT_TRUE(repair.Registry.empty());

    // The checks fill the result words later; the parser leaves them at 0.
    for (const ComponentNode& component : profile.Components) {
        EXPECT_EQ(0u, component.result);
        for (const ItemNode& it : component.Items) {
            EXPECT_EQ(0u, it.result);
            EXPECT_EQ(0u, it.platform);
            for (const ActionNode& action : it.Actions) {
                for (const FileNode& f : action.Files) {
                    EXPECT_EQ(0u, f.result);
                }
            }
        }
    }
    // Destroying the profile empties the component list, which is how the tests confirm that the
    // model's lists were released.
    EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
    EXPECT_TRUE(profile.Components.empty());
}

struct HeaderCase {
    const char* declaration;
    const wchar_t* version;
    const wchar_t* encoding;
    const wchar_t* standalone;
};

TEST(ParseXMLProfileInformation, HeaderPseudoAttributesAreOptional)
{
    // A pseudo-attribute missing from the declaration comes back as an empty string, not a null
    // pointer; that is why EXPECT_STREQ can compare it with L"".
    const HeaderCase cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>", L"1.0", L"UTF-8", L"no"},
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>", L"1.0", L"UTF-8", L""},
        {"<?xml version=\"1.0\"?>", L"1.0", L"", L""},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.declaration);
        TemplateParts parts;
        parts.declaration = c.declaration;
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(BuildTemplate(parts), profile));
        EXPECT_STREQ(c.version, profile.Header.version);
        EXPECT_STREQ(c.encoding, profile.Header.encoding);
        EXPECT_STREQ(c.standalone, profile.Header.standalone);
    }
}

// A second parse into the same profile replaces the earlier model rather than appending to it: two
// components become one.
TEST(ParseXMLProfileInformation, SecondParseReplacesTheModel)
{
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(FullTemplate(), profile));
    ASSERT_EQ(2u, profile.Components.size());
    TemplateParts parts;
    parts.components = Component("07", "");
    // ClientMinVersion is given a different value so the test can see that root-level fields are
    // overwritten too.
    parts.clientMinVersion = "9";
    ASSERT_EQ(S_OK, Parse(BuildTemplate(parts), profile));
    ASSERT_EQ(1u, profile.Components.size());
    EXPECT_STREQ(L"07", profile.Components[0].id);
    EXPECT_STREQ(L"9", profile.ClientMinVersion);
}

// ---- List levels ----------------------------------------------------------------

TEST(ParseXMLProfileInformation, ComponentsWithoutChildrenGiveAnEmptyList)
{
    // An empty body, whitespace alone, or a comment alone all give no component, and the parse
    // still succeeds.
    const char* bodies[] = {"", "\r\n  ", "<!-- nothing to check -->"};
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(TemplateWithComponents(body), profile));
        EXPECT_TRUE(profile.Components.empty());
        EXPECT_STREQ(L"2.0.0.1", profile.ClientMinVersion);  // the rest is still read
    }
}

TEST(ParseXMLProfileInformation, AnyChildOfComponentsIsAComponentButOnlyItemIsAnItem)
{
    // Of these six, only "Item", "ITEM" and the last "Item" are items. "Items" and "Product"
    // differ in name, and the commented-out Item is a comment node, not an element.
    const std::string items = Item("1", "") + "<Items id=\"2\">" + Tag() + "</Items>" + "<ITEM id=\"3\">" + Tag() +
                              "</ITEM>" + "<Product id=\"4\">" + Tag() + "</Product>" + "<!-- <Item id=\"5\"/> -->" +
                              Item("6", "");
    // "Driver" and "x" still count as components because any element child of Components does; the
    // trailing comment is not an element and is skipped.
    const std::string components = Component("01", items) + Component("02", "", Tag(), "Driver") +
                                   Component("03", "", Tag(), "x") + "<!-- a comment is no component -->";
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(components), profile));
    ASSERT_EQ(3u, profile.Components.size());
    EXPECT_STREQ(L"01", profile.Components[0].id);
    EXPECT_STREQ(L"02", profile.Components[1].id);
    EXPECT_STREQ(L"03", profile.Components[2].id);
    const std::vector<ItemNode>& parsed = profile.Components[0].Items;
    ASSERT_EQ(3u, parsed.size());
    EXPECT_STREQ(L"1", parsed[0].id);
    EXPECT_STREQ(L"3", parsed[1].id);  // "ITEM": names match in any letter case
    EXPECT_STREQ(L"6", parsed[2].id);
}

TEST(ParseXMLProfileInformation, OnlyChildrenNamedActionAreActions)
{
    // "Actions" is skipped because the name must match "Action" whole, while lower-case "action"
    // is accepted, so the methods read are 1 and 3.
    const std::string body = Action("Scan", "1") + "<Actions type=\"Scan\"><Method>2</Method></Actions>" +
                             "<action type=\"Repair\"><Method>3</Method></action>";
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", body))), profile));
    const std::vector<ActionNode>& actions = profile.Components.at(0).Items.at(0).Actions;
    ASSERT_EQ(2u, actions.size());
    EXPECT_EQ(1, actions[0].Method);
    EXPECT_EQ(3, actions[1].Method);
}

struct ActionTypeCase {
    std::optional<std::string> type;
    DWORD want;
};

TEST(ParseXMLProfileInformation, ActionTypeIsScanRepairOrOther)
{
    // An absent type means scan, and matching ignores letter case. Anything else, including "" and
    // "Repair2", is other, which shows the comparison is exact rather than by prefix.
    const ActionTypeCase cases[] = {
        {std::nullopt, XML_ACTION_SCAN}, {"Scan", XML_ACTION_SCAN},       {"sCAN", XML_ACTION_SCAN},
        {"Repair", XML_ACTION_REPAIR},   {"rEpAiR", XML_ACTION_REPAIR},   {"Install", XML_ACTION_OTHER},
        {"", XML_ACTION_OTHER},          {"Repair2", XML_ACTION_OTHER},
    };
    for (const ActionTypeCase& c : cases) {
        SCOPED_TRACE(c.type ? *c.type : "(absent)");
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", Action(c.type, "0")))), profile));
        EXPECT_EQ(c.want, profile.Components.at(0).Items.at(0).Actions.at(0).type);
    }
}

struct NumberCase {
    const char* text;
    LONG want;
};

TEST(ParseXMLProfileInformation, NumbersAreReadAsBase10)
{
    // The leading decimal digits are read and parsing stops at the first other character: "12abc"
    // gives 12, "0x10" gives 0 because it stops at the x, and text with no digits gives 0. The
    // same text feeds both Method and Size.
    const NumberCase cases[] = {{"3", 3}, {"abc", 0}, {"-2", -2}, {"12abc", 12}, {"", 0}, {"0x10", 0}};
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string file = FileEntry("1", "a.dll", With(FileChildren(), "Size", c.text));
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", Action("Repair", c.text,
                                                                                        FileList(file))))),
                              profile));
        const ActionNode& action = profile.Components.at(0).Items.at(0).Actions.at(0);
        EXPECT_EQ(c.want, action.Method);
        EXPECT_EQ(c.want, action.Files.at(0).Size);
    }
}

TEST(ParseXMLProfileInformation, FileAndRegistryEntriesTakeAnyElementName)
{
    // A "Driver" element under FileList is read as a file entry like "File", and the comment after
    // it is skipped.
    const std::string files = FileEntry("1", "a.dll") + "<Driver id=\"2\" name=\"b.sys\">" +
                              Children(FileChildren()) + "</Driver><!-- skipped -->";
    const std::string registry = "<Value id=\"1\" name=\"v\">" + Children(RegistryChildren()) + "</Value>";
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component(
                              "02", Item("1", Action("Scan", "0", FileList(files) + RegistryList(registry))))),
                          profile));
    const ActionNode& action = profile.Components.at(0).Items.at(0).Actions.at(0);
    ASSERT_EQ(2u, action.Files.size());
    EXPECT_STREQ(L"b.sys", action.Files[1].FileName);
    ASSERT_EQ(1u, action.Registry.size());
    EXPECT_STREQ(L"v", action.Registry[0].name);
}

// Children are found by substring: an element whose name holds "URL" and that
// stands before the URL element is read as the URL.
TEST(ParseXMLProfileInformation, AnEarlierSiblingHoldingTheNameIsTakenInItsPlace)
{
    struct Case {
        const char* label;
        Fields children;
        const wchar_t* wantUrl;
    };
    // OldURL is inserted at index 7, just before URL.
    Fields oldFirst = FileChildren();
    oldFirst.insert(oldFirst.begin() + 7, {"OldURL", "/old/a.dll"});
    // OldURL is inserted at index 8, just after URL, where it must not be taken in place of URL.
    Fields oldAfter = FileChildren();
    oldAfter.insert(oldAfter.begin() + 8, {"OldURL", "/old/a.dll"});
    const Case cases[] = {
        {"OldURL before URL", oldFirst, L"/old/a.dll"},
        {"OldURL after URL", oldAfter, L"/perdemo/qmtx/driver/a.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component(
                                  "02", Item("1", Action("Scan", "0", FileList(FileEntry("1", "a.dll", c.children)))))),
                              profile));
        EXPECT_STREQ(c.wantUrl, profile.Components.at(0).Items.at(0).Actions.at(0).Files.at(0).URL);
    }
}

// A record's children are read once and looked up among themselves; the
// lookup must take exactly the child that FindChildNode takes, whatever the
// letters of the names (ASCII in any case, or not ASCII at all).
TEST(ParseXMLProfileInformation, RecordLookupsAgreeWithFindChildNode)
{
    struct Case {
        const char* name;   // UTF-8, placed before the URL element
        bool takenForUrl;   // as FindChildNode decides on Windows and Wine
    };
    const Case cases[] = {
        {"OldURL", true},
        {"oldurl", true},
        {"uRl2", true},
        {"URL\xC3\xA9", true},               // "URLé": not ASCII, holds URL
        {"\xC3\xA9url", true},               // "éurl"
        {"U-R-L", false},
        {"UR", false},
        {"\xEF\xBC\xB5\xEF\xBC\xB2\xEF\xBC\xAC", false},  // fullwidth letters
        {"\xD0\xA3RL", false},               // Cyrillic U
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fields children = FileChildren();
        // Index 7 places the odd-named child directly before URL, so any substring match on it
        // wins over the real URL element.
        children.insert(children.begin() + 7, {c.name, "/odd/a.dll"});
        const std::string entry = FileEntry("1", "a.dll", children);

        ComPtr<IXMLDOMDocument> document;
        ASSERT_EQ(S_OK, Load(entry, document));
        ComPtr<IXMLDOMNode> root, found;
        ASSERT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
        // FindChildNode's own choice is the reference; the parser's result below must equal
        // whatever text it found, whichever way the case goes.
        ASSERT_EQ(S_OK, FindChildNode(root.get(), L"URL", found.put()));
        LPWSTR lpwFound = NULL;
        ASSERT_EQ(S_OK, GetNodeValue(found.get(), &lpwFound));
        const std::wstring foundText = lpwFound;
        FreeBuffer(lpwFound);
        EXPECT_EQ(c.takenForUrl ? L"/odd/a.dll" : L"/perdemo/qmtx/driver/a.dll", foundText);

        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", Action("Scan", "0", FileList(entry))))),
                              profile));
        EXPECT_EQ(foundText, profile.Components.at(0).Items.at(0).Actions.at(0).Files.at(0).URL);
    }
}

struct PlatformCase {
    const char* platform;
    BOOL wantX86;
};

TEST(ParseXMLProfileInformation, PlatformX86InAnyCaseMarks32Bit)
{
    // Only the exact name X86, in any letter case, counts; "X86_64" is refused, which shows the
    // match is not by prefix.
    const PlatformCase cases[] = {{"X86", TRUE}, {"x86", TRUE}, {"X64", FALSE}, {"", FALSE}, {"X86_64", FALSE}};
    for (const PlatformCase& c : cases) {
        SCOPED_TRACE(c.platform);
        const std::string body =
            Action("Scan", "0",
                   FileList(FileEntry("1", "a.dll", With(FileChildren(), "Platform", c.platform))) +
                       RegistryList(RegistryEntry("1", "r", With(RegistryChildren(), "Platform", c.platform))));
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", body))), profile));
        const ActionNode& action = profile.Components.at(0).Items.at(0).Actions.at(0);
        EXPECT_EQ(c.wantX86, IsX86PlatformFile(&action.Files.at(0)));
        EXPECT_EQ(c.wantX86, IsX86PlatformRegistry(&action.Registry.at(0)));
    }
    // A null entry is answered with FALSE rather than being dereferenced.
    EXPECT_FALSE(IsX86PlatformFile(nullptr));
    EXPECT_FALSE(IsX86PlatformRegistry(nullptr));
}

// ---- Refused templates ------------------------------------------------------------

struct RefusalCase {
    const char* label;
    std::string xml;
    HRESULT want;
    std::wstring step;  // a fragment of the step line that names the cause
};

// Builds a complete template whose only file entry has the given children, so one child can be
// dropped or resized.
std::string TemplateWithFileChildren(const Fields& children)
{
    return TemplateWithComponents(
        Component("02", Item("1", Action("Scan", "0", FileList(FileEntry("1", "a.dll", children))))));
}

// Same as TemplateWithFileChildren, for a single registry entry.
std::string TemplateWithRegistryChildren(const Fields& children)
{
    return TemplateWithComponents(
        Component("02", Item("1", Action("Scan", "0", RegistryList(RegistryEntry("1", "r", children))))));
}

TEST(ParseXMLProfileInformation, MissingRequiredPartsFailWithTheirCodes)
{
    std::vector<RefusalCase> cases;
    {
        TemplateParts parts;
        // With no declaration, the first node is the root itself, and the header step fails.
        parts.declaration = "";
        cases.push_back({"no declaration", BuildTemplate(parts), kBadDocument, L"Head xml not found"});
        parts = TemplateParts();
        // A comment in place of the declaration is also refused: the header has to be the XML
        // declaration itself.
        parts.declaration = "<!-- first -->";
        cases.push_back({"comment before root, no declaration", BuildTemplate(parts), kBadDocument,
                         L"Head xml not found"});
        parts = TemplateParts();
        // The root name is compared whole, ignoring case, so "Configurations" is refused, unlike
        // the substring search FindChildNode uses for children.
        parts.rootName = "Configurations";
        cases.push_back({"root named otherwise", BuildTemplate(parts), kBadDocument,
                         L"_wcsicmp(bstrNodeName, XML_NODENAME_ROOT) != 0"});
        parts = TemplateParts();
        // Anything after the root, even a comment, is refused with the same root-name step, so the
        // root must be the document's last node.
        parts.afterRoot = "<!-- the root must be the last node -->";
        cases.push_back({"comment after root", BuildTemplate(parts), kBadDocument,
                         L"_wcsicmp(bstrNodeName, XML_NODENAME_ROOT) != 0"});
        parts = TemplateParts();
        parts.components.reset();
        cases.push_back({"no Components", BuildTemplate(parts), kNotFound, L"Find child Components"});
        parts = TemplateParts();
        parts.signature.reset();
        cases.push_back({"no Signature", BuildTemplate(parts), kNotFound, L"Find child Signature"});
        parts = TemplateParts();
        parts.clientMinVersion.reset();
        cases.push_back({"no ClientMinVersion", BuildTemplate(parts), kNotFound, L"Find child ClientMinVersion"});
    }
    cases.push_back({"component without tag", TemplateWithComponents(Component("02", "", "")), kNotFound,
                     L"Find child tag"});
    cases.push_back({"item without tag", TemplateWithComponents(Component("02", Item("1", "", ""))), kNotFound,
                     L"Find child tag"});
    cases.push_back({"tag without sc",
                     TemplateWithComponents(Component("02", "", "<tag><tc>t</tc><en>e</en></tag>")), kNotFound,
                     L"Find child sc"});
    cases.push_back({"tag without tc",
                     TemplateWithComponents(Component("02", "", "<tag><sc>s</sc><en>e</en></tag>")), kNotFound,
                     L"Find child tc"});
    cases.push_back({"tag without en",
                     TemplateWithComponents(Component("02", "", "<tag><sc>s</sc><tc>t</tc></tag>")), kNotFound,
                     L"Find child en"});
    cases.push_back({"action without Method",
                     TemplateWithComponents(Component("02", Item("1", "<Action type=\"Scan\"></Action>"))),
                     kNotFound, L"Find child Method"});
    // Drops each file child in turn. Every one is required, including numeric ones such as Verify,
    // Type and Size, and each gives kNotFound with a step line naming that child.
    for (const auto& [name, value] : FileChildren()) {
        cases.push_back({"file entry without a child", TemplateWithFileChildren(With(FileChildren(), name, std::nullopt)),
                         kNotFound, L"Find child " + Wide(name)});
    }
    // Same for each registry child: every one is required.
    for (const auto& [name, value] : RegistryChildren()) {
        cases.push_back({"registry entry without a child",
                         TemplateWithRegistryChildren(With(RegistryChildren(), name, std::nullopt)), kNotFound,
                         L"Find child " + Wide(name)});
    }
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.label << " / " << testing::PrintToString(c.step));
        TraceCapture capture;
        XMLProfileInfo profile;
        // A refused template still leaves a profile that Destroy must accept, so partly built
        // state is released the same way as a complete model.
        EXPECT_EQ(c.want, Parse(c.xml, profile));
        ExpectStepLine(capture, c.step);
        EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
    }
}

// A refused template tells its caller which element is wrong and where, so a
// bank's engineer need not read the trace.
TEST(ParseXMLProfileInformation, TheProblemNamesTheElementAndItsPlace)
{
    // A place is written as element names joined by "/", with "[id=...]" added to elements that
    // have an id attribute.
    const std::wstring action = L"Configuration/Components/Component[id=02]/Item[id=1]/Action";
    TemplateParts noComponents;
    noComponents.components.reset();
    struct Case {
        const char* label;
        std::string xml;
        HRESULT want;
        std::wstring problem;
    };
    const Case cases[] = {
        {"no Components", BuildTemplate(noComponents), kNotFound,
         L"the element <Components> is missing in Configuration"},
        {"action without Method", TemplateWithComponents(Component("02", Item("1", "<Action type=\"Scan\"></Action>"))),
         kNotFound, L"the element <Method> is missing in " + action},
        {"item without tag", TemplateWithComponents(Component("02", Item("1", "", ""))), kNotFound,
         L"the element <tag> is missing in Configuration/Components/Component[id=02]/Item[id=1]"},
        {"tag without en", TemplateWithComponents(Component("02", "", "<tag><sc>s</sc><tc>t</tc></tag>")), kNotFound,
         L"the element <en> is missing in Configuration/Components/Component[id=02]/tag"},
        {"file entry without SHA1", TemplateWithFileChildren(With(FileChildren(), "SHA1", std::nullopt)), kNotFound,
         L"the element <SHA1> is missing in " + action + L"/FileList/File[id=1]"},
        {"URL too long", TemplateWithFileChildren(With(FileChildren(), "URL", std::string(256, 'u'))), kBadDocument,
         L"the text of <URL> in " + action + L"/FileList/File[id=1] is longer than 255 characters"},
        {"root named otherwise", [] {
             // A wrong root name fails with no problem text, so not every refusal fills one.
             TemplateParts parts;
             parts.rootName = "Configurations";
             return BuildTemplate(parts);
         }(), kBadDocument, L""},
        {"a good template after a bad one", BuildTemplate(TemplateParts()), S_OK, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        XMLProfileInfo profile;
        EXPECT_EQ(c.want, Parse(c.xml, profile));
        // GetTemplateParseProblem takes no argument, so the problem is state kept from the last
        // parse rather than part of the profile.
        EXPECT_EQ(c.problem, GetTemplateParseProblem());
        EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
    }
}

// Absent optional lists are ordinary: no error line in the trace.
TEST(ParseXMLProfileInformation, AbsentListsAreNoErrors)
{
    TraceCapture capture;
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", Action("Scan", "0")))), profile));
    for (const TraceRecord& record : capture.Records()) {
        EXPECT_NE(TRACE_MSG_STEP_ERROR, record.message) << testing::PrintToString(record.text);
    }
    // An absent list still leaves a step line naming it, just not an error record.
    ExpectStepLine(capture, L"No list FileList");
    ExpectStepLine(capture, L"No list RegistryList");
}

// One field of the model: how to put a value into a template and how to read
// it back from the parsed profile.
struct FieldCase {
    // The field's name as it appears in the "Check length of" step line.
    std::wstring field;  // as named in the step line
    // Width counts the terminator, so width - 1 characters is the longest value that fits; for
    // URL, 256 means 255 characters.
    size_t width;          // characters with the terminator
    std::function<std::string(const std::string&)> makeTemplate;
    std::function<std::wstring(const XMLProfileInfo&)> read;  // empty: the value is not kept
};

const ItemNode& FirstItem(const XMLProfileInfo& p)
{
    return p.Components.at(0).Items.at(0);
}

const FileNode& FirstFile(const XMLProfileInfo& p)
{
    return FirstItem(p).Actions.at(0).Files.at(0);
}

const RegistryNode& FirstRegistry(const XMLProfileInfo& p)
{
    return FirstItem(p).Actions.at(0).Registry.at(0);
}

std::vector<FieldCase> FieldCases()
{
    std::vector<FieldCase> cases;
    // Each helper adds one case to cases, which the lambdas capture by reference. The child name
    // is captured as a pointer to a string literal, so it stays valid after FieldCases returns.
    auto fileChild = [&](const char* name, size_t width, std::function<std::wstring(const FileNode&)> get) {
        cases.push_back({Wide(name), width,
                         [name](const std::string& v) { return TemplateWithFileChildren(With(FileChildren(), name, v)); },
                         [get](const XMLProfileInfo& p) { return get(FirstFile(p)); }});
    };
    auto registryChild = [&](const char* name, size_t width, std::function<std::wstring(const RegistryNode&)> get) {
        cases.push_back({Wide(name), width,
                         [name](const std::string& v) {
                             return TemplateWithRegistryChildren(With(RegistryChildren(), name, v));
                         },
                         [get](const XMLProfileInfo& p) { return get(FirstRegistry(p)); }});
    };
    // For fields outside the component tree, set edits the TemplateParts and get reads the value
    // back from the profile.
    auto rootPart = [&](const wchar_t* field, size_t width, std::function<void(TemplateParts&, const std::string&)> set,
                        std::function<std::wstring(const XMLProfileInfo&)> get) {
        cases.push_back({field, width,
                         [set](const std::string& v) {
                             TemplateParts parts;
                             set(parts, v);
                             return BuildTemplate(parts);
                         },
                         get});
    };

    fileChild("Platform", 16, [](const FileNode& f) { return std::wstring(f.Platform); });
    fileChild("SHA1", 64, [](const FileNode& f) { return std::wstring(f.SHA1); });
    fileChild("TargetPath", 128, [](const FileNode& f) { return std::wstring(f.TargetPath); });
    fileChild("DownloadPath", 128, [](const FileNode& f) { return std::wstring(f.DownloadPath); });
    fileChild("URL", 256, [](const FileNode& f) { return std::wstring(f.URL); });
    fileChild("Version", 32, [](const FileNode& f) { return std::wstring(f.Version); });
    fileChild("ExecParam", 128, [](const FileNode& f) { return std::wstring(f.ExecParam); });
    fileChild("GUID", 128, [](const FileNode& f) { return std::wstring(f.Guid); });
    fileChild("NPPlugin", 256, [](const FileNode& f) { return std::wstring(f.NPPlugin); });
    // The file's id attribute, at width 8, read through FirstFile.
    cases.push_back({L"id", 8,
                     [](const std::string& v) {
                         return TemplateWithComponents(Component(
                             "02", Item("1", Action("Scan", "0", FileList(FileEntry(v, "a.dll"))))));
                     },
                     [](const XMLProfileInfo& p) { return std::wstring(FirstFile(p).id); }});
    cases.push_back({L"name", 256,
                     [](const std::string& v) {
                         return TemplateWithComponents(Component(
                             "02", Item("1", Action("Scan", "0", FileList(FileEntry("1", v))))));
                     },
                     [](const XMLProfileInfo& p) { return std::wstring(FirstFile(p).FileName); }});

    registryChild("Platform", 16, [](const RegistryNode& r) { return std::wstring(r.Platform); });
    registryChild("Root", 64, [](const RegistryNode& r) { return std::wstring(r.Root); });
    registryChild("Key", 256, [](const RegistryNode& r) { return std::wstring(r.Key); });
    registryChild("Name", 64, [](const RegistryNode& r) { return std::wstring(r.Name); });
    registryChild("Type", 32, [](const RegistryNode& r) { return std::wstring(r.Type); });
    registryChild("Data", 1024, [](const RegistryNode& r) { return std::wstring(r.Data); });
    cases.push_back({L"name", 256,
                     [](const std::string& v) {
                         return TemplateWithComponents(Component(
                             "02", Item("1", Action("Scan", "0", RegistryList(RegistryEntry("1", v))))));
                     },
                     [](const XMLProfileInfo& p) { return std::wstring(FirstRegistry(p).name); }});

    // Component and item ids share the width of 8 held by file ids.
    cases.push_back({L"id", 8, [](const std::string& v) { return TemplateWithComponents(Component(v, "")); },
                     [](const XMLProfileInfo& p) { return std::wstring(p.Components.at(0).id); }});
    cases.push_back({L"id", 8,
                     [](const std::string& v) { return TemplateWithComponents(Component("02", Item(v, ""))); },
                     [](const XMLProfileInfo& p) { return std::wstring(FirstItem(p).id); }});
    cases.push_back({L"sc", 256,
                     [](const std::string& v) {
                         return TemplateWithComponents(
                             Component("02", "", "<tag><sc>" + v + "</sc><tc>t</tc><en>e</en></tag>"));
                     },
                     [](const XMLProfileInfo& p) { return std::wstring(p.Components.at(0).tag.sc); }});
    cases.push_back({L"tc", 256,
                     [](const std::string& v) {
                         return TemplateWithComponents(
                             Component("02", Item("1", "", "<tag><sc>s</sc><tc>" + v + "</tc><en>e</en></tag>")));
                     },
                     [](const XMLProfileInfo& p) { return std::wstring(FirstItem(p).tag.tc); }});
    cases.push_back({L"en", 256, [](const std::string& v) { return TemplateWithComponents(Component("02", "", Tag(v))); },
                     [](const XMLProfileInfo& p) { return std::wstring(p.Components.at(0).tag.en); }});

    // rootAttributes is replaced whole here, so the template carries no version attribute; a
    // successful parse shows that version is optional on the root.
    rootPart(L"name", 64, [](TemplateParts& t, const std::string& v) { t.rootAttributes = " name=\"" + v + "\""; },
             [](const XMLProfileInfo& p) { return std::wstring(p.name); });
    // Likewise, only version is present here, so the root's name attribute is optional too.
    rootPart(L"version", 32,
             [](TemplateParts& t, const std::string& v) { t.rootAttributes = " version=\"" + v + "\""; },
             [](const XMLProfileInfo& p) { return std::wstring(p.version); });
    rootPart(L"ClientMinVersion", 32, [](TemplateParts& t, const std::string& v) { t.clientMinVersion = v; },
             [](const XMLProfileInfo& p) { return std::wstring(p.ClientMinVersion); });

    // Every attribute is collected, wanted or not, so an unknown one is held to
    // the attribute widths too.
    cases.push_back({L"note", 256,
                     [](const std::string& v) {
                         return TemplateWithComponents("<Component id=\"02\" note=\"" + v + "\">" + Tag() +
                                                       "</Component>");
                     },
                     nullptr});
    return cases;
}

// The widths are limits: a value that fills its field exactly is read, one
// character more rejects the template as malformed and names the field.
TEST(ParseXMLProfileInformation, ValueLongerThanItsFieldRejectsTheTemplate)
{
    // Each field is tried twice: width - 1 'v' characters must parse and read back, and width
    // characters must give kBadDocument with the field's step line. The same profile object is
    // reused for the second parse.
    for (const FieldCase& c : FieldCases()) {
        SCOPED_TRACE(testing::Message() << testing::PrintToString(c.field) << " width " << c.width);
        const std::string fits(c.width - 1, 'v');
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, Parse(c.makeTemplate(fits), profile));
        if (c.read) {
            EXPECT_EQ(Wide(fits), c.read(profile));
        }

        TraceCapture capture;
        const std::string tooLong(c.width, 'v');
        EXPECT_EQ(kBadDocument, Parse(c.makeTemplate(tooLong), profile));
        ExpectStepLine(capture, L"Check length of " + c.field);
        EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
    }
}

TEST(ParseXMLProfileInformation, WidthsCountUtf16CharactersNotBytes)
{
    const std::string han = "\xE4\xB8\xAD";  // one character, three UTF-8 bytes
    XMLProfileInfo profile;
    // 255 copies of this character make 765 bytes but only 255 UTF-16 units, which fit the width
    // of 256 for en; 256 copies are refused.
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", "", Tag(Repeat(han, 255)))), profile));
    EXPECT_EQ(Wide(Repeat(han, 255)), profile.Components.at(0).tag.en);
    EXPECT_EQ(kBadDocument, Parse(TemplateWithComponents(Component("02", "", Tag(Repeat(han, 256)))), profile));
}

TEST(ParseXMLProfileInformation, AttributeNameLongerThan63IsRefused)
{
    // Attribute names have width 64 with the terminator: 63 characters parse and 64 are refused.
    const std::string name63(63, 'n');
    const std::string name64(64, 'n');
    XMLProfileInfo profile;
    EXPECT_EQ(S_OK, Parse(TemplateWithComponents("<Component id=\"02\" " + name63 + "=\"1\">" + Tag() +
                                                  "</Component>"),
                          profile));
    TraceCapture capture;
    EXPECT_EQ(kBadDocument, Parse(TemplateWithComponents("<Component id=\"02\" " + name64 + "=\"1\">" + Tag() +
                                                         "</Component>"),
                                  profile));
    ExpectStepLine(capture, L"Check length of attribute name");
}

struct SignatureCase {
    const char* label;
    std::string text;
    HRESULT want;
};

// The signature field holds the UTF-8 form of the text, 4096 bytes at most.
TEST(ParseXMLProfileInformation, SignatureIsCountedInUtf8Bytes)
{
    // The limit is 4096 UTF-8 bytes: 2048 two-byte characters make exactly 4096 and pass, while
    // 1366 three-byte characters make 4098 and fail. An empty signature is allowed, with length 0.
    const SignatureCase cases[] = {
        {"4096 ASCII", std::string(4096, 'A'), S_OK},
        {"4097 ASCII", std::string(4097, 'A'), kBadDocument},
        {"2048 two-byte characters", Repeat("\xC3\xA9", 2048), S_OK},
        {"1366 three-byte characters (4098 bytes)", Repeat("\xE4\xB8\xAD", 1366), kBadDocument},
        {"empty", "", S_OK},
    };
    for (const SignatureCase& c : cases) {
        SCOPED_TRACE(c.label);
        TemplateParts parts;
        parts.signature = c.text;
        TraceCapture capture;
        XMLProfileInfo profile;
        EXPECT_EQ(c.want, Parse(BuildTemplate(parts), profile));
        if (c.want == S_OK) {
            ASSERT_EQ(c.text.size(), profile.SignatureLength);
            EXPECT_EQ(c.text, std::string(reinterpret_cast<const char*>(profile.Signature), profile.SignatureLength));
        } else {
            ExpectStepLine(capture, L"Check length of Signature");
        }
    }
}

// No entity is ever expanded and nothing is fetched: a document type
// declaration refuses the document before it reaches the parser.
TEST(LoadXMLDom, DocumentTypeDeclarationIsRefused)
{
    // A real file with known content, whose text must never appear in the trace if an external
    // entity were resolved.
    TempDir dir;
    dir.WriteBytes(L"secret.txt", "SECRET-CONTENT");
    std::wstring url = L"file:///" + dir.File(L"secret.txt");
    // Backslashes become forward slashes to form a file URL from the Windows path.
    for (wchar_t& ch : url) {
        if (ch == L'\\') {
            ch = L'/';
        }
    }
    const std::string bomb =
        "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">"
        "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
        "<!ENTITY lol2 \"&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;\">"
        "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
        "<!ENTITY lol4 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">"
        "<!ENTITY lol5 \"&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;&lol4;\">"
        "<!ENTITY lol6 \"&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;&lol5;\">"
        "<!ENTITY lol7 \"&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;&lol6;\">"
        "<!ENTITY lol8 \"&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;&lol7;\">"
        "<!ENTITY lol9 \"&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;&lol8;\">"
        "]><Configuration>&lol9;</Configuration>";
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE Configuration [<!ENTITY x SYSTEM \"" +
                                 Utf8(url) + "\">]><Configuration><Signature>&x;</Signature></Configuration>";
    // A well-formed template with an innocent internal subset: only the
    // declaration makes the difference.
    std::string harmless = FullTemplate();
    // The lower-case declaration goes right after the first CRLF, that is, between the XML
    // declaration and the root.
    harmless.insert(harmless.find("\r\n") + 2, "<!doctype Configuration [<!ENTITY e \"x\">]>\r\n");

    const std::pair<const char*, std::string> cases[] = {
        {"entity expansion", bomb}, {"external entity", external}, {"lower-case declaration", harmless}};
    // Parsing the untouched template first shows the control is accepted, so each refusal below
    // comes from the added declaration alone.
    XMLProfileInfo control;
    ASSERT_EQ(S_OK, Parse(FullTemplate(), control));
    for (const auto& [label, xml] : cases) {
        SCOPED_TRACE(label);
        TraceCapture capture;
        ComPtr<IXMLDOMDocument> document;
        // Load and Parse both give kDomError, and no document is handed out.
        EXPECT_EQ(kDomError, Load(xml, document));
        EXPECT_FALSE(document);
        ExpectStepLine(capture, L"Refuse DOCTYPE");
        XMLProfileInfo profile;
        EXPECT_EQ(kDomError, Parse(xml, profile));
        // The file's content must appear nowhere in the recorded trace text.
        EXPECT_EQ(std::wstring::npos, capture.AllText().find(L"SECRET-CONTENT"));
    }
}

// The declaration is found in any letter case and anywhere in the text up to
// its first zero byte (where the text ends), a comment included.
TEST(LoadXMLDom, DoctypeIsFoundWhereverTheTextHoldsIt)
{
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string xml;
        bool refused;  // by the DOCTYPE step; otherwise the load gives `want`
        HRESULT want;
    };
    // "<!DOCTYP" is not caught by the DOCTYPE step but still fails to load as malformed text. Text
    // after the first zero byte is neither searched nor loaded, so "<a/>" alone loads. An escaped
    // "&lt;!DOCTYPE" never holds the literal characters and is accepted.
    const Case cases[] = {
        {"mixed case", "<!DocTyPe a><a/>", true, kDomError},
        {"in a comment", "<a><!-- <!DOCTYPE a> --></a>", true, kDomError},
        {"at the very end", "<a/><!DOCTYPE", true, kDomError},
        {"after text in other scripts", "<a>\xE4\xB8\xAD</a><!doctype", true, kDomError},
        {"cut one letter short", "<a/><!DOCTYP", false, kDomError},
        {"after the first zero byte", "<a/>\0<!DOCTYPE a>"s, false, S_OK},
        {"spelt apart", "<a>&lt;!DOCTYPE</a>", false, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TraceCapture capture;
        ComPtr<IXMLDOMDocument> document;
        EXPECT_EQ(c.want, Load(c.xml, document));
        // The "[Reason:" suffix singles out the refusal line, so a step line that only mentions
        // the check does not count.
        EXPECT_EQ(c.refused, capture.FindStep(L"Refuse DOCTYPE [Reason:"));
    }
}

TEST(LoadXMLDom, DocumentIsCreatedWithoutExternalsOrValidation)
{
    TraceCapture capture;
    ComPtr<IXMLDOMDocument> document;
    ASSERT_EQ(S_OK, Load("<a/>", document));
    // vb starts as VARIANT_TRUE so that a getter that left it unwritten would fail the check.
    VARIANT_BOOL vb = VARIANT_TRUE;
    EXPECT_EQ(S_OK, document->get_resolveExternals(&vb));
    EXPECT_EQ(VARIANT_FALSE, vb);
    vb = VARIANT_TRUE;
    EXPECT_EQ(S_OK, document->get_validateOnParse(&vb));
    EXPECT_EQ(VARIANT_FALSE, vb);
    // Wine's MSXML accepts ProhibitDTD but cannot report it back
    // (getProperty fails), which is why DOCTYPEs are also refused above; the
    // trace shows that the property was set, and set without an error.
    TraceRecord record;
    ASSERT_TRUE(capture.FindStep(L"CreateSafeDocument - setProperty(ProhibitDTD)", &record));
    EXPECT_EQ(S_OK, record.code);
    ComPtr<IXMLDOMDocument2> document2;
    // The property read needs IXMLDOMDocument2; the base interface has no getProperty.
    ASSERT_EQ(S_OK, document->QueryInterface(kIidXmlDomDocument2, document2.put_void()));
    UniqueBstr name(SysAllocString(L"ProhibitDTD"));
    VARIANT value;
    VariantInit(&value);
    const HRESULT hrGet = document2->getProperty(name.get(), &value);
    // The value is only checked where getProperty succeeds; where it fails, the trace check above
    // is the evidence.
    if (SUCCEEDED(hrGet)) {  // Windows: the value read back
        EXPECT_EQ(VT_BOOL, value.vt);
        EXPECT_EQ(VARIANT_TRUE, value.boolVal);
    }
}

struct MalformedCase {
    const char* label;
    std::string bytes;
    HRESULT want;
};

TEST(LoadXMLDom, TextThatDoesNotParseGivesTheDomError)
{
    // Every malformed input gives kDomError except invalid UTF-8, which gives kNoTranslation. The
    // zero-byte case keeps its leading zero through the explicit length of 5, so the text loaded
    // is empty.
    const MalformedCase cases[] = {
        {"unclosed root", "<?xml version=\"1.0\"?><Configuration>", kDomError},
        {"crossed tags", "<a><b></a></b>", kDomError},
        {"plain text", "not a template", kDomError},
        {"declaration only", "<?xml version=\"1.0\"?>", kDomError},
        {"two roots", "<a/><b/>", kDomError},
        {"undeclared entity", "<a>&x;</a>", kDomError},
        {"text ends at the first zero byte", std::string("\0<a/>", 5), kDomError},
        {"cut inside a template", FullTemplate().substr(0, FullTemplate().find("</Components>")), kDomError},
        {"not UTF-8", "<a>\xC3\x28</a>", kNoTranslation},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.label);
        ComPtr<IXMLDOMDocument> document;
        EXPECT_EQ(c.want, Load(c.bytes, document));
        EXPECT_FALSE(document);
        XMLProfileInfo profile;
        EXPECT_EQ(c.want, Parse(c.bytes, profile));
        // A failed load leaves no components in the profile.
        EXPECT_TRUE(profile.Components.empty());
    }
}

TEST(ParseXMLProfileInformation, NullArgumentsAreRefused)
{
    const std::string xml = FullTemplate();
    const BYTE* pb = reinterpret_cast<const BYTE*>(xml.data());
    XMLProfileInfo profile;
    // Each entry point refuses a null pointer, a zero length and a null output alike with
    // kInvalidArg.
    EXPECT_EQ(kInvalidArg, ParseXMLProfileInformation(NULL, 10, &profile));
    EXPECT_EQ(kInvalidArg, ParseXMLProfileInformation(pb, 0, &profile));
    EXPECT_EQ(kInvalidArg, ParseXMLProfileInformation(pb, static_cast<DWORD>(xml.size()), NULL));
    ComPtr<IXMLDOMDocument> document;
    EXPECT_EQ(kInvalidArg, LoadXMLDom(NULL, 10, document.put()));
    EXPECT_EQ(kInvalidArg, LoadXMLDom(pb, 0, document.put()));
    EXPECT_EQ(kInvalidArg, LoadXMLDom(pb, static_cast<DWORD>(xml.size()), NULL));
    EXPECT_EQ(kInvalidArg, GetXMLRootNode(NULL, NULL));
    EXPECT_EQ(kInvalidArg, GetXMLHeaderPropertyInfo(NULL, NULL));
    EXPECT_EQ(kInvalidArg, GetXMLConfigurationInfo(NULL, &profile));
    EXPECT_EQ(kInvalidArg, GetXMLComponentNodeInfoList(NULL, &profile.Components));
    EXPECT_EQ(kInvalidArg, GetXMLTagNodeInfo(NULL, NULL));
    EXPECT_EQ(kInvalidArg, GetNamedNodeAttributes(NULL, NULL));
    EXPECT_EQ(kInvalidArg, DestroyXMLProfileInfo(NULL));
    EXPECT_EQ(kInvalidArg, ReleaseXMLComponentInfoNode(NULL));
    EXPECT_EQ(kInvalidArg, ReleaseXMLItemInfoNode(NULL));
    EXPECT_EQ(kInvalidArg, ReleaseXMLActionInfoNode(NULL));
}

// ---- Partial lists -----------------------------------------------------------------

struct PartialCase {
    const char* label;
    std::string components;
    std::vector<std::wstring> linked;  // component ids completed before the failure
};

TEST(ParseXMLProfileInformation, FailureKeepsCompletedRecordsForRelease)
{
    // good1 and good2 complete fully; brokenDeep fails inside its second item, at the second file,
    // which lacks SHA1.
    const std::string good1 = Component("01", Item("1", Action("Scan", "0", FileList(FileEntry("1", "a.dll")))));
    const std::string good2 = Component("02", Item("1", Action("Repair", "1")));
    const std::string brokenDeep =
        Component("03", Item("1", Action("Scan", "0")) +
                            Item("2", Action("Scan", "0", FileList(FileEntry("1", "a.dll") +
                                                                   FileEntry("2", "b.dll", With(FileChildren(), "SHA1",
                                                                                                std::nullopt))))));
    // Only components finished before the failure are kept, and the one being built when it failed
    // is dropped whole. The last case also shows that parsing stops at the first failure: good1
    // comes after it and is never read.
    const PartialCase cases[] = {
        {"third component has no tag", good1 + good2 + Component("03", "", ""), {L"01", L"02"}},
        {"second file of the third component lacks SHA1", good1 + good2 + brokenDeep, {L"01", L"02"}},
        {"first component broken", brokenDeep + good1, {}},
    };
    for (const PartialCase& c : cases) {
        SCOPED_TRACE(c.label);
        XMLProfileInfo profile;
        EXPECT_EQ(kNotFound, Parse(TemplateWithComponents(c.components), profile));
        ASSERT_EQ(c.linked.size(), profile.Components.size());
        for (size_t i = 0; i < c.linked.size(); ++i) {
            EXPECT_EQ(c.linked[i], profile.Components[i].id);
            // Kept components are complete, items included, so Destroy has whole records to
            // release.
            EXPECT_FALSE(profile.Components[i].Items.empty());
        }
        EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
        EXPECT_TRUE(profile.Components.empty());
    }
}

TEST(DestroyXMLProfileInfo, ReleasesEveryLevel)
{
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(FullTemplate(), profile));
    // Releases the levels from the bottom up; each release call empties the lists it owns, and the
    // final Destroy still succeeds over the partly released model.
    ComponentNode& driver = profile.Components.at(1);
    ActionNode& scan = driver.Items.at(0).Actions.at(0);
    EXPECT_EQ(S_OK, ReleaseXMLActionInfoNode(&scan));
    EXPECT_TRUE(scan.Files.empty());
    EXPECT_TRUE(scan.Registry.empty());
    EXPECT_EQ(S_OK, ReleaseXMLItemInfoNode(&driver.Items.at(0)));
    EXPECT_TRUE(driver.Items.at(0).Actions.empty());
    EXPECT_EQ(S_OK, ReleaseXMLComponentInfoNode(&driver));
    EXPECT_TRUE(driver.Items.empty());
    EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
    EXPECT_TRUE(profile.Components.empty());
    EXPECT_EQ(S_OK, DestroyXMLProfileInfo(&profile));  // twice is harmless
}

// ---- Lookups ---------------------------------------------------------------------

TEST(FindSpecifiedComponentNode, FirstComponentWithTheIdInAnyCase)
{
    XMLProfileInfo profile;
    // "ab" and "AB" are both present, so a case-insensitive lookup returns the first in document
    // order, whose en is "first".
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("ab", "", Tag("first")) + Component("AB", "", Tag("second")) +
                                                 Component("02", "", Tag("driver"))),
                          profile));
    struct Case {
        const wchar_t* id;
        const wchar_t* wantEn;  // null: not found
    };
    // "2" does not find "02": ids are compared as text, not as numbers. An empty id finds nothing.
    const Case cases[] = {{L"AB", L"first"}, {L"ab", L"first"}, {L"02", L"driver"}, {L"2", nullptr}, {L"", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.id)));
        ComponentNode* found = FindSpecifiedComponentNode(&profile, c.id);
        if (c.wantEn == nullptr) {
            EXPECT_EQ(nullptr, found);
        } else {
            ASSERT_NE(nullptr, found);
            EXPECT_STREQ(c.wantEn, found->tag.en);
        }
    }
    // The lookups point into the model: the checks write their results there.
    FindSpecifiedComponentNode(&profile, L"02")->result = 3;
    EXPECT_EQ(3u, profile.Components[2].result);

    TraceCapture capture;
    // A null id gives null and leaves a step line, while a null profile gives null too.
    EXPECT_EQ(nullptr, FindSpecifiedComponentNode(&profile, NULL));
    ExpectStepLine(capture, L"lpwComponentID == NULL");
    EXPECT_EQ(nullptr, FindSpecifiedComponentNode(NULL, L"02"));
}

TEST(FindSpecifiedActionNode, ActionAndListLookupsTakeTheFirstActionOfTheType)
{
    // The first Repair action has no lists and the later one does; the first Scan has method 5 and
    // the later one 6.
    const std::string body =
        Action("Repair", "1") +
        Action("Scan", "5", FileList(FileEntry("1", "scan.dll")) + RegistryList(RegistryEntry("1", "scan value"))) +
        Action("Repair", "2", FileList(FileEntry("1", "repair.dll")) + RegistryList(RegistryEntry("1", "r"))) +
        Action("Scan", "6", FileList(FileEntry("1", "later.dll")));
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", body))), profile));
    ItemNode* item = &profile.Components.at(0).Items.at(0);

    ActionNode* repair = FindSpecifiedActionNode(item, XML_ACTION_REPAIR);
    ASSERT_NE(nullptr, repair);
    EXPECT_EQ(1, repair->Method);
    ActionNode* scan = FindSpecifiedActionNode(item, XML_ACTION_SCAN);
    ASSERT_NE(nullptr, scan);
    EXPECT_EQ(5, scan->Method);
    // No action has the type other, so the lookup finds nothing.
    EXPECT_EQ(nullptr, FindSpecifiedActionNode(item, XML_ACTION_OTHER));
    EXPECT_EQ(nullptr, FindSpecifiedActionNode(NULL, XML_ACTION_SCAN));

    FileNodeList* scanFiles = FindFileListHeadFromItemNode(item, XML_ACTION_SCAN);
    ASSERT_NE(nullptr, scanFiles);
    // The returned list is the action's own Files member, not a copy.
    EXPECT_EQ(&scan->Files, scanFiles);
    EXPECT_STREQ(L"scan.dll", scanFiles->at(0).FileName);
    RegistryNodeList* scanRegistry = FindRegistryListHeadFromItemNode(item, XML_ACTION_SCAN);
    ASSERT_NE(nullptr, scanRegistry);
    EXPECT_STREQ(L"scan value", scanRegistry->at(0).name);
    // The first Repair action has no lists: its lists are "none", the later
    // Repair action's lists are not taken instead.
    EXPECT_EQ(nullptr, FindFileListHeadFromItemNode(item, XML_ACTION_REPAIR));
    EXPECT_EQ(nullptr, FindRegistryListHeadFromItemNode(item, XML_ACTION_REPAIR));
    EXPECT_EQ(nullptr, FindFileListHeadFromItemNode(item, XML_ACTION_OTHER));
    EXPECT_EQ(nullptr, FindFileListHeadFromItemNode(NULL, XML_ACTION_SCAN));
    EXPECT_EQ(nullptr, FindRegistryListHeadFromItemNode(NULL, XML_ACTION_SCAN));
}

TEST(FindSpecifiedFileNode, FirstFileWithTheNameInAnyCase)
{
    // Entries 1 and 3 differ only in letter case, so every case-insensitive match finds entry 1.
    const std::string files = FileEntry("1", "VardenKey.dll") + FileEntry("2", "other.sys") +
                              FileEntry("3", "vardenkey.DLL");
    XMLProfileInfo profile;
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents(Component("02", Item("1", Action("Scan", "0", FileList(files))))),
                          profile));
    FileNodeList* list = FindFileListHeadFromItemNode(&profile.Components.at(0).Items.at(0), XML_ACTION_SCAN);
    ASSERT_NE(nullptr, list);
    struct Case {
        const wchar_t* name;
        const wchar_t* wantId;
    };
    // "vardenkey" finds nothing: file names are compared whole, unlike the substring match of
    // FindChildNode.
    const Case cases[] = {{L"vardenkey.dll", L"1"}, {L"VARDENKEY.DLL", L"1"}, {L"other.sys", L"2"},
                          {L"vardenkey", nullptr}, {L"", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        FileNode* found = FindSpecifiedFileNode(list, c.name);
        if (c.wantId == nullptr) {
            EXPECT_EQ(nullptr, found);
        } else {
            ASSERT_NE(nullptr, found);
            EXPECT_STREQ(c.wantId, found->id);
        }
    }
    EXPECT_EQ(nullptr, FindSpecifiedFileNode(NULL, L"other.sys"));
    EXPECT_EQ(nullptr, FindSpecifiedFileNode(list, NULL));
}

// ---- DOM helpers -------------------------------------------------------------------

TEST(FindChildNode, FirstChildElementWhoseNameHoldsTheText)
{
    ComPtr<IXMLDOMDocument> document;
    // The comment and the processing instruction contain "en" but are not elements, and "text" is
    // a text node. OldURL comes before URL, so a search for URL yields "1". "tag" matches "TAG"
    // because case is ignored, and "deep" is a grandchild.
    ASSERT_EQ(S_OK, Load("<p><!-- en --><?en pi?>text<OldURL>1</OldURL><URL>2</URL><TAG>3</TAG><en>4</en>"
                         "<inner><deep>5</deep></inner></p>",
                         document));
    ComPtr<IXMLDOMNode> root;
    ASSERT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
    struct Case {
        const wchar_t* name;
        HRESULT want;
        const wchar_t* text;
    };
    const Case cases[] = {
        {L"URL", S_OK, L"1"},          {L"url", S_OK, L"1"},   {L"tag", S_OK, L"3"},
        {L"en", S_OK, L"4"},           // the comment and the processing instruction are no elements
        {L"deep", kNotFound, nullptr}, // only children, not grandchildren
        {L"text", kNotFound, nullptr}, {L"missing", kNotFound, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
        ComPtr<IXMLDOMNode> child;
        EXPECT_EQ(c.want, FindChildNode(root.get(), c.name, child.put()));
        if (c.text != nullptr) {
            ASSERT_TRUE(child);
            LPWSTR lpwText = NULL;
            ASSERT_EQ(S_OK, GetNodeValue(child.get(), &lpwText));
            EXPECT_STREQ(c.text, lpwText);
            FreeBuffer(lpwText);
        } else {
            EXPECT_FALSE(child);
        }
    }
    ComPtr<IXMLDOMNode> child;
    EXPECT_EQ(kInvalidArg, FindChildNode(NULL, L"URL", child.put()));
    EXPECT_EQ(kInvalidArg, FindChildNode(root.get(), NULL, child.put()));
    EXPECT_EQ(kInvalidArg, FindChildNode(root.get(), L"URL", NULL));
}

TEST(GetNodeValue, CopiesTheUnescapedText)
{
    ComPtr<IXMLDOMDocument> document;
    // The stored text is unescaped: the entities become "<&>", and the non-ASCII character
    // survives the UTF-8 load.
    ASSERT_EQ(S_OK, Load("<a>x &lt;&amp;&gt; \xE4\xB8\xAD</a>", document));
    ComPtr<IXMLDOMNode> root;
    ASSERT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
    LPWSTR lpwText = NULL;
    ASSERT_EQ(S_OK, GetNodeValue(root.get(), &lpwText));
    // The buffer comes from GetNodeValue and is freed by UniqueBuffer when the test ends.
    UniqueBuffer<wchar_t> text(lpwText);
    EXPECT_EQ(Wide("x <&> \xE4\xB8\xAD"), text.get());
    EXPECT_EQ(kInvalidArg, GetNodeValue(root.get(), NULL));
    EXPECT_EQ(kInvalidArg, GetNodeValue(NULL, &lpwText));
}

TEST(GetNamedNodeAttributes, EveryAttributeInDocumentOrder)
{
    ComPtr<IXMLDOMDocument> document;
    // Attributes come back in document order with their case kept, so "b" and "B" are separate
    // pairs; an empty value gives "", and escapes are resolved.
    ASSERT_EQ(S_OK, Load("<a b=\"2\" a=\"1\" B=\"3\" empty=\"\" esc=\"&lt;&quot;\"/>", document));
    ComPtr<IXMLDOMNode> root;
    ASSERT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
    std::vector<XMLAttributePair> pairs(1);  // replaced, not appended to
    ASSERT_EQ(S_OK, GetNamedNodeAttributes(root.get(), &pairs));
    const std::pair<const wchar_t*, const wchar_t*> want[] = {
        {L"b", L"2"}, {L"a", L"1"}, {L"B", L"3"}, {L"empty", L""}, {L"esc", L"<\""}};
    ASSERT_EQ(std::size(want), pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_STREQ(want[i].first, pairs[i].Name);
        EXPECT_STREQ(want[i].second, pairs[i].Value);
    }
    // The parser takes the first match in any case: "ID" before "id".
    XMLProfileInfo profile;
    // Both "ID" and "id" are present; the parser takes the first case-insensitive match, which is
    // "AB".
    ASSERT_EQ(S_OK, Parse(TemplateWithComponents("<Component ID=\"AB\" id=\"cd\">" + Tag() + "</Component>"), profile));
    EXPECT_STREQ(L"AB", profile.Components.at(0).id);
}

// Request builders start from a small document and append one element per
// field; the text of a secret never reaches the trace.
TEST(CreateandAppendXMLNode, AppendsEscapedFieldsInOrderAndKeepsSecretsOutOfTheTrace)
{
    ComPtr<IXMLDOMDocument> document;
    // Appending needs both the document, which creates the nodes, and the parent, which receives
    // them.
    ASSERT_EQ(S_OK, Load("<?xml version=\"1.0\" encoding=\"UTF-8\"?><request></request>", document));
    ComPtr<IXMLDOMNode> root;
    ASSERT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
    {
        TraceCapture capture;
        ASSERT_EQ(S_OK, CreateandAppendXMLNode(document.get(), root.get(), L"type", L"5011"));
        ASSERT_EQ(S_OK, CreateandAppendXMLNode(document.get(), root.get(), L"identityName", L"Li <&> Wei"));
        // The untraced variant still records the element name, as the checks below show, but never
        // its text.
        ASSERT_EQ(S_OK, CreateandAppendXMLNode_NotTrace(document.get(), root.get(), L"password", L"Pw-7731-x"));
        const std::wstring all = capture.AllText();
        EXPECT_NE(std::wstring::npos, all.find(L"5011"));
        EXPECT_NE(std::wstring::npos, all.find(L"Li <&> Wei"));
        EXPECT_NE(std::wstring::npos, all.find(L"password"));
        EXPECT_EQ(std::wstring::npos, all.find(L"Pw-7731-x"));
    }
    // Serialise and read back through a fresh document.
    UniqueBstr xml;
    // The document is serialised and reloaded so the check covers the escaping written out, not
    // just the in-memory nodes.
    ASSERT_EQ(S_OK, document->get_xml(xml.put()));
    ComPtr<IXMLDOMDocument> reread;
    ASSERT_EQ(S_OK, Load(Utf8(xml.get()), reread));
    ComPtr<IXMLDOMNode> rereadRoot;
    ASSERT_EQ(S_OK, GetXMLRootNode(reread.get(), rereadRoot.put()));
    ComPtr<IXMLDOMNodeList> children;
    ASSERT_EQ(S_OK, rereadRoot->get_childNodes(children.put()));
    long cChildren = 0;
    ASSERT_EQ(S_OK, children->get_length(&cChildren));
    const std::pair<const wchar_t*, const wchar_t*> want[] = {
        {L"type", L"5011"}, {L"identityName", L"Li <&> Wei"}, {L"password", L"Pw-7731-x"}};
    ASSERT_EQ(static_cast<long>(std::size(want)), cChildren);
    for (long i = 0; i < cChildren; ++i) {
        ComPtr<IXMLDOMNode> child;
        ASSERT_EQ(S_OK, children->get_item(i, child.put()));
        UniqueBstr name;
        UniqueBstr text;
        ASSERT_EQ(S_OK, child->get_nodeName(name.put()));
        ASSERT_EQ(S_OK, child->get_text(text.put()));
        EXPECT_STREQ(want[i].first, name.get());
        EXPECT_STREQ(want[i].second, text.get());
    }

    EXPECT_EQ(kInvalidArg, CreateandAppendXMLNode(NULL, root.get(), L"a", L"b"));
    EXPECT_EQ(kInvalidArg, CreateandAppendXMLNode(document.get(), NULL, L"a", L"b"));
    EXPECT_EQ(kInvalidArg, CreateandAppendXMLNode(document.get(), root.get(), NULL, L"b"));
    // The untraced variant refuses a null value, the same as the traced one refuses a null name.
    EXPECT_EQ(kInvalidArg, CreateandAppendXMLNode_NotTrace(document.get(), root.get(), L"a", NULL));
}

// ---- Resources ---------------------------------------------------------------------

struct ProcessUsage {
    // The process's open handle count at the moment of measurement.
    DWORD handles = 0;
    // The process's commit charge in bytes, as read by CurrentUsage.
    SIZE_T privateBytes = 0;
};

// Wine answers GetProcessHandleCount with 0: count the open handles of the
// table then (handle values are multiples of 4).
DWORD CountOpenHandles()
{
    DWORD cHandles = 0;
    // A zero count from a successful call is treated as no answer, and the table is probed
    // instead.
    if (GetProcessHandleCount(GetCurrentProcess(), &cHandles) && cHandles != 0) {
        return cHandles;
    }
    cHandles = 0;
    // Probes every multiple of 4 from 4 up to 0x10000 and counts each value GetHandleInformation
    // accepts, so handles above that range are not counted.
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        DWORD dwFlags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &dwFlags)) {
            ++cHandles;
        }
    }
    return cHandles;
}

ProcessUsage CurrentUsage()
{
    ProcessUsage usage;
    usage.handles = CountOpenHandles();
    // The commit charge: PagefileUsage equals PrivateUsage on Windows, and Wine
    // fills only PagefileUsage.
    PROCESS_MEMORY_COUNTERS counters = {};
    // GetProcessMemoryInfo needs cb set to the structure size it is given.
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
        usage.privateBytes = counters.PagefileUsage;
    }
    return usage;
}

// Every DOM object, string and record of a parse is released: repeating the
// parse leaves the process's handles and private memory where they were.
TEST(ParseXMLProfileInformation, RepeatedParsesLeakNothing)
{
    std::string files;
    // 40 file entries and 10 registry entries make each record list large enough that a leak per
    // round stands out.
    for (int i = 0; i < 40; ++i) {
        files += FileEntry(std::to_string(i), "file" + std::to_string(i) + ".dll");
    }
    std::string registry;
    for (int i = 0; i < 10; ++i) {
        registry += RegistryEntry(std::to_string(i), "value" + std::to_string(i));
    }
    // The file list appears in two actions, giving 80 file records per parse.
    const std::string good = TemplateWithComponents(
        Component("01", Item("1", Action("Scan", "0", FileList(files))) + Item("2", Action("Repair", "1"))) +
        Component("02", Item("1", Action("Scan", "0", FileList(files) + RegistryList(registry)))));
    // A failing parse must release what it built too.
    const std::string failing = TemplateWithComponents(
        Component("01", Item("1", Action("Scan", "0", FileList(files)))) + Component("02", "", ""));

    auto run = [&](int count) {
        for (int i = 0; i < count; ++i) {
            XMLProfileInfo profile;
            ASSERT_EQ(S_OK, Parse(good, profile));
            ASSERT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
            ASSERT_EQ(kNotFound, Parse(failing, profile));
            ASSERT_EQ(S_OK, DestroyXMLProfileInfo(&profile));
        }
    };
    // Each round parses both documents; the good one alone builds 80 file
    // records of some kilobytes each and a DOM of about a hundred. A parse
    // under the 32-bit emulator takes a good part of a second, so the rounds
    // are few and the allowance small: one leaked DOM or record list per round
    // is well above 2 MiB over 40 rounds, a leaked handle per round above 8.
    run(10);  // warm up caches (COM class objects, the BSTR cache, heaps)
    // Measured after the warm-up rounds so that one-time allocations are not counted as growth.
    const ProcessUsage before = CurrentUsage();
    run(40);
    const ProcessUsage after = CurrentUsage();
    // Zero readings would make both comparisons meaningless, so the measurement itself is checked.
    ASSERT_NE(0u, before.handles);
    ASSERT_NE(0u, before.privateBytes);
    std::printf("private bytes %llu -> %llu, handles %lu -> %lu over 40 rounds\n",
                static_cast<unsigned long long>(before.privateBytes),
                static_cast<unsigned long long>(after.privateBytes), static_cast<unsigned long>(before.handles),
                static_cast<unsigned long>(after.handles));
    // Allows up to 8 more handles over 40 rounds.
    EXPECT_LE(after.handles, before.handles + 8);
    const SIZE_T kAllowedGrowth = 2 * 1024 * 1024;
    EXPECT_LE(after.privateBytes, before.privateBytes + kAllowedGrowth)
        << "before " << before.privateBytes << " after " << after.privateBytes;
}

// ---- The same rules as the publishing kit -----------------------------------

// The kit refuses to sign what the program would refuse; both read the same
// cases (tests/template-cases). The program's text checks are the parser
// and the one-Components rule of the template reader.
TEST(TemplateCases, TheProgramReadsTheAcceptedAndRefusesTheRefused)
{
    // Runs once over the accepted directory and once over the refused one.
    for (const bool bAccepted : {true, false}) {
        const std::wstring dir = std::wstring(VARDEN_TEMPLATE_CASES_DIR) + (bAccepted ? L"/accepted" : L"/refused");
        WIN32_FIND_DATAW found = {};
        HANDLE hFind = FindFirstFileW((dir + L"/*.xml").c_str(), &found);
        // A missing directory or one with no .xml files fails here.
        ASSERT_NE(INVALID_HANDLE_VALUE, hFind) << testing::PrintToString(dir);
        int cCases = 0;
        do {
            ++cCases;
            const std::wstring path = dir + L"/" + found.cFileName;
            SCOPED_TRACE(testing::PrintToString(path));
            BYTE* pbText = NULL;
            DWORD cbText = 0;
            ASSERT_EQ(S_OK, ReadFileSimple(path.c_str(), &pbText, &cbText));
            UniqueBuffer<BYTE> text(pbText);
            XMLProfileInfo profile;
            const HRESULT hrParse = ParseXMLProfileInformation(text.get(), cbText, &profile);
            // The profile is released after every file, whatever the parse returned.
            DestroyXMLProfileInfo(&profile);
            // The component check runs on the same bytes, whatever the parse returned.
            const HRESULT hrComponents = CheckSignedComponents(text.get(), cbText);
            if (bAccepted) {
                EXPECT_EQ(S_OK, hrParse);
                EXPECT_EQ(S_OK, hrComponents);
            } else {
                // A refused case only needs one of the two checks to fail.
                EXPECT_TRUE(FAILED(hrParse) || FAILED(hrComponents));
            }
        } while (FindNextFileW(hFind, &found));
        FindClose(hFind);
        // Needing at least 3 files per directory keeps an emptied case set from passing.
        EXPECT_GE(cCases, 3);
    }
}
