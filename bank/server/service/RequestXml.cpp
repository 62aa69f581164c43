/*
 * Parses a small request document into an XmlRequest: the root element's name, plus its child
 * fields as ordered name/value pairs, each field holding only text. ParseRequestXml refuses
 * oversized documents, invalid UTF-8 and NUL bytes up front, then a Reader walks the text once
 * with a byte position and throws XmlError naming that offset. The Reader accepts an optional byte
 * order mark and XML declaration, comments, CDATA, the five predefined entities and character
 * references. It refuses DTDs, processing instructions, nested elements and repeated fields, and
 * it reads attributes only to drop them. EscapeXmlText serves the other direction, for writing
 * text into replies.
 */
#include "server/service/RequestXml.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <set>

namespace varden::bankserver {
namespace {

// Only these four characters count as white space, which matches XML's definition.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Names are ASCII only, so a non-ASCII letter at the start of a name fails as "expected a name".
bool IsNameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Checks that `text` is well-formed UTF-8 without overlong forms,
// surrogates or code points above U+10FFFF; returns the offset of the first
// bad byte or npos.
std::size_t FindInvalidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t codePoint = 0;
        if (byte < 0x80) {
            ++i;
            continue;
        } else if ((byte & 0xE0) == 0xC0) {
            length = 2;
            codePoint = byte & 0x1F;
        } else if ((byte & 0xF0) == 0xE0) {
            length = 3;
            codePoint = byte & 0x0F;
        } else if ((byte & 0xF8) == 0xF0) {
            length = 4;
            codePoint = byte & 0x07;
        } else {
            return i;
        }
        // A sequence cut off at the end of the text is reported at its lead byte.
        if (i + length > text.size())
            return i;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return i;
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // Each length has a smallest code point it may encode. For example, C0 80 decodes to 0,
        // below 0x80, so this overlong form is refused; ED A0 80 decodes to D800, a surrogate.
        // Bytes 80–BF or F8 and above were already refused as lead bytes.
        const std::uint32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        if (codePoint < minimum || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return i;
        i += length;
    }
    return std::string_view::npos;
}

// The caller passes a code point already checked to be at most 0x10FFFF and not a surrogate. For
// example, 0xE9 gives C3 A9: 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 & 0x3F).
void AppendUtf8(std::string& out, std::uint32_t codePoint)
{
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// A single-pass reader over a string_view that must outlive it. pos_ only moves forward, and each
// helper leaves it just past what it consumed, so errors report the offset where reading stopped.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    XmlRequest Document()
    {
        // Skips a UTF-8 byte order mark.
        if (Looking("\xEF\xBB\xBF"))
            pos_ += 3;
        // White space must follow "<?xml", so a name such as "<?xml-stylesheet" is not taken as a
        // declaration and is refused by SkipMisc as a processing instruction.
        if (Looking("<?xml") && pos_ + 5 < text_.size() && IsSpace(text_[pos_ + 5]))
            Declaration();
        SkipMisc();
        XmlRequest request;
        // The null pointer makes StartTag refuse "<root/>", so the root always has an end tag for
        // Fields to find.
        request.root = StartTag(/*selfClosing*/ nullptr);
        Fields(request);
        SkipMisc();
        // Only white space and comments may follow the root's end tag.
        if (pos_ != text_.size())
            Fail("content after the root element");
        return request;
    }

private:
    [[noreturn]] void Fail(const std::string& reason) const
    {
        throw XmlError(reason + " (at byte " + std::to_string(pos_) + ")");
    }

    // substr at pos_ equal to the size gives an empty view, so Looking is simply false at the end
    // of the text.
    bool Looking(std::string_view what) const { return text_.substr(pos_).starts_with(what); }

    void Expect(std::string_view what)
    {
        if (!Looking(what))
            Fail("expected '" + std::string(what) + "'");
        pos_ += what.size();
    }

    void SkipSpace()
    {
        while (pos_ < text_.size() && IsSpace(text_[pos_]))
            ++pos_;
    }

    std::string Name()
    {
        if (pos_ >= text_.size() || !IsNameStart(text_[pos_]))
            Fail("expected a name");
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_]))
            ++pos_;
        return std::string(text_.substr(start, pos_ - start));
    }

    // Skips the rest of a construct up to and including `end`.
    void SkipPast(std::string_view end, const char* what)
    {
        // On success pos_ lands just past the terminator; on failure it stays where the construct
        // began.
        const std::size_t found = text_.find(end, pos_);
        if (found == std::string_view::npos)
            Fail(std::string("unterminated ") + what);
        pos_ = found + end.size();
    }

    std::string AttributeValue()
    {
        if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\''))
            Fail("expected a quoted attribute value");
        const char quote = text_[pos_++];
        std::string value;
        // References are expanded here even in attribute values that StartTag drops, so a bad
        // reference still fails. The declaration's values go through this path too.
        while (pos_ < text_.size() && text_[pos_] != quote) {
            if (text_[pos_] == '<')
                Fail("'<' in an attribute value");
            if (text_[pos_] == '&')
                Reference(value);
            else
                value += text_[pos_++];
        }
        if (pos_ >= text_.size())
            Fail("unterminated attribute value");
        ++pos_;
        return value;
    }

    // Only `encoding` is checked, without regard to case: "UTF-8" and "utf-8" pass, "ISO-8859-1"
    // fails. Other pseudo-attributes are read and ignored, and a missing "?>" fails inside Name.
    void Declaration()
    {
        pos_ += 5;
        for (;;) {
            SkipSpace();
            if (Looking("?>")) {
                pos_ += 2;
                return;
            }
            const std::string name = Name();
            SkipSpace();
            Expect("=");
            SkipSpace();
            std::string value = AttributeValue();
            if (name == "encoding") {
                std::transform(value.begin(), value.end(), value.begin(),
                               [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (value != "utf-8")
                    Fail("encoding '" + value + "' is not UTF-8");
            }
        }
    }

    // White space and comments between top-level constructs.
    void SkipMisc()
    {
        for (;;) {
            SkipSpace();
            if (Looking("<!--"))
                Comment();
            else if (Looking("<!"))
                Fail("document type declarations and other '<!' markup are refused");
            else if (Looking("<?"))
                Fail("processing instructions are refused");
            else
                return;
        }
    }

    void Comment()
    {
        pos_ += 4;
        SkipPast("-->", "comment");
    }

    // Reads "<name attr='v' ...>" or "<name .../>"; attributes are read and
    // dropped. Sets *selfClosing when given, else refuses the empty form.
    std::string StartTag(bool* selfClosing)
    {
        Expect("<");
        std::string name = Name();
        std::set<std::string> attributes;
        for (;;) {
            // `before` shows whether any white space was consumed. An attribute glued to the
            // previous value, as in "<a b='1'c='2'>", leaves pos_ unchanged and is refused.
            const std::size_t before = pos_;
            SkipSpace();
            if (Looking("/>")) {
                if (!selfClosing)
                    Fail("the root element is empty");
                pos_ += 2;
                *selfClosing = true;
                return name;
            }
            if (Looking(">")) {
                ++pos_;
                if (selfClosing)
                    *selfClosing = false;
                return name;
            }
            if (pos_ == before)
                Fail("expected white space, '>' or '/>' in the tag of " + name);
            const std::string attribute = Name();
            if (!attributes.insert(attribute).second)
                Fail("attribute " + attribute + " repeated");
            SkipSpace();
            Expect("=");
            SkipSpace();
            AttributeValue();
        }
    }

    // White space is allowed before the closing '>', but not between "</" and the name, since Name
    // must start right there.
    void EndTag(const std::string& name)
    {
        Expect("</");
        const std::string closing = Name();
        if (closing != name)
            Fail("</" + closing + "> closes <" + name + ">");
        SkipSpace();
        Expect(">");
    }

    void Reference(std::string& out)
    {
        // The ';' must lie within 12 bytes of the '&'. "&#x10FFFF;" has its ';' 9 bytes on and
        // fits, while a longer spelling, for instance one with many leading zeros, is refused as
        // unterminated.
        const std::size_t semicolon = text_.find(';', pos_);
        if (semicolon == std::string_view::npos || semicolon - pos_ > 12)
            Fail("unterminated entity reference");
        const std::string_view entity = text_.substr(pos_ + 1, semicolon - pos_ - 1);
        if (entity == "lt")
            out += '<';
        else if (entity == "gt")
            out += '>';
        else if (entity == "amp")
            out += '&';
        else if (entity == "quot")
            out += '"';
        else if (entity == "apos")
            out += '\'';
        else if (entity.starts_with("#"))
            out += CharacterReference(entity.substr(1));
        else
            Fail("unknown entity &" + std::string(entity) + ";");
        pos_ = semicolon + 1;
    }

    // Only a lowercase 'x' selects hexadecimal. With "X41", from_chars in base 10 stops at 'X' and
    // the reference is refused.
    std::string CharacterReference(std::string_view digits)
    {
        int base = 10;
        if (digits.starts_with("x")) {
            base = 16;
            digits.remove_prefix(1);
        }
        std::uint32_t codePoint = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), codePoint, base);
        // This keeps XML's Char range: tab, LF, CR and everything from 0x20 up, minus surrogates,
        // FFFE and FFFF. "&#65;" gives "A", and "&#x0;" is refused. On a parse error codePoint is
        // not used, because the error test fails first.
        const bool allowedControl = codePoint == 0x9 || codePoint == 0xA || codePoint == 0xD;
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            (codePoint < 0x20 && !allowedControl) || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint == 0xFFFE || codePoint == 0xFFFF)
            Fail("bad character reference");
        std::string out;
        AppendUtf8(out, codePoint);
        return out;
    }

    // Text of a field up to its end tag.
    std::string FieldText(const std::string& name)
    {
        std::string value;
        for (;;) {
            if (pos_ >= text_.size())
                Fail("element " + name + " is not closed");
            const char c = text_[pos_];
            if (c == '&') {
                Reference(value);
            } else if (Looking("<![CDATA[")) {
                pos_ += 9;
                const std::size_t end = text_.find("]]>", pos_);
                if (end == std::string_view::npos)
                    Fail("unterminated CDATA section");
                value.append(text_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (Looking("<!--")) {
                // A comment inside text is skipped, so "a<!--x-->b" yields "ab".
                Comment();
            } else if (Looking("</")) {
                // EndTag fails if the closing name differs from the field's name.
                EndTag(name);
                return value;
            } else if (c == '<') {
                Fail("element " + name + " holds markup; fields hold text only");
            } else {
                // Raw control characters other than tab, CR and LF are refused. Bytes of 0x80 and
                // above pass, because the whole document was already checked as UTF-8.
                if (static_cast<unsigned char>(c) < 0x20 && !IsSpace(c))
                    Fail("control character in the text of " + name);
                value += c;
                ++pos_;
            }
        }
    }

    void Fields(XmlRequest& request)
    {
        // Reads child elements until the root's end tag. White space between fields is skipped,
        // but any other text there is refused.
        std::set<std::string> seen;
        for (;;) {
            SkipSpace();
            if (Looking("<!--")) {
                Comment();
                continue;
            }
            if (Looking("</")) {
                EndTag(request.root);
                return;
            }
            if (pos_ >= text_.size())
                Fail("element " + request.root + " is not closed");
            if (!Looking("<") || Looking("<!") || Looking("<?"))
                Fail("only field elements may stand inside " + request.root);
            bool empty = false;
            std::string name = StartTag(&empty);
            if (!seen.insert(name).second)
                Fail("field " + name + " repeated");
            // The count is checked before appending, so a request holds at most kMaxRequestFields
            // fields.
            if (request.fields.size() >= kMaxRequestFields)
                Fail("more than " + std::to_string(kMaxRequestFields) + " fields");
            // "<a/>" and "<a></a>" both give an empty value.
            std::string value = empty ? std::string() : FieldText(name);
            request.fields.emplace_back(std::move(name), std::move(value));
        }
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// A linear search where the first match wins. In a parsed request, names are unique.
const std::string* XmlRequest::Field(std::string_view name) const
{
    for (const auto& [key, value] : fields) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

XmlRequest ParseRequestXml(std::string_view document)
{
    // The size is checked first, so the later scans over the document are bounded.
    if (document.size() > kMaxRequestXml)
        throw XmlError("the request is larger than " + std::to_string(kMaxRequestXml) + " bytes");
    if (const std::size_t bad = FindInvalidUtf8(document); bad != std::string_view::npos)
        throw XmlError("invalid UTF-8 (at byte " + std::to_string(bad) + ")");
    // FindInvalidUtf8 passes a 0x00 byte as ASCII, so NUL needs its own check.
    if (document.find('\0') != std::string_view::npos)
        throw XmlError("NUL byte in the request");
    return Reader(document).Document();
}

// All five special characters are escaped, so the output fits both element text and quoted
// attribute values. Every other byte, including non-ASCII, is copied unchanged.
std::string EscapeXmlText(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace varden::bankserver
