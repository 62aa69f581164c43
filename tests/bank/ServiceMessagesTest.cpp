// The certificate service without the network: reading request documents,
// decoding the posted body, the replies to 1001 and 2001 and the error form.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "BankProcess.h"
#include "TemplateFixture.h"
#include "TestSupport.h"
#include "server/service/CodePicture.h"
#include "server/service/RequestXml.h"
#include "server/service/ServiceMessages.h"

namespace {

using namespace varden::bankserver;
using varden::testing::Base64Decode;
using varden::testing::Bytes;

using Fields = std::vector<std::pair<std::string, std::string>>;

struct GoodDocument {
    const char* name;
    std::string text;
    Fields fields;
};

// Each case must parse with root "request" and exactly the listed fields, in document order. The
// cases show that whitespace inside a value is kept ("  12" stays padded), an empty element such
// as <sessionId/> gives an empty value, attributes are skipped, and a byte-order mark, declaration
// or comment may come before the root.
TEST(RequestXml, ReadsTheFormsTheAssistantSends)
{
    const GoodDocument cases[] = {
        {"fixed request", R"(<?xml version="1.0" encoding="UTF-8"?><request><type>1001</type></request>)",
         {{"type", "1001"}}},
        {"padded type", R"(<?xml version="1.0" encoding="UTF-8"?><request><type>  12</type></request>)",
         {{"type", "  12"}}},
        {"as a DOM writes it",
         "<?xml version=\"1.0\"?>\r\n<request>\r\n\t<type>5001</type>\r\n\t<serialNo>K-1</serialNo>\r\n"
         "\t<authCode>AB2C</authCode><sessionId/>\r\n</request>\r\n",
         {{"type", "5001"}, {"serialNo", "K-1"}, {"authCode", "AB2C"}, {"sessionId", ""}}},
        {"escapes and references",
         "<request><type>5002</type><password>&lt;a&amp;b&gt;&quot;&apos;&#65;&#x42;&#x4E2D;</password></request>",
         {{"type", "5002"}, {"password", "<a&b>\"'AB\xE4\xB8\xAD"}}},
        {"CDATA, comment, BOM and UTF-8 text",
         "\xEF\xBB\xBF<!-- c --><request><p10><![CDATA[MII<x>]]></p10><cardId>\xE4\xB8\xAD</cardId></request>",
         {{"p10", "MII<x>"}, {"cardId", "\xE4\xB8\xAD"}}},
        {"attributes are read past", "<request a='1' b=\"2\"><type x='y'>2001</type></request>", {{"type", "2001"}}},
        {"line breaks in a value", "<request><p10>AAAA\r\nBBBB\n</p10></request>", {{"p10", "AAAA\r\nBBBB\n"}}},
    };
    // SCOPED_TRACE labels any failure with the case name, so a broken form is named instead of
    // only this loop.
    for (const GoodDocument& c : cases) {
        SCOPED_TRACE(c.name);
        const XmlRequest request = ParseRequestXml(c.text);
        EXPECT_EQ("request", request.root);
        EXPECT_EQ(c.fields, request.fields);
    }
}

// Every case must throw XmlError rather than return a partial request. Together the cases define
// the accepted grammar: one root holding unique leaf elements with text, in UTF-8 only, with no
// document type, no undefined entity, no NUL or control character, nothing after the root and a
// bounded total size.
TEST(RequestXml, RefusesWhatARequestNeverHolds)
{
    // The NUL byte case passes the length 34 explicitly so that the std::string keeps the embedded
    // zero and the bytes after it; built from the literal alone it would end at the NUL. The
    // too-large case carries exactly kMaxRequestXml payload bytes, so the wrapping tags alone push
    // it over the limit.
    const std::pair<const char*, std::string> cases[] = {
        {"document type", "<!DOCTYPE r [<!ENTITY x \"y\">]><request><type>&x;</type></request>"},
        {"unknown entity", "<request><type>&x;</type></request>"},
        {"nested element", "<request><type><inner>1</inner></type></request>"},
        {"text between fields", "<request>junk<type>1</type></request>"},
        {"repeated field", "<request><type>1</type><type>2</type></request>"},
        {"mismatched end tag", "<request><type>1</tipe></request>"},
        {"unclosed root", "<request><type>1</type>"},
        {"unclosed field", "<request><type>1"},
        {"empty root", "<request/>"},
        {"trailing element", "<request></request><request></request>"},
        {"processing instruction", "<request></request><?pi x?>"},
        {"other encoding", "<?xml version=\"1.0\" encoding=\"GBK\"?><request></request>"},
        {"invalid UTF-8", "<request><type>\xC3\x28</type></request>"},
        {"overlong UTF-8", "<request><type>\xC0\xAF</type></request>"},
        {"NUL character reference", "<request><type>&#0;</type></request>"},
        {"NUL byte", std::string("<request><type>1\0</type></request>", 34)},
        {"control character", "<request><type>\x01</type></request>"},
        {"unterminated CDATA", "<request><type><![CDATA[x</type></request>"},
        {"no document", ""},
        {"too large", "<request><p10>" + std::string(kMaxRequestXml, 'A') + "</p10></request>"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(ParseRequestXml(text), XmlError);
    }
}

// The loop runs while i <= kMaxRequestFields, which gives one field more than the limit. Names f0,
// f1, ... are all distinct, so the repeated-field rule cannot be what refuses the document.
TEST(RequestXml, RefusesMoreFieldsThanTheLimit)
{
    std::string text = "<request>";
    for (std::size_t i = 0; i <= kMaxRequestFields; ++i)
        text += "<f" + std::to_string(i) + ">x</f" + std::to_string(i) + ">";
    text += "</request>";
    EXPECT_THROW(ParseRequestXml(text), XmlError);
}

// Whatever EscapeXmlText writes must parse back to the same bytes, both quote kinds and non-ASCII
// text included. The root here is "r", so ParseRequestXml takes any root name; refusing a root
// other than request is the service's job, as the error-form test shows.
TEST(RequestXml, EscapedTextReadsBackUnchanged)
{
    const std::string value = "a<b>&c\"d'e \xE4\xB8\xAD";
    const XmlRequest request = ParseRequestXml("<r><v>" + EscapeXmlText(value) + "</v></r>");
    // Field returns a pointer that is null for an absent name; here the field is known to be
    // present.
    EXPECT_EQ(value, *request.Field("v"));
}

// The body must start with the case-sensitive prefix "AssistantMessage=" followed by an even
// number of hex digits of either case. Zero digits give an empty string, and "Ff01" gives the two
// bytes 0xFF 0x01. An odd digit count, a non-hex character, a space, or a missing, lowercased or
// indented prefix each raise ServiceRequestError.
TEST(AssistantMessage, DecodesTheHexBody)
{
    EXPECT_EQ("abc", DecodeAssistantMessage("AssistantMessage=616263"));
    EXPECT_EQ("", DecodeAssistantMessage("AssistantMessage="));
    EXPECT_EQ("\xFF\x01", DecodeAssistantMessage("AssistantMessage=Ff01"));
    const char* bad[] = {"616263", "assistantmessage=61", "AssistantMessage=616", "AssistantMessage=6g",
                         "AssistantMessage=61 62", " AssistantMessage=61"};
    for (const char* body : bad) {
        SCOPED_TRACE(body);
        EXPECT_THROW(DecodeAssistantMessage(body), ServiceRequestError);
    }
}

// Wraps a document through AssistantBody into the posted form that HandleBody decodes, so these
// tests feed the service what the HTTP tests send.
std::string HexBody(const std::string& xml) { return varden::testing::AssistantBody(xml); }

std::string FixedRequest(int type)
{
    return R"(<?xml version="1.0" encoding="UTF-8"?><request><type>)" + std::to_string(type) + "</type></request>";
}

// The reply as the assistant reads it: fields under the root, by name.
XmlRequest ReadReply(const ServiceReply& reply)
{
    // The text must begin with the declaration directly followed by <response>. The reply is then
    // read with the request parser, so every reply must also keep to the flat grammar that the
    // service demands of requests.
    const std::string xml = reply.ToXml();
    EXPECT_TRUE(xml.starts_with(R"(<?xml version="1.0" encoding="UTF-8"?><response>)")) << xml;
    return ParseRequestXml(xml);
}

std::chrono::system_clock::time_point FromServiceTime(const std::string& text)
{
    // Reads the 14-digit YYYYMMDDhhmmss text into a tm, with the year counted from 1900 and the
    // month from 0. timegm treats the fields as UTC, where mktime would apply the local zone.
    // Example: "20240229230509" becomes 2024-02-29 23:05:09 UTC.
    std::tm utc{};
    utc.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    utc.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    utc.tm_mday = std::stoi(text.substr(6, 2));
    utc.tm_hour = std::stoi(text.substr(8, 2));
    utc.tm_min = std::stoi(text.substr(10, 2));
    utc.tm_sec = std::stoi(text.substr(12, 2));
    return std::chrono::system_clock::from_time_t(timegm(&utc));
}

// The call is bracketed by two clock readings. time must fall inside that window, and so must
// passtime, read as milliseconds since the epoch. HandleBody also reports the type it read through
// its second argument.
TEST(CertificateService, ServiceTimeIsNowInUtc)
{
    Sessions sessions;
    CertificateService service(sessions);
    const auto before = std::chrono::system_clock::now();
    std::string type;
    const XmlRequest reply = ReadReply(service.HandleBody(HexBody(FixedRequest(1001)), &type));
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ("1001", type);
    EXPECT_EQ("2000", *reply.Field("code"));
    const std::string time = *reply.Field("time");
    ASSERT_EQ(14u, time.size());
    ASSERT_EQ(std::string::npos, time.find_first_not_of("0123456789"));
    const auto served = FromServiceTime(time);
    // time carries whole seconds only, so before is rounded down. A call begun at 12:00:00.400
    // that is served as 12:00:00 would otherwise look earlier than before.
    EXPECT_GE(served, std::chrono::floor<std::chrono::seconds>(before));
    EXPECT_LE(served, after);
    const std::string passtime = *reply.Field("passtime");
    ASSERT_FALSE(passtime.empty());
    EXPECT_EQ(std::string::npos, passtime.find_first_not_of("0123456789"));
    const auto millis = std::chrono::milliseconds(std::stoll(passtime));
    EXPECT_GE(millis, std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()));
    EXPECT_LE(millis, std::chrono::duration_cast<std::chrono::milliseconds>(after.time_since_epoch()));
}

TEST(CertificateService, ServiceTimeTextIsFourteenDigits)
{
    using namespace std::chrono;
    // This is a leap day with 999 ms. The expected text shows that milliseconds are dropped rather
    // than rounded: 23:05:09.999 prints as 230509, not 230510.
    const auto when = sys_days{year{2024} / 2 / 29} + hours{23} + minutes{5} + seconds{9} + milliseconds{999};
    EXPECT_EQ("20240229230509", ServiceTimeText(when));
}

// Each 2001 must open its own session. The id is 32 lowercase hex characters and differs from
// earlier ids, the stored code has kCodeLength characters, and the picture starts with "BM" and is
// longer than 54 bytes, which is the 14-byte file header plus the 40-byte info header. Three calls
// leave three sessions, and an id that was never issued finds no code.
TEST(CertificateService, IdentifyingCodeOpensASessionForThePicturesCode)
{
    Sessions sessions;
    CertificateService service(sessions);
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        // The type out-parameter of HandleBody is optional; it is omitted here.
        const XmlRequest reply = ReadReply(service.HandleBody(HexBody(FixedRequest(2001))));
        EXPECT_EQ("2000", *reply.Field("code"));
        const std::string id = *reply.Field("sessionId");
        EXPECT_EQ(32u, id.size());
        EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789abcdef"));
        EXPECT_TRUE(ids.insert(id).second) << "session ids repeat";
        const auto code = sessions.CodeOf(id);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(kCodeLength, code->size());
        const Bytes picture = Base64Decode(*reply.Field("imageBase64"));
        ASSERT_GT(picture.size(), 54u);
        EXPECT_EQ('B', picture[0]);
        EXPECT_EQ('M', picture[1]);
    }
    EXPECT_EQ(3u, sessions.Count());
    EXPECT_FALSE(sessions.CodeOf("00000000000000000000000000000000").has_value());
}

