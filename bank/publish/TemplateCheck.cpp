/*
 * Decides whether a template text is one the program would read back, and throws TemplateRefused
 * with a place (a line or an element path) and a reason when it is not. CheckTemplateReadable runs
 * the stages in a fixed order: it checks the bytes as UTF-8 of XML characters, refuses any
 * "<!DOCTYPE", turns line ends into LF, and parses the result with Reader into an Element tree. It
 * then walks Configuration, Components, each component, Item and Action, measuring values in
 * UTF-16 units against the template_schema widths. Last, it checks the raw text so that the parsed
 * Components element is also the signed one. Utf16Length relies on the character check having run
 * first.
 */
#include "publish/TemplateCheck.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "engine/TemplateSchema.h"

namespace varden::publish {
namespace {

namespace schema = template_schema;

// Folds only ASCII letters; bytes of multi-byte UTF-8 characters pass unchanged, so non-ASCII
// letters must match exactly.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Strings of different byte lengths never match, so "item" does not equal "items".
bool EqualsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    }
    return true;
}

// Tries every start position, so "XFileListY" holds "filelist"; an empty `part` matches at
// position 0.
bool HoldsNoCase(std::string_view text, std::string_view part)
{
    for (std::size_t pos = 0; pos + part.size() <= text.size(); ++pos) {
        if (EqualsNoCase(text.substr(pos, part.size()), part))
            return true;
    }
    return false;
}

// UTF-16 units of a UTF-8 text that is known to be valid.
std::size_t Utf16Length(std::string_view text)
{
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Takes the byte length from the lead byte alone, which holds only for text already passed
        // by CheckCharacters.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        // Four-byte sequences are code points above U+FFFF, which take a surrogate pair: "aé😀" is
        // 1+2+4 bytes but 1+1+2 = 4 units.
        units += length == 4 ? 2 : 1;
        i += length;
    }
    return units;
}

// Only the four XML white-space characters; other Unicode spaces count as text.
bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Checks that the text is UTF-8 of XML characters; returns the first fault.
std::string CheckCharacters(std::string_view text, std::size_t* faultAt)
{
    for (std::size_t i = 0; i < text.size();) {
        *faultAt = i;
        const auto lead = static_cast<unsigned char>(text[i]);
        std::uint32_t code = 0;
        std::size_t length = 0;
        if (lead < 0x80) {
            code = lead;
            length = 1;
        } else if (lead >= 0xC2 && lead < 0xE0) {
            code = lead & 0x1F;
            length = 2;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            code = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xF0 && lead < 0xF5) {
            code = lead & 0x07;
            length = 4;
        } else {
            return "not UTF-8";
        }
        // Checked before the continuation bytes are read, so the loop never reads past the end.
        if (i + length > text.size())
            return "not UTF-8 (the text ends inside a character)";
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return "not UTF-8";
            code = (code << 6) | (next & 0x3F);
        }
        // E0 80 80 decodes to 0, below 0x800, so the three-byte form is overlong and refused.
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        if (overlong || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return "not UTF-8";
        // XML's Char set: controls other than tab, LF and CR are refused (a form feed, 12, is),
        // and so are U+FFFE and U+FFFF.
        const bool xmlChar = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || code >= 0x10000;
        if (!xmlChar)
            return "a character that XML does not allow (code " + std::to_string(code) + ")";
        i += length;
    }
    return {};
}

// ---- A small reader for well-formed XML -------------------------------------

struct Element {
    std::string name;
    // Each white-space character becomes a space and references are replaced, as ReadAttributes
    // does.
    std::vector<std::pair<std::string, std::string>> attributes; // values normalised
    std::vector<std::unique_ptr<Element>> children;              // elements only
    // Filled through the ancestor pointers in ReadElement, so a parent holds its own and all
    // descendants' text in document order, CDATA included.
    std::string text;                                            // all descendant text
    // 1-based line, in the LF-normalised text, where the start tag begins.
    std::size_t line = 0;
};

struct Document {
    // Attribute-like pairs in document order, "version" first.
    std::vector<std::pair<std::string, std::string>> declaration;
    std::unique_ptr<Element> root;
};