// Every unusable body gets a well-formed reply with code ER01 and a non-empty message rather than
// an exception. The bodies cover a bad prefix or hex, text that is not XML, a refused document,
// another root, no type, an unknown type, and a known type without its fields. None of them may
// open a session.
TEST(CertificateService, AnswersWhatItCannotTakeWithTheErrorForm)
{
    Sessions sessions;
    CertificateService service(sessions);
    const std::pair<const char*, std::string> cases[] = {
        {"unknown type", HexBody(FixedRequest(5999))},
        {"a 5001 without its fields", HexBody(FixedRequest(5001))},
        {"no type", HexBody("<request><serialNo>1</serialNo></request>")},
        {"another root", HexBody("<reply><type>1001</type></reply>")},
        {"not hex", "AssistantMessage=zz"},
        {"no prefix", "616263"},
        {"not a document", HexBody("hello")},
        {"document type", HexBody("<!DOCTYPE request><request><type>1001</type></request>")},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        const ServiceReply reply = service.HandleBody(body);
        const XmlRequest read = ReadReply(reply);
        EXPECT_EQ("ER01", *read.Field("code"));
        ASSERT_NE(nullptr, read.Field("message"));
        EXPECT_FALSE(read.Field("message")->empty());
    }
    EXPECT_EQ(0u, sessions.Count());
}

TEST(CertificateService, PaddedTypeIsTheSameType)
{
    Sessions sessions;
    CertificateService service(sessions);
    // The parser keeps the leading space, yet the service must still take " 1001" as type 1001.
    const XmlRequest reply = ReadReply(service.HandleBody(HexBody("<request><type> 1001</type></request>")));
    EXPECT_EQ("2000", *reply.Field("code"));
}

// Reads back the 8-bit BMP the picture is stored as: palette indices,
// top row first.
struct Picture {
    int width = 0;
    int height = 0;
    // Holds width*height palette indices, row-major from the top row, with the BMP row padding
    // removed. At reads index y*width + x.
    std::vector<std::uint8_t> pixels;
    std::uint8_t At(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)]; }
};

// Reads a 32-bit little-endian value. The fourth byte is widened to uint32 before the shift by 24,
// so a byte of 0x80 or more does not shift into the sign bit of an int. Example: the bytes 36 00
// 00 00 give 54.
std::uint32_t Le32(const Bytes& data, std::size_t at)
{
    return data[at] | (data[at + 1] << 8) | (data[at + 2] << 16) | (static_cast<std::uint32_t>(data[at + 3]) << 24);
}

// Checks the header fields at fixed offsets. The size at 2 must equal the file length, the pixel
// data offset is at 10, the info header size at 14 must be 40, the width is at 18 and the height
// at 22, bits per pixel at 28 must be 8, and compression at 30 must be 0. Each row is padded up to
// a multiple of 4 bytes: width 96 stays 96, width 30 would take 32. The pixel data must end
// exactly at the end of the file.
Picture ReadBmp(const Bytes& file)
{
    Picture picture;
    EXPECT_EQ(file.size(), Le32(file, 2));
    const std::uint32_t offset = Le32(file, 10);
    EXPECT_EQ(40u, Le32(file, 14));
    picture.width = static_cast<int>(Le32(file, 18));
    picture.height = static_cast<int>(Le32(file, 22));
    EXPECT_EQ(8, file[28]);           // bits per pixel
    EXPECT_EQ(0u, Le32(file, 30));   // uncompressed
    const std::size_t rowBytes = static_cast<std::size_t>((picture.width + 3) / 4 * 4);
    EXPECT_EQ(offset + rowBytes * static_cast<std::size_t>(picture.height), file.size());
    // The file stores rows bottom first, so picture row y is read from stored row height-1-y. Only
    // width bytes of each row are copied, which drops the padding.
    for (int y = 0; y < picture.height; ++y) {
        const std::size_t row = offset + rowBytes * static_cast<std::size_t>(picture.height - 1 - y);
        picture.pixels.insert(picture.pixels.end(), file.begin() + static_cast<long>(row),
                              file.begin() + static_cast<long>(row) + picture.width);
    }
    return picture;
}