// Single-pass recursive-descent reader over a view it does not own; the viewed text must outlive
// the Reader. It takes no DTD and only the five predefined entities, and every refusal leaves
// through Fail.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    Document Read()
    {
        Document document;
        // The declaration must be at byte 0 with nothing before it, and "<?xml" must be followed
        // by '?' or white space, so "<?xml-stylesheet" is not taken for it.
        if (!Starts("<?xml") || !(Peek(5) == '?' || IsXmlSpace(Peek(5))))
            Fail("the document must begin with the XML declaration <?xml ...?>");
        pos_ += 5;
        document.declaration = ReadDeclaration();
        SkipMisc(/*afterRoot=*/false);
        if (AtEnd() || Peek(0) != '<')
            Fail("no root element");
        document.root = ReadElement({});
        // After the root only white space may come; a comment or processing instruction there is
        // refused.
        SkipMisc(/*afterRoot=*/true);
        if (!AtEnd())
            Fail("text after the root element");
        return document;
    }

private:
    [[noreturn]] void Fail(const std::string& reason) const
    {
        // The line is the one at the current position, where reading stopped.
        throw TemplateRefused("line " + std::to_string(Line()), "not well-formed XML: " + reason);
    }

    std::size_t Line() const
    {
        std::size_t line = 1;
        // Counts LFs before the position; CR never appears because CheckTemplateReadable
        // normalised it.
        for (std::size_t i = 0; i < pos_ && i < text_.size(); ++i)
            line += text_[i] == '\n' ? 1 : 0;
        return line;
    }

    bool AtEnd() const { return pos_ >= text_.size(); }
    // Returns NUL past the end; a NUL in the text has already been refused as a character, so NUL
    // here always means the end.
    char Peek(std::size_t ahead) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
    bool Starts(std::string_view prefix) const { return text_.substr(pos_, prefix.size()) == prefix; }

    void SkipSpace()
    {
        while (!AtEnd() && IsXmlSpace(Peek(0)))
            ++pos_;
    }

    static bool NameStart(char c)
    {
        // Any byte from 0x80 on counts as a name character, so non-ASCII names are accepted
        // without checking Unicode classes.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' ||
               static_cast<unsigned char>(c) >= 0x80;
    }
    static bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

    std::string ReadName()
    {
        if (AtEnd() || !NameStart(Peek(0)))
            Fail("a name was expected");
        const std::size_t start = pos_;
        while (!AtEnd() && NameChar(Peek(0)))
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // After '&': the replacement text of a predefined entity or a character
    // reference, appended to `out`.
    void ReadReference(std::string& out)
    {
        // The reference must end with ';' within 12 characters, so a stray '&' fails here instead
        // of swallowing text up to a distant ';'.
        const std::size_t end = text_.find(';', pos_);
        if (end == std::string_view::npos || end - pos_ > 12)
            Fail("'&' that starts no entity or character reference");
        const std::string_view name = text_.substr(pos_, end - pos_);
        pos_ = end + 1;
        static const std::pair<std::string_view, char> kPredefined[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
        for (const auto& [entity, replacement] : kPredefined) {
            if (name == entity) {
                out += replacement;
                return;
            }
        }
        if (name.size() < 2 || name[0] != '#')
            Fail("the entity '&" + std::string(name) + ";' is not defined");
        // Only lowercase 'x' marks hexadecimal, so "&#X41;" fails because 'X' is not a digit.
        const bool hex = name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        std::uint32_t code = 0;
        for (const char c : digits) {
            int digit = -1;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (hex && c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else if (hex && c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            // The bound is tested before each multiply, so code stays within 32 bits: at most
            // 0x10FFFF * 16 + 15.
            if (digit < 0 || code > 0x10FFFF)
                Fail("a bad character reference '&" + std::string(name) + ";'");
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        const bool xmlChar = code == 0x9 || code == 0xA || code == 0xD || (code >= 0x20 && code <= 0xD7FF) ||
                             (code >= 0xE000 && code <= 0xFFFD) || (code >= 0x10000 && code <= 0x10FFFF);
        // Catches "&#;" and "&#x;" as well as references to characters XML does not allow.
        if (digits.empty() || !xmlChar)
            Fail("a character reference to a character XML does not allow '&" + std::string(name) + ";'");
        // Encodes the code point as UTF-8: "&#233;" is 0xE9 and becomes C3 A9.
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    // Name S? = S? quoted value; white space in the value becomes spaces.
    std::vector<std::pair<std::string, std::string>> ReadAttributes(std::string_view close)
    {
        std::vector<std::pair<std::string, std::string>> attributes;
        for (;;) {
            // Records whether white space came before skipping it, because an attribute must be
            // preceded by white space while the closing delimiter need not be.
            const bool spaced = !AtEnd() && IsXmlSpace(Peek(0));
            SkipSpace();
            if (AtEnd())
                Fail("the text ends inside a tag");
            // For element tags "/>" ends the list as well; ReadElement then tells the two apart.
            if (Starts(close) || (close == ">" && Starts("/>")))
                return attributes;
            if (!spaced)
                Fail("attributes must be separated by white space");
            std::string name = ReadName();
            SkipSpace();
            if (Peek(0) != '=')
                Fail("the attribute '" + name + "' has no value");
            ++pos_;
            SkipSpace();
            const char quote = Peek(0);
            if (quote != '"' && quote != '\'')
                Fail("the value of '" + name + "' is not quoted");
            ++pos_;
            std::string value;
            // Reads to the matching quote, so the other quote character may appear inside the
            // value.
            while (!AtEnd() && Peek(0) != quote) {
                const char c = Peek(0);
                if (c == '<')
                    Fail("'<' in the value of '" + name + "'");
                ++pos_;
                if (c == '&')
                    ReadReference(value);
                else
                    value += IsXmlSpace(c) ? ' ' : c;
            }
            if (AtEnd())
                Fail("the value of '" + name + "' is not closed");
            ++pos_;
            // Exact comparison, so "id" and "ID" may both appear; CheckAttributes then checks only
            // the first of them against the field width.
            for (const auto& [seen, ignored] : attributes) {
                if (seen == name)
                    Fail("the attribute '" + name + "' is given twice");
            }
            attributes.emplace_back(std::move(name), std::move(value));
        }
    }

    std::vector<std::pair<std::string, std::string>> ReadDeclaration()
    {
        auto pairs = ReadAttributes("?>");
        // Skips the "?>" that ReadAttributes stopped at.
        pos_ += 2;
        // Only the order of "version" is enforced; the values of encoding and standalone are not
        // examined.
        if (pairs.empty() || pairs.front().first != "version")
            Fail("the XML declaration must give the version first");
        for (const auto& [name, value] : pairs) {
            if (name != "version" && name != "encoding" && name != "standalone")
                Fail("the XML declaration does not take '" + name + "'");
        }
        return pairs;
    }

    void SkipComment()
    {
        // Looks for "--" after the "<!--", so the first "--" must end the comment: "<!---->" is
        // accepted, "<!-- a --->" is refused.
        const std::size_t end = text_.find("--", pos_ + 4);
        if (end == std::string_view::npos)
            Fail("a comment that is not closed");
        if (text_.substr(end, 3) != "-->")
            Fail("'--' inside a comment");
        pos_ = end + 3;
    }

    void SkipProcessingInstruction()
    {
        pos_ += 2;
        const std::string target = ReadName();
        // The target "xml" is reserved in any letter case.
        if (EqualsNoCase(target, "xml"))
            Fail("an XML declaration that is not at the beginning");
        // The content of a processing instruction is not examined.
        const std::size_t end = text_.find("?>", pos_);
        if (end == std::string_view::npos)
            Fail("a processing instruction that is not closed");
        pos_ = end + 2;
    }

    // White space, comments and processing instructions outside the root.
    // The program takes the document's last node as the root element, so
    // nothing but white space may follow it.
    void SkipMisc(bool afterRoot)
    {
        for (;;) {
            SkipSpace();
            if (Starts("<!--") || Starts("<?")) {
                if (afterRoot)
                    Fail("a comment or processing instruction after the root element (the program takes the "
                         "document's last node as the root)");
                if (Starts("<!--"))
                    SkipComment();
                else
                    SkipProcessingInstruction();
                continue;
            }
            // Reached for "<!" forms other than comments, such as CDATA outside the root.
            if (Starts("<!"))
                Fail("markup declarations are not allowed");
            return;
        }
    }

    // Ancestors are passed by value: each level gets its own list ending with itself, and the
    // pointers stay valid because every element is owned further up the tree while reading.
    std::unique_ptr<Element> ReadElement(std::vector<Element*> ancestors)
    {
        auto element = std::make_unique<Element>();
        element->line = Line();
        ++pos_; // '<'
        element->name = ReadName();
        element->attributes = ReadAttributes(">");
        // An empty element gets no text or children and is never added to the ancestors.
        if (Starts("/>")) {
            pos_ += 2;
            return element;
        }
        ++pos_; // '>'
        ancestors.push_back(element.get());
        auto addText = [&ancestors](std::string_view text) {
            for (Element* holder : ancestors)
                holder->text += text;
        };
        for (;;) {
            if (AtEnd())
                Fail("the element '" + element->name + "' is not closed");
            if (Starts("</")) {
                pos_ += 2;
                const std::string name = ReadName();
                // End tags must match the start tag exactly, letter case included.
                if (name != element->name)
                    Fail("'</" + name + ">' closes '<" + element->name + ">'");
                SkipSpace();
                if (Peek(0) != '>')
                    Fail("a bad end tag '</" + name + "'");
                ++pos_;
                return element;
            }
            if (Starts("<!--")) {
                SkipComment();
            } else if (Starts("<![CDATA[")) {
                const std::size_t end = text_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos)
                    Fail("a CDATA section that is not closed");
                // CDATA is added verbatim: references in it are not expanded.
                addText(text_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (Starts("<!")) {
                Fail("markup declarations are not allowed");
            } else if (Starts("<?")) {
                SkipProcessingInstruction();
            } else if (Peek(0) == '<') {
                // Only elements become children; comments and processing instructions leave no
                // node.
                element->children.push_back(ReadElement(ancestors));
            } else {
                std::string text;
                while (!AtEnd() && Peek(0) != '<') {
                    // XML forbids "]]>" in character data.
                    if (Starts("]]>"))
                        Fail("']]>' in text");
                    const char c = Peek(0);
                    ++pos_;
                    if (c == '&')
                        ReadReference(text);
                    else
                        text += c;
                }
                // White-space-only runs are added too; only Trimmed later removes white space at
                // the ends.
                addText(text);
            }
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// ---- The program's reading of the document -----------------------------------

std::string Trimmed(const std::string& text)
{
    // Strips XML white space at both ends only: "  a b \n" becomes "a b".
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsXmlSpace(text[begin]))
        ++begin;
    while (end > begin && IsXmlSpace(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// The width includes one slot beyond the value, so a width of 32 admits at most 31 UTF-16 units.
void CheckWidth(const std::string& where, std::string_view value, std::size_t width)
{
    const std::size_t units = Utf16Length(value);
    if (units >= width)
        throw TemplateRefused(where, "the value has " + std::to_string(units) + " characters; the field takes at most " +
                                         std::to_string(width - 1));
}

// The first child element whose name holds `wanted`, letter case ignored.
const Element* FindChild(const Element& parent, std::string_view wanted)
{
    // Returns the first match in document order; because names only need to hold `wanted`,
    // "OldComponents" matches "Components".
    for (const auto& child : parent.children) {
        if (HoldsNoCase(child->name, wanted))
            return child.get();
    }
    return nullptr;
}

const Element& RequireChild(const std::string& where, const Element& parent, std::string_view wanted)
{
    const Element* child = FindChild(parent, wanted);
    if (!child)
        throw TemplateRefused(where, "no child element " + std::string(wanted) + " (the program requires it)");
    return *child;
}

// The attributes the program collects from every element it reads, and the
// ones it copies into its record (first match, letter case ignored).
void CheckAttributes(const std::string& where, const Element& element,
                     std::initializer_list<std::pair<std::string_view, std::size_t>> fields)
{
    // Every attribute's name and value must fit the general widths, on every element.
    for (const auto& [name, value] : element.attributes) {
        CheckWidth(where + " attribute name '" + name + "'", name, schema::kAttributeNameChars);
        CheckWidth(where + " attribute " + name, value, schema::kAttributeValueChars);
    }
    // For each listed field, only the first case-insensitive match is checked against that field's
    // own width.
    for (const auto& [wanted, width] : fields) {
        for (const auto& [name, value] : element.attributes) {
            if (EqualsNoCase(name, wanted)) {
                CheckWidth(where + " attribute " + name, value, width);
                break;
            }
        }
    }
}

void CheckTextField(const std::string& where, const Element& parent, std::string_view wanted, std::size_t width)
{
    const Element& child = RequireChild(where, parent, wanted);
    // A width of 0 means the child only has to be present.
    if (width != 0)
        CheckWidth(where + "/" + std::string(wanted), Trimmed(child.text), width);
}

std::string Indexed(const std::string& where, const Element& element, std::size_t index)
{
    // Produces paths such as "Configuration/Components/Component[2]"; the index is 1-based.
    return where + "/" + element.name + "[" + std::to_string(index) + "]";
}

void CheckTag(const std::string& where, const Element& parent)
{
    const Element& tag = RequireChild(where, parent, "tag");
    // Every text listed in kTagTexts must be a child of the tag element.
    for (std::string_view text : schema::kTagTexts)
        CheckTextField(where + "/" + tag.name, tag, text, schema::kTagTextChars);
}

template <std::size_t N>
void CheckEntries(const std::string& where, const Element& list, const schema::Field (&fields)[N])
{
    std::size_t index = 0;
    // Every child of the list counts as an entry, whatever its name.
    for (const auto& entry : list.children) {
        const std::string entryWhere = Indexed(where, *entry, ++index);
        CheckAttributes(entryWhere, *entry, {{"id", schema::kIdChars}, {"name", schema::kEntryNameChars}});
        for (const schema::Field& field : fields)
            CheckTextField(entryWhere, *entry, field.name, field.width);
    }
}

void CheckAction(const std::string& where, const Element& action)
{
    // An Action is checked only against the general attribute widths; its Method child must exist
    // but has no width limit.
    CheckAttributes(where, action, {});
    CheckTextField(where, action, "Method", 0);
    // FileList and RegistryList are optional; when present, each entry is checked against its own
    // field table.
    if (const Element* files = FindChild(action, "FileList"))
        CheckEntries(where + "/" + files->name, *files, schema::kFileFields);
    if (const Element* registry = FindChild(action, "RegistryList"))
        CheckEntries(where + "/" + registry->name, *registry, schema::kRegistryFields);
}

void CheckComponents(const std::string& where, const Element& components)
{
    std::size_t componentIndex = 0;
    // Every child of Components counts as a component, whatever its name.
    for (const auto& component : components.children) {
        const std::string componentWhere = Indexed(where, *component, ++componentIndex);
        CheckAttributes(componentWhere, *component, {{"id", schema::kIdChars}});
        CheckTag(componentWhere, *component);
        std::size_t itemIndex = 0;
        for (const auto& item : component->children) {
            // Other children are skipped and do not advance the Item index, so Item[2] is the
            // second Item and not the second child.
            if (!EqualsNoCase(item->name, "Item"))
                continue;
            const std::string itemWhere = Indexed(componentWhere, *item, ++itemIndex);
            CheckAttributes(itemWhere, *item, {{"id", schema::kIdChars}});
            CheckTag(itemWhere, *item);
            std::size_t actionIndex = 0;
            for (const auto& action : item->children) {
                if (EqualsNoCase(action->name, "Action"))
                    CheckAction(Indexed(itemWhere, *action, ++actionIndex), *action);
            }
        }
    }
}

// The program verifies the last "<Components>" element and parses the first
// child of the root whose name holds "Components": the two must be the
// same, so exactly one start tag may hold that name, and it must be the
// signed one.
void CheckOneComponentsTag(std::string_view text)
{
    std::size_t count = 0;
    std::size_t first = std::string_view::npos;
    // Scans the raw text, so a tag-like "<Components..." inside a comment or CDATA counts too; end
    // tags, "<!" and "<?" are skipped, and a name runs up to white space, '>', '/' or '<'.
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::size_t end = at + 1;
        if (end < text.size() && (text[end] == '/' || text[end] == '!' || text[end] == '?'))
            continue;
        while (end < text.size() && !IsXmlSpace(text[end]) && text[end] != '>' && text[end] != '/' &&
               text[end] != '<')
            ++end;
        if (HoldsNoCase(text.substr(at + 1, end - at - 1), "components")) {
            if (count++ == 0)
                first = at;
        }
    }
    std::size_t last = std::string_view::npos;
    // Finds the last exact "<Components>" with letters in any case; "<Components >" does not
    // match, which leaves `last` at npos and refuses the text.
    for (std::size_t at = 0; (at = text.find('<', at)) != std::string_view::npos; ++at) {
        if (EqualsNoCase(text.substr(at, 12), "<Components>"))
            last = at;
    }
    // A template holding both "<Components>" and "<ComponentsExtra>" gives a count of 2 and is
    // refused, as is a single start tag written other than "<Components>".
    if (count != 1 || first != last)
        throw TemplateRefused("Components", std::to_string(count) +
                                                " start tags whose names hold \"Components\"; the program reads "
                                                "only a template with one, the signed \"<Components>\"");
}

} // namespace

void CheckTemplateReadable(std::string_view text)
{
    std::size_t faultAt = 0;
    const std::string fault = CheckCharacters(text, &faultAt);
    if (!fault.empty()) {
        // Counts LFs before the refused character, in the raw text.
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + faultAt, '\n'));
        throw TemplateRefused("line " + std::to_string(line), fault);
    }
    // Searches the raw text, comments and CDATA included, for the letters in any case.
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        if (EqualsNoCase(text.substr(at, 9), "<!DOCTYPE"))
            throw TemplateRefused("DOCTYPE", "a document type declaration; the program refuses any template "
                                             "that holds \"<!DOCTYPE\", in a comment too");
    }
    // The reader sees line ends as one LF.
    std::string normalized;
    normalized.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // CRLF and a lone CR each become one LF; the normalised copy is used only for parsing,
        // never for the signed bytes.
        if (text[i] == '\r') {
            normalized += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            normalized += text[i];
        }
    }
    // `normalized` outlives this call and the Document holds copies of what it needs, so the
    // Reader's view stays valid.
    const Document document = Reader(normalized).Read();

    for (const auto& [name, value] : document.declaration) {
        CheckWidth("the XML declaration's " + name, value, schema::kHeaderChars);
    }
    const Element& root = *document.root;
    // The root name is compared in any letter case.
    if (!EqualsNoCase(root.name, "Configuration"))
        throw TemplateRefused(root.name, "the root element must be Configuration");
    const std::string where = root.name;
    CheckAttributes(where, root,
                    {{"name", schema::kConfigurationNameChars}, {"version", schema::kConfigurationVersionChars}});
    // Takes the first child of the root whose name holds "Components"; CheckOneComponentsTag makes
    // sure this is the signed element.
    const Element& components = RequireChild(where, root, "Components");
    CheckComponents(where + "/" + components.name, components);
    const Element& signature = RequireChild(where, root, "Signature");
    // The signature is measured in bytes after trimming, with no slot beyond the value: exactly
    // kSignatureBytes is accepted.
    const std::string signatureText = Trimmed(signature.text);
    if (signatureText.size() > schema::kSignatureBytes)
        throw TemplateRefused(where + "/" + signature.name,
                              "the signature has " + std::to_string(signatureText.size()) +
                                  " bytes; the program takes at most " + std::to_string(schema::kSignatureBytes) +
                                  " (carry fewer chain certificates)");
    CheckTextField(where, root, "ClientMinVersion", schema::kClientMinVersionChars);
    // Runs on the raw text, so it sees the same bytes that the signed span is taken from.
    CheckOneComponentsTag(text);
}

} // namespace varden::publish