// True when every stroke of the glyph of `c`, scaled, stands in ink
// somewhere in the column band [left, right) of the picture.
bool GlyphStandsIn(const Picture& picture, char c, int left, int right)
{
    // GlyphOf is dereferenced without a check; another test makes sure every alphabet character
    // has a glyph. The window is the glyph grid scaled by kGlyphScale in both directions.
    const Glyph& glyph = *GlyphOf(c);
    const int width = kGlyphColumns * kGlyphScale;
    const int height = kGlyphRows * kGlyphScale;
    // Tries every vertical offset, and every left edge that keeps the window inside both the band
    // and the picture. A position matches when every '#' cell lands on pixels whose index is at
    // least kFirstInkIndex. Pixels under blank cells are not checked, so background noise or a
    // neighbour's ink there cannot break a match.
    for (int top = 0; top + height <= picture.height; ++top) {
        for (int x0 = left; x0 + width <= right && x0 + width <= picture.width; ++x0) {
            bool match = true;
            for (int row = 0; row < height && match; ++row) {
                for (int column = 0; column < width && match; ++column) {
                    // Integer division maps a picture pixel back to its glyph cell. With a scale
                    // of 2, for example, glyph row 3, column 1 covers window rows 6–7 and columns
                    // 2–3.
                    const bool ink = glyph[static_cast<std::size_t>(row / kGlyphScale)]
                                          [static_cast<std::size_t>(column / kGlyphScale)] == '#';
                    if (ink && picture.At(x0 + column, top + row) < kFirstInkIndex)
                        match = false;
                }
            }
            if (match)
                return true;
        }
    }
    return false;
}

// Each cell is kPictureWidth / kCodeLength pixels wide, widened by 4 on the left (clamped at 0)
// and 4 on the right. With width 96 and 4 characters a cell is 24 pixels, so character 2 is
// searched in columns 44 to 76 and character 0 in columns 0 to 32. Every code is rendered with
// three seeds.
TEST(CodePicture, ShowsEachCharacterOfTheCodeInItsCell)
{
    const std::string codes[] = {"AB2C", "ZZ99", "7QWM", "HJKL"};
    for (const std::string& code : codes) {
        for (std::uint32_t seed : {1u, 77u, 4096u}) {
            SCOPED_TRACE(code + " seed " + std::to_string(seed));
            const Picture picture = ReadBmp(RenderCodePicture(code, seed));
            ASSERT_EQ(kPictureWidth, picture.width);
            ASSERT_EQ(kPictureHeight, picture.height);
            const int cell = kPictureWidth / static_cast<int>(kCodeLength);
            for (std::size_t i = 0; i < code.size(); ++i) {
                const int left = std::max(0, static_cast<int>(i) * cell - 4);
                EXPECT_TRUE(GlyphStandsIn(picture, code[i], left, left + cell + 8)) << "character " << i;
            }
            // Nothing but the characters is drawn in ink.
            std::size_t inkPixels = 0;
            for (const std::uint8_t index : picture.pixels)
                inkPixels += index >= kFirstInkIndex;
            std::size_t glyphPixels = 0;
            for (const char c : code) {
                for (const std::string_view row : *GlyphOf(c))
                    glyphPixels += static_cast<std::size_t>(std::count(row.begin(), row.end(), '#'));
            }
            // The ink pixels must exactly equal the glyphs' '#' cells times kGlyphScale squared.
            // Overlapping glyphs would give fewer, and stray ink or a clipped and redrawn glyph
            // would give a different count.
            EXPECT_EQ(glyphPixels * kGlyphScale * kGlyphScale, inkPixels);
        }
    }
}

// Runs 200 fresh codes. Each must have kCodeLength characters, all taken from kCodeAlphabet, and
// every alphabet character must have a glyph. Rendering throws std::invalid_argument for a code of
// the right length that holds a character outside the alphabet, and for a code that is too short.
TEST(CodePicture, CodesUseTheUnambiguousAlphabetOnly)
{
    for (int i = 0; i < 200; ++i) {
        const std::string code = NewIdentifyingCode();
        ASSERT_EQ(kCodeLength, code.size());
        EXPECT_EQ(std::string::npos, code.find_first_not_of(kCodeAlphabet)) << code;
    }
    for (const char c : kCodeAlphabet)
        EXPECT_NE(nullptr, GlyphOf(c)) << c;
    EXPECT_THROW(RenderCodePicture("AB0C", 1), std::invalid_argument);
    EXPECT_THROW(RenderCodePicture("ABC", 1), std::invalid_argument);
}

TEST(CodePicture, AnImageReaderTakesIt)
{
    // VARDEN_IDENTIFY_CLI is fixed when the build is configured; if it is empty the test fails
    // with the setup hint instead of being skipped.
    const std::string identify = VARDEN_IDENTIFY_CLI;
    ASSERT_FALSE(identify.empty())
        << "no ImageMagick identify at configure time: install imagemagick (scripts/setup) and configure again";
    varden::testing::TempDir dir;
    varden::testing::WriteBytes(dir / "code.bmp", RenderCodePicture("K7MX", 9));
    // The format "%m %w %h" makes identify print the format name, the width and the height, which
    // must be BMP3 at 96 by 32.
    const auto result = varden::testing::RunProcess(identify, {"-format", "%m %w %h", (dir / "code.bmp").string()});
    EXPECT_EQ(0, result.exitCode) << result.err;
    // ImageMagick names the BITMAPINFOHEADER form BMP3.
    EXPECT_EQ("BMP3 96 32", result.out);
}

} // namespace
