// The template on disk: scrambling, the signed span, both signature forms, the
// signer pin and the size limit, against templates signed by the bank's
// publishing kit (fixtures made at build time, see trust/make_fixtures.py).
#include "engine/TemplateTrust.h"
#include "engine/XMLDom.h"
#include "engine/XMLParsing.h"

#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "TrustFixtures.h"
#include "VardenProfile.h"
#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The two CryptoAPI codes below are what a change to signed bytes gives, and which one appears
// depends on the fixture's signature form, as kForms records.
constexpr HRESULT kHashMismatch = static_cast<HRESULT>(0x80091007);  // CRYPT_E_HASH_VALUE
constexpr HRESULT kBadSignature = static_cast<HRESULT>(0x80090006);  // NTE_BAD_SIGNATURE
constexpr HRESULT kTagsMissing = static_cast<HRESULT>(0x80004005);
// kBadDocument is what CheckSignedComponents and the full read return when an element the parser
// could take for Components lies outside the signed one.
constexpr HRESULT kBadDocument = static_cast<HRESULT>(0xA0002A00);

// Reads in binary mode so CR and LF bytes reach the tests unchanged; a missing file gives an empty
// string and a recorded failure.
std::string ReadWholeFile(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    EXPECT_TRUE(in.good()) << "missing fixture";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

std::string Fixture(const wchar_t* name)
{
    return ReadWholeFile(std::wstring(TRUST_FIXTURE_DIR) + L"\\" + name);
}

// XOR with one byte is its own inverse, so the same call scrambles a plain text and unscrambles a
// stored one: with key byte k, (b ^ k) ^ k = b. Another key lets a test store text scrambled with
// the wrong byte.
std::string Scramble(std::string text, BYTE key = static_cast<BYTE>(VARDEN_TEMPLATE_KEY_BYTE))
{
    for (char& ch : text) {
        ch = static_cast<char>(static_cast<BYTE>(ch) ^ key);
    }
    return text;
}

// The plain text of a signed fixture.
std::string Plain(const wchar_t* name)
{
    return Scramble(Fixture(name));
}

// Passes the raw bytes with their exact length, so zero bytes inside the text are checked like any
// other byte.
HRESULT Verify(const std::string& text)
{
    return VerifyXmlSignature(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
}

// Writes the file as stored and reads it back as the program does.
HRESULT ReadStored(const std::string& stored, XMLProfileInfo* pProfile)
{
    // A fresh directory per call keeps one stored text from reaching the next read; the read
    // unscrambles, verifies, checks the Components elements and parses, the order RunMutants
    // predicts results by.
    TempDir dir;
    dir.WriteBytes(L"XMLTemplate.xml", stored);
    return ReadXmlTemplateFile(dir.File(L"XMLTemplate.xml").c_str(), pProfile);
}

// Replaces only the first occurrence; a missing pattern records a failure naming it and leaves the
// text unchanged.
std::string Replace(std::string text, const std::string& from, const std::string& to)
{
    const size_t pos = text.find(from);
    EXPECT_NE(std::string::npos, pos) << from;
    if (pos != std::string::npos) {
        text.replace(pos, from.size(), to);
    }
    return text;
}

// Cuts the located span out of the text, its opening and closing tags included; an empty result
// means the locator found none.
std::string SignedSpan(const std::string& text)
{
    DWORD dwStart = 0, dwLength = 0;
    if (!GetXMLSourceData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), &dwStart,
                          &dwLength)) {
        return std::string();
    }
    return text.substr(dwStart, dwLength);
}

// Unlike the span, the signature text is the element's content alone, without its tags, as the "s"
// of the plain TemplateSpan case shows.
std::string SignatureText(const std::string& text)
{
    DWORD dwStart = 0, dwLength = 0;
    if (!GetXMLSignatureData(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), &dwStart,
                             &dwLength)) {
        return std::string();
    }
    return text.substr(dwStart, dwLength);
}

// Converts a PEM file by the usual two calls: the first, with a NULL buffer, sets cbDer to the
// size needed and the second fills it. A file that CertCreateCertificateContext refuses yields an
// empty owner, which callers assert against.
UniqueCertContext LoadPem(const std::wstring& path)
{
    const std::string pem = ReadWholeFile(path);
    DWORD cbDer = 0;
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, NULL, &cbDer, NULL,
                         NULL);
    std::vector<BYTE> der(cbDer);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &cbDer,
                         NULL, NULL);
    return UniqueCertContext(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), cbDer));
}

std::wstring FixturePath(const wchar_t* name) { return std::wstring(TRUST_FIXTURE_DIR) + L"\\" + name; }
std::wstring PkiPath(const wchar_t* name) { return std::wstring(TRUST_PKI_DIR) + L"\\" + name; }

// The buffer holds 256 characters and starts zeroed, so a longer name is cut and a failed call
// gives an empty string.
std::wstring SubjectName(PCCERT_CONTEXT pCertificate)
{
    wchar_t wszName[256] = {};
    CertGetNameStringW(pCertificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, NULL, wszName, 256);
    return wszName;
}

// ---- Locating the span and the signature ------------------------------------

struct SpanCase {
    const char* label;
    std::string text;
    // Span and signature are judged separately, since a text may have a span but no signature, as
    // in the two-element and nested cases.
    bool sourceFound;
    std::string source;
    bool signatureFound;
    std::string signature;
};

TEST(TemplateSpan, LastElementsRawBytesAnyCase)
{
    using namespace std::string_literals;
    // The cases fix the locator's rules: tag names match in any letter case; with several elements
    // the last opening tag counts, so a nested pair gives the span from the inner opening tag to
    // the last closing tag; bytes, zero bytes and line ends are taken raw; a closing tag before
    // its opening tag, a missing tag or an opening tag with attributes means not found.
    const SpanCase kCases[] = {
        {"plain", "<a><Components>x</Components><Signature>s</Signature></a>", true, "<Components>x</Components>",
         true, "s"},
        {"letter case", "<components>x</COMPONENTS><sIgNaTuRe>AB</SIGNATURE>", true, "<components>x</COMPONENTS>",
         true, "AB"},
        {"two elements", "<Components>1</Components><Components>2</Components>", true, "<Components>2</Components>",
         false, ""},
        {"nested", "<Components><Components>in</Components></Components>", true,
         "<Components>in</Components></Components>", false, ""},
        {"line ends kept", "<Components>\r\n<x/>\n</Components>", true, "<Components>\r\n<x/>\n</Components>", false,
         ""},
        {"zero bytes", "\0<Components>\0</Components><Signature>\0</Signature>"s, true, "<Components>\0</Components>"s,
         true, "\0"s},
        {"closing before opening", "</Components><Components></Signature><Signature>", false, "", false, ""},
        {"no closing tag", "<Components>x<Signature>s", false, "", false, ""},
        {"no opening tag", "x</Components>s</Signature>", false, "", false, ""},
        {"empty", "", false, "", false, ""},
        {"empty elements", "<Components></Components><Signature></Signature>", true, "<Components></Components>",
         true, ""},
        {"attributes are not the tag", "<Components a=\"1\">x</Components><Signature a=\"1\">s</Signature>", false,
         "", false, ""},
    };
    for (const SpanCase& c : kCases) {
        SCOPED_TRACE(c.label);
        const BYTE* pb = reinterpret_cast<const BYTE*>(c.text.data());
        const DWORD cb = static_cast<DWORD>(c.text.size());
        // Both outputs start at 0xFFFF so a call that reports success without writing them shows
        // up as a wrong substring; the same variables serve the signature lookup.
        DWORD dwStart = 0xFFFF, dwLength = 0xFFFF;
        ASSERT_EQ(c.sourceFound, GetXMLSourceData(pb, cb, &dwStart, &dwLength));
        if (c.sourceFound) {
            EXPECT_EQ(c.source, c.text.substr(dwStart, dwLength));
        }
        ASSERT_EQ(c.signatureFound, GetXMLSignatureData(pb, cb, &dwStart, &dwLength));
        if (c.signatureFound) {
            EXPECT_EQ(c.signature, c.text.substr(dwStart, dwLength));
        }
    }
}

// ---- Signatures made by the publishing kit ----------------------------------

TEST(VerifyXmlSignature, AcceptsBothSignatureFormsAndParses)
{
    // attr.xml and noattr.xml hold the same profile under the two signature forms; each must
    // verify as plain text and read from its scrambled stored form with the same content.
    for (const wchar_t* name : {L"attr.xml", L"noattr.xml"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(S_OK, Verify(Plain(name)));
        XMLProfileInfo profile;
        ASSERT_EQ(S_OK, ReadStored(Fixture(name), &profile));
        EXPECT_STREQ(L"2.0.0.0", profile.ClientMinVersion);
        ASSERT_EQ(2u, profile.Components.size());
        EXPECT_STREQ(L"02", profile.Components[1].id);
        // Frees what the read allocated; the profile is declared inside the loop so each form
        // starts empty.
        DestroyXMLProfileInfo(&profile);
    }
}

struct FormCase {
    const wchar_t* fixture;
    HRESULT tampered;  // what a change inside the span gives
};
// A change inside the span fails differently per form: hash mismatch for attr.xml, bad signature
// for noattr.xml; the tamper tests below reuse this table.
const FormCase kForms[] = {{L"attr.xml", kHashMismatch}, {L"noattr.xml", kBadSignature}};

TEST(VerifyXmlSignature, OneChangedByteInsideTheSpanIsRefused)
{
    for (const FormCase& form : kForms) {
        const std::string text = Plain(form.fixture);
        const std::string span = SignedSpan(text);
        // start is where the span sits in the text, so the offsets below count from the span's
        // first byte.
        const size_t start = text.find(span);
        ASSERT_FALSE(span.empty());
        // Inside the first tag's neighbourhood, in the middle, near the end.
        for (size_t offset : {size_t(13), span.size() / 2, span.size() - 16}) {
            SCOPED_TRACE(testing::Message() << form.fixture << " offset " << offset);
            std::string changed = text;
            // XOR with 0x01 flips the lowest bit, so the byte always differs. "<Components>" is 12
            // bytes, so offset 13 is the second byte of the content, and span.size() - 16 falls
            // three bytes before the 13-byte closing tag.
            changed[start + offset] = static_cast<char>(changed[start + offset] ^ 0x01);
            EXPECT_EQ(form.tampered, Verify(changed));
        }
        SCOPED_TRACE(form.fixture);
        // A valid value change inside the span, not only a damaged byte, must fail with the same
        // code.
        EXPECT_EQ(form.tampered, Verify(Replace(text, "<Method>3</Method>", "<Method>4</Method>")));
    }
}

TEST(VerifyXmlSignature, ConvertedLineEndsAreRefused)
{
    for (const FormCase& form : kForms) {
        SCOPED_TRACE(form.fixture);
        const std::string text = Plain(form.fixture);
        // The fixture must hold no CR, so the loop below adds exactly one CR before each LF and
        // every line end inside the span changes.
        ASSERT_EQ(std::string::npos, text.find('\r'));
        std::string crlf;
        for (char ch : text) {
            if (ch == '\n') {
                crlf += '\r';
            }
            crlf += ch;
        }
        EXPECT_EQ(form.tampered, Verify(crlf));
        XMLProfileInfo profile;
        // The scrambled CRLF text read from disk fails with the same code as the direct check, and
        // no component comes through.
        EXPECT_EQ(form.tampered, ReadStored(Scramble(crlf), &profile));
        EXPECT_TRUE(profile.Components.empty()) << "nothing of a refused template is parsed";
    }
}

TEST(VerifyXmlSignature, ChangesOutsideTheSpanStillVerify)
{
    struct Edit {
        const char* from;
        const char* to;
    };
    // Each edit lies outside the signed span: the declaration's encoding, the name attribute,
    // ClientMinVersion, and blank lines before the Signature element; each applies to a fresh copy
    // of the fixture.
    const Edit kEdits[] = {
        {"encoding=\"UTF-8\"", "encoding=\"utf-8\""},
        {"name=\"VardenBank\"", "name=\"VardenBonk\""},
        {"<ClientMinVersion>2.0.0.0<", "<ClientMinVersion>2.1.0.9<"},
        {"  <Signature>", "\n\n  <Signature>"},
    };
    for (const FormCase& form : kForms) {
        for (const Edit& edit : kEdits) {
            SCOPED_TRACE(testing::Message() << form.fixture << ": " << edit.to);
            const std::string changed = Replace(Plain(form.fixture), edit.from, edit.to);
            XMLProfileInfo profile;
            // A changed value outside the span still reads with S_OK and is taken into the profile
            // as written, which the two checks below show.
            ASSERT_EQ(S_OK, ReadStored(Scramble(changed), &profile));
            EXPECT_EQ(2u, profile.Components.size());
            if (std::string(edit.to).find("2.1.0.9") != std::string::npos) {
                EXPECT_STREQ(L"2.1.0.9", profile.ClientMinVersion);
            }
            if (std::string(edit.to).find("Bonk") != std::string::npos) {
                EXPECT_STREQ(L"VardenBonk", profile.name);
            }
        }
    }
}

TEST(VerifyXmlSignature, TwoComponentsElementsAreVerifiedOverTheLast)
{
    // two.xml holds an earlier Components element with id 99 and a later one with id 01; the span
    // checks below show the signature covers only the later one.
    const std::string text = Plain(L"two.xml");
    EXPECT_EQ(S_OK, Verify(text));
    EXPECT_NE(std::string::npos, SignedSpan(text).find("id=\"01\""));
    EXPECT_EQ(std::string::npos, SignedSpan(text).find("id=\"99\""));
    // The earlier element is outside the span, the later one inside.
    EXPECT_EQ(S_OK, Verify(Replace(text, "Earlier list", "Earlier lisT")));
    // "Password control" lies inside the later element, so this edit changes signed bytes and
    // fails.
    EXPECT_EQ(kHashMismatch, Verify(Replace(text, "Password control", "Password contro1")));
}

// ---- Only the signed Components element reaches the parser ------------------

// The parser reads the first child of the root whose name holds "Components";
// the signature covers the last "<Components>" element. A template with any
// other such element is refused after it verifies, before it is parsed.
TEST(CheckSignedComponents, ExactlyOneComponentsTagWhereTheSpanStarts)
{
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string text;
        HRESULT want;
    };
    // kSigned is the element every case keeps, so any refusal comes from what surrounds it.
    const std::string kSigned = "<Components><Component id=\"1\"/></Components>";
    // Element start tags and empty-element tags whose name holds "Components" in any letter case
    // or with a prefix count, before, after or inside the signed element, and also in a comment,
    // in CDATA or after a zero byte; singular names, attribute values, end tags and processing
    // instructions do not.
    const Case kCases[] = {
        {"the signed element alone", "<C>" + kSigned + "<Signature/></C>", S_OK},
        {"singular names do not count", "<C><Component/><MyComponent a=\"components\"/>" + kSigned + "</C>", S_OK},
        {"end tags and processing instructions do not count", "<C></OldComponents><?Components?>" + kSigned + "</C>",
         S_OK},
        {"another Components before", "<C><Components>x</Components>" + kSigned + "</C>", kBadDocument},
        {"lower case before", "<C><components>x</components>" + kSigned + "</C>", kBadDocument},
        {"with attributes before", "<C><Components id=\"0\">x</Components>" + kSigned + "</C>", kBadDocument},
        {"name holding it before", "<C><OldComponents>x</OldComponents>" + kSigned + "</C>", kBadDocument},
        {"prefixed before", "<C><x:Components xmlns:x=\"urn:x\">x</x:Components>" + kSigned + "</C>",
         kBadDocument},
        {"empty element before", "<C><ComponentsList/>" + kSigned + "</C>", kBadDocument},
        {"after the signed one", "<C>" + kSigned + "<ComponentsOld>x</ComponentsOld></C>", kBadDocument},
        {"nested inside the signed one", "<C><Components><SubComponents/></Components></C>", kBadDocument},
        {"inside a comment", "<C><!-- <Components> -->" + kSigned + "</C>", kBadDocument},
        {"inside CDATA", "<C><![CDATA[<Components>]]>" + kSigned + "</C>", kBadDocument},
        {"after a zero byte", "<C><Components>x</Components></C>\0"s + kSigned, kBadDocument},
        {"name cut by the end of the text", kSigned + "<OldComponents", kBadDocument},
        // The parser refuses the whole text (0x80070459) before it looks for names.
        {"a name that is not UTF-8", "<C><Components\xC3\x28>x</Components\xC3\x28>" + kSigned + "</C>", S_OK},
        {"no signed span", "<C><Components>x</C>", kBadDocument},
        {"empty text", "", kBadDocument},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        // TraceCapture records the trace steps the call writes, read below for the refusal step.
        TraceCapture trace;
        EXPECT_EQ(c.want, CheckSignedComponents(reinterpret_cast<const BYTE*>(c.text.data()),
                                                static_cast<DWORD>(c.text.size())));
        // Only texts with a closing tag have a span, so only their refusals must come from the
        // named step; "no signed span" and "empty text" may fail before it.
        const bool bSpanFound = c.text.find("</Components>") != std::string::npos;
        if (c.want != S_OK && bSpanFound) {
            TraceRecord record;
            EXPECT_TRUE(trace.FindStep(L"CheckSignedComponents - Check signed components", &record));
            EXPECT_EQ(kBadDocument, record.code);
        }
    }
    EXPECT_EQ(E_INVALIDARG, CheckSignedComponents(NULL, 10));
}

// Whatever element name the parser's lookup would take for "Components" is
// counted, letter case and characters outside ASCII included.
TEST(CheckSignedComponents, CountsEveryNameTheParsersLookupTakes)
{
    const wchar_t* const kNames[] = {
        L"Components", L"COMPONENTS", L"cOmPoNeNtS", L"x:Components", L"OldComponents",
        L"Komponenten", L"Component", L"Components\x00e9", L"\x00e9" L"Components",
        L"Component\x017f",        // LATIN SMALL LETTER LONG S
        L"COMPONENT\x017f",
        L"\xff23omponents",         // FULLWIDTH LATIN CAPITAL LETTER C
        L"Comp\x03bfnents",         // GREEK SMALL LETTER OMICRON
        L"\x0421omponents",         // CYRILLIC CAPITAL LETTER ES
    };
    for (const wchar_t* name : kNames) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(name)));
        std::string utf8;
        // The name goes to UTF-8 so the element is built from the same bytes a stored template
        // would carry.
        ASSERT_EQ(S_OK, UTF16ToUTF8(name, wcslen(name), utf8));
        // A prefixed name gets a namespace declaration so the document stays well-formed and
        // loads.
        const std::string prefix = utf8.find(':') != std::string::npos ? " xmlns:x=\"urn:x\"" : "";
        const std::string element = "<" + utf8 + prefix + ">x</" + utf8 + ">";
        ComPtr<IXMLDOMDocument> document;
        const std::string alone = "<C>" + element + "</C>";
        ASSERT_EQ(S_OK, LoadXMLDom(reinterpret_cast<const BYTE*>(alone.data()), static_cast<DWORD>(alone.size()),
                                   document.put()));
        ComPtr<IXMLDOMNode> root, found;
        ASSERT_EQ(S_OK, GetXMLRootNode(document.get(), root.put()));
        // FindChildNode with "Components" is the parser's own lookup; whether it takes the element
        // on its own decides what the check must refuse.
        const bool bParserTakesIt = SUCCEEDED(FindChildNode(root.get(), L"Components", found.put()));

        const std::string text = "<C>" + element + "<Components>y</Components></C>";
        const HRESULT hr = CheckSignedComponents(reinterpret_cast<const BYTE*>(text.data()),
                                                 static_cast<DWORD>(text.size()));
        // Any name the lookup takes, or whose bytes contain "Components", must be refused; other
        // names outside ASCII are not held to a result either way.
        if (bParserTakesIt || utf8.find("Components") != std::string::npos) {
            EXPECT_EQ(kBadDocument, hr);
        }
        // These two names are neither taken by the lookup nor refused, so the check does not
        // refuse every element name.
        if (wcscmp(name, L"Komponenten") == 0 || wcscmp(name, L"Component") == 0) {
            EXPECT_FALSE(bParserTakesIt);
            EXPECT_EQ(S_OK, hr);
        }
    }
}

// A template signed by the bank with an unsigned list placed before the
// signed one: the signature still verifies, and the parser on its own would
// read the unsigned list. The read path refuses it.
TEST(ReadXmlTemplateFile, UnsignedComponentsBeforeTheSignedAreRefused)
{
    // kUnsigned is a complete component with id 66, which no fixture signs.
    const std::string kUnsigned = "<Component id=\"66\"><tag><sc>s</sc><tc>t</tc><en>unsigned</en></tag></Component>";
    struct Case {
        const char* label;
        std::string insert;
    };
    const Case kCases[] = {
        {"Components", "<Components>" + kUnsigned + "</Components>\n"},
        {"OldComponents", "<OldComponents>" + kUnsigned + "</OldComponents>\n"},
        {"x:Components", "<x:Components xmlns:x=\"urn:varden\">" + kUnsigned + "</x:Components>\n"},
        {"components", "<components>" + kUnsigned + "</components>\n"},
    };
    for (const FormCase& form : kForms) {
        const std::string original = Plain(form.fixture);
        for (const Case& c : kCases) {
            SCOPED_TRACE(testing::Message() << form.fixture << ": " << c.label);
            // The fixture indents its signed element by two spaces; inserting before that text
            // puts the unsigned list just ahead of it and outside the span.
            const std::string changed = Replace(original, "  <Components>", c.insert + "  <Components>");
            ASSERT_EQ(S_OK, Verify(changed)) << "the unsigned list lies outside the span";
            XMLProfileInfo parsed;
            // The parser alone takes the first matching child, so it returns the unsigned
            // component 66 as the only one.
            ASSERT_EQ(S_OK, ParseXMLProfileInformation(reinterpret_cast<const BYTE*>(changed.data()),
                                                       static_cast<DWORD>(changed.size()), &parsed));
            ASSERT_EQ(1u, parsed.Components.size());
            EXPECT_STREQ(L"66", parsed.Components[0].id) << "the parser alone takes the unsigned list";

            TraceCapture trace;
            XMLProfileInfo profile;
            // The read from disk refuses it at the Components check, with the step in the trace
            // and no component parsed.
            EXPECT_EQ(kBadDocument, ReadStored(Scramble(changed), &profile));
            EXPECT_TRUE(profile.Components.empty()) << "nothing of a refused template is parsed";
            EXPECT_TRUE(trace.FindStep(L"Check signed components"));
        }
        SCOPED_TRACE(form.fixture);
        XMLProfileInfo profile;
        // The unchanged fixture still reads, with its own first component 01, so the refusals
        // above come from the insertion.
        ASSERT_EQ(S_OK, ReadStored(Scramble(original), &profile));
        ASSERT_EQ(2u, profile.Components.size());
        EXPECT_STREQ(L"01", profile.Components[0].id);
    }

    // The same through the program's own path, with the bank's two-list fixture.
    TempProgramDir dir;
    // ReadXmlTemplate reads xml\XMLTemplate.xml under the program directory, so the folder is made
    // first; two.xml already carries two lists and must fail the same check.
    ASSERT_TRUE(CreateDirectoryW(dir.File(L"xml").c_str(), NULL));
    dir.WriteBytes(L"xml\\XMLTemplate.xml", Fixture(L"two.xml"));
    XMLProfileInfo profile;
    EXPECT_EQ(kBadDocument, ReadXmlTemplate(&profile));
    EXPECT_TRUE(profile.Components.empty());
}

TEST(VerifyXmlSignature, MissingTagsFailWithUnspecifiedError)
{
    const std::string text = Plain(L"attr.xml");
    struct Edit {
        const char* label;
        std::string changed;
    };
    // Each edit renames one of the four tags so it no longer matches; the fifth hides both tags
    // and appends a closing tag before an opening one, which counts as missing too.
    const Edit kEdits[] = {
        {"no <Components>", Replace(text, "<Components>", "<Component_>")},
        {"no </Components>", Replace(text, "</Components>", "</Component_>")},
        {"no <Signature>", Replace(text, "<Signature>", "<Signatur_>")},
        {"no </Signature>", Replace(text, "</Signature>", "</Signatur_>")},
        {"signature closed before it opens", Replace(Replace(text, "<Signature>", "<X>"), "</Signature>", "</X>") +
                                                  "</Signature><Signature>"},
        {"empty text", std::string()},
    };
    for (const Edit& edit : kEdits) {
        SCOPED_TRACE(edit.label);
        EXPECT_EQ(kTagsMissing, Verify(edit.changed));
    }
    // NULL with a non-zero size gives E_INVALIDARG, not the missing-tags code.
    EXPECT_EQ(E_INVALIDARG, VerifyXmlSignature(NULL, 10));
}

TEST(VerifyXmlSignature, UnusableSignatureTextsAreRefused)
{
    const std::string text = Plain(L"attr.xml");
    const std::string signature = SignatureText(text);
    struct Case {
        const char* label;
        std::string signature;
        HRESULT want;  // 0: any failure
    };
    // Each case replaces the signature content between its tags: empty content is an argument
    // error, bytes that are not UTF-8 fail with the code shown, and valid base64 that is no signed
    // message, or a message cut in half, may fail in any way.
    const Case kCases[] = {
        {"empty", "", E_INVALIDARG},
        {"not UTF-8", "\xff\xfe\xfd", static_cast<HRESULT>(0x80070459)},
        {"not a message", "AAAAAAAA", 0},
        {"cut short", signature.substr(0, signature.size() / 2), 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        const HRESULT hr = Verify(Replace(text, signature, c.signature));
        if (c.want != 0) {
            EXPECT_EQ(c.want, hr);
        } else {
            EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
        }
    }
}

// ---- The signer pin ----------------------------------------------------------

TEST(VerifyXmlSignature, OnlyTemplateSignersUnderTheAnchorsAreAccepted)
{
    struct Case {
        const wchar_t* fixture;
        HRESULT want;
    };
    constexpr HRESULT kWrongUsage = static_cast<HRESULT>(0x800B0110);  // CERT_E_WRONG_USAGE
    // Every fixture is signed by a different certificate; the table ties each to the one code that
    // names its fault.
    const Case kCases[] = {
        {L"attr.xml", S_OK},
        {L"rogue.xml", VARDEN_E_CHAIN_PARTIAL},                // a root of its own
        {L"expired.xml", VARDEN_E_CHAIN_NOT_TIME_VALID},       // the template CA's, long expired
        {L"forged.xml", VARDEN_E_CHAIN_NOT_SIGNATURE_VALID},   // names the template CA, signed by another key
        // Certificates the machine trusts, but made for other work.
        {L"server.xml", kWrongUsage},                          // the TLS server's certificate
        {L"code.xml", kWrongUsage},                            // the code signer's certificate
        {L"nousage.xml", kWrongUsage},                         // the template CA's, without the usage
        {L"root-usage.xml", VARDEN_E_CHAIN_PARTIAL},           // the usage, under the test root
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fixture);
        const std::string text = Plain(c.fixture);
        // The plain check and the full read of the stored file give the same code, and components
        // appear only when the signer is accepted.
        EXPECT_EQ(c.want, Verify(text));
        XMLProfileInfo profile;
        EXPECT_EQ(c.want, ReadStored(Fixture(c.fixture), &profile));
        EXPECT_EQ(c.want == S_OK, !profile.Components.empty());
        DestroyXMLProfileInfo(&profile);
    }
}

TEST(VerifyCertificateChainToAnchors, EachCheckCatchesItsOwnFault)
{
    struct Case {
        const wchar_t* certificate;
        const wchar_t* anchors;
        DWORD checks;
        HRESULT want;
    };
    const std::wstring signer = PkiPath(L"template-signer.pem");
    const std::wstring root = PkiPath(L"template-ca.pem");
    const std::wstring rogueRoot = PkiPath(L"rogue-root.pem");
    const std::wstring rogue = PkiPath(L"rogue-signer.pem");
    const std::wstring expired = PkiPath(L"expired-signer.pem");
    const std::wstring forged = FixturePath(L"forged.pem");
    // Clearing one check bit turns the fault it covers into S_OK while CHAIN_CHECK_ALL still
    // reports it, so each bit is shown to catch its own fault.
    const Case kCases[] = {
        {signer.c_str(), root.c_str(), CHAIN_CHECK_ALL, S_OK},
        {root.c_str(), root.c_str(), CHAIN_CHECK_ALL, S_OK},
        {rogue.c_str(), root.c_str(), CHAIN_CHECK_ALL, VARDEN_E_CHAIN_PARTIAL},
        {rogue.c_str(), rogueRoot.c_str(), CHAIN_CHECK_ALL, S_OK},
        // The test root is in the machine's Root store, but only anchors count.
        {signer.c_str(), rogueRoot.c_str(), CHAIN_CHECK_ALL, VARDEN_E_CHAIN_PARTIAL},
        {signer.c_str(), rogueRoot.c_str(), CHAIN_CHECK_ALL & ~CHAIN_CHECK_COMPLETE, S_OK},
        {expired.c_str(), root.c_str(), CHAIN_CHECK_ALL, VARDEN_E_CHAIN_NOT_TIME_VALID},
        {expired.c_str(), root.c_str(), CHAIN_CHECK_ALL & ~CHAIN_CHECK_TIME, S_OK},
        {forged.c_str(), root.c_str(), CHAIN_CHECK_ALL, VARDEN_E_CHAIN_NOT_SIGNATURE_VALID},
        {forged.c_str(), root.c_str(), CHAIN_CHECK_ALL & ~CHAIN_CHECK_SIGNATURE, S_OK},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.certificate << " under " << c.anchors << " checks " << c.checks);
        UniqueCertContext certificate = LoadPem(c.certificate);
        UniqueCertContext anchor = LoadPem(c.anchors);
        ASSERT_TRUE(certificate && anchor);
        // An in-memory store holding a single anchor, so the chain may end only at that
        // certificate.
        UniqueCertStore anchors(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, NULL));
        ASSERT_TRUE(CertAddCertificateContextToStore(anchors.get(), anchor.get(), CERT_STORE_ADD_NEW, NULL));
        EXPECT_EQ(c.want, VerifyCertificateChainToAnchors(certificate.get(), anchors.get(), c.checks));
    }
    EXPECT_EQ(E_INVALIDARG, VerifyCertificateChainToAnchors(NULL, NULL, CHAIN_CHECK_ALL));
}

TEST(LoadTemplateTrustAnchors, HoldsTheProfilesAnchorsOnly)
{
    UniqueCertStore anchors;
    // The anchors come from the profile; the loop checks each against template-ca.pem and that
    // exactly one is present.
    ASSERT_EQ(S_OK, LoadTemplateTrustAnchors(anchors.put()));
    UniqueCertContext root = LoadPem(PkiPath(L"template-ca.pem"));
    std::vector<std::wstring> subjects;
    PCCERT_CONTEXT pCertificate = NULL;
    // Passing the previous context lets CertEnumCertificatesInStore free it, and the loop ends
    // when the call returns NULL.
    while ((pCertificate = CertEnumCertificatesInStore(anchors.get(), pCertificate)) != NULL) {
        subjects.push_back(SubjectName(pCertificate));
        EXPECT_TRUE(CertCompareCertificate(X509_ASN_ENCODING, pCertificate->pCertInfo, root.get()->pCertInfo));
    }
    EXPECT_EQ(std::vector<std::wstring>{L"Varden Template CA"}, subjects);
}

// ---- VerifySignature: both forms ---------------------------------------------

// Flips one byte of the content that an attached message carries.
std::string TamperEmbeddedContent(std::string message, const std::string& content)
{
    // The attached message carries the content verbatim, so a byte search finds it; flipping bit
    // 0x20 of its middle byte always changes that byte.
    const size_t pos = message.find(content);
    EXPECT_NE(std::string::npos, pos);
    message[pos + content.size() / 2] = static_cast<char>(message[pos + content.size() / 2] ^ 0x20);
    return message;
}

TEST(VerifySignature, AttachedFormChecksTheCarriedContent)
{
    const std::string content = Fixture(L"content.bin");
    const BYTE* pbContent = reinterpret_cast<const BYTE*>(content.data());
    const DWORD cbContent = static_cast<DWORD>(content.size());
    // One byte shorter than the signed content, so it never matches the message's hash.
    const std::string otherContent = content.substr(1);
    for (const FormCase& form : {FormCase{L"attached-attr.der", kHashMismatch},
                                 FormCase{L"attached-noattr.der", kBadSignature}}) {
        SCOPED_TRACE(form.fixture);
        const std::string message = Fixture(form.fixture);
        const BYTE* pbMessage = reinterpret_cast<const BYTE*>(message.data());
        const DWORD cbMessage = static_cast<DWORD>(message.size());

        UniqueCertContext signer;
        // With the matching content the signer certificate comes back through the owner.
        ASSERT_EQ(S_OK, VerifySignature(pbMessage, cbMessage, TRUE, pbContent, cbContent, signer.put()));
        EXPECT_EQ(L"Varden Template Signer", SubjectName(signer.get()));
        // With no content passed and no signer asked for, the attached message is checked against
        // the content it carries.
        EXPECT_EQ(S_OK, VerifySignature(pbMessage, cbMessage, TRUE, NULL, 0, NULL));
        // Given other content, the attached message fails with a hash mismatch in both forms,
        // unlike a change to the carried content below.
        EXPECT_EQ(kHashMismatch, VerifySignature(pbMessage, cbMessage, TRUE,
                                                 reinterpret_cast<const BYTE*>(otherContent.data()),
                                                 static_cast<DWORD>(otherContent.size()), NULL));

        const std::string tampered = TamperEmbeddedContent(message, content);
        EXPECT_EQ(form.tampered, VerifySignature(reinterpret_cast<const BYTE*>(tampered.data()),
                                                 static_cast<DWORD>(tampered.size()), TRUE, NULL, 0, NULL));
    }
}

TEST(VerifySignature, DetachedFormReturnsTheSignerAndBase64WrapperAgrees)
{
    const std::string text = Plain(L"attr.xml");
    const std::string span = SignedSpan(text);
    const std::string signature = SignatureText(text);
    // The signature text is base64, so widening each char keeps the same characters.
    std::wstring wideSignature(signature.begin(), signature.end());

    UniqueCertContext signer;
    // FALSE selects the detached form: the span passed in is the content checked.
    ASSERT_EQ(S_OK, VerifySignatureBase64(wideSignature.c_str(), FALSE, reinterpret_cast<const BYTE*>(span.data()),
                                          static_cast<DWORD>(span.size()), signer.put()));
    EXPECT_EQ(L"Varden Template Signer", SubjectName(signer.get()));

    // The detached message given as attached carries no content.
    std::vector<BYTE> der;
    DWORD cbDer = 0;
    // A length of 0 tells the call the text ends at its terminating zero; the first call gives the
    // size, the second the bytes.
    CryptStringToBinaryA(signature.c_str(), 0, CRYPT_STRING_BASE64, NULL, &cbDer, NULL, NULL);
    der.resize(cbDer);
    CryptStringToBinaryA(signature.c_str(), 0, CRYPT_STRING_BASE64, der.data(), &cbDer, NULL, NULL);
    // Taken as attached, the detached message carries no content, and the call fails even with the
    // span passed.
    EXPECT_TRUE(FAILED(VerifySignature(der.data(), cbDer, TRUE, reinterpret_cast<const BYTE*>(span.data()),
                                       static_cast<DWORD>(span.size()), NULL)));
    EXPECT_EQ(E_INVALIDARG, VerifySignature(NULL, 0, FALSE, NULL, 0, NULL));
    EXPECT_EQ(E_INVALIDARG, VerifySignatureBase64(NULL, FALSE, NULL, 0, NULL));
}

// ---- Reading the file --------------------------------------------------------

// The signed text padded with a comment outside the span to exactly cbSize.
std::string PaddedTo(const std::string& text, size_t cbSize)
{
    // The comment goes after the first "?>\n", the end of the XML declaration and outside the
    // span. The frame "<!---->\n" is 8 bytes, so the filler is cbSize - text.size() - 8 bytes: for
    // a 3000-byte text and cbSize 1048576 that is 1045568 'p's, giving exactly 1048576 bytes.
    const std::string marker = "?>\n";
    const size_t pos = text.find(marker) + marker.size();
    const std::string frame = "<!--" "-->\n";
    EXPECT_GE(cbSize, text.size() + frame.size());
    return text.substr(0, pos) + "<!--" + std::string(cbSize - text.size() - frame.size(), 'p') + "-->\n" +
           text.substr(pos);
}

TEST(ReadXmlTemplateFile, SizeLimitIsOneMebibyte)
{
    struct Case {
        size_t size;
        HRESULT want;
    };
    // The limit: 1048576 bytes are read, one byte more is refused.
    const Case kCases[] = {{1048576, S_OK}, {1048577, VARDEN_E_FILE_TOO_LARGE}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.size);
        const std::string stored = Scramble(PaddedTo(Plain(L"attr.xml"), c.size));
        // Scrambling keeps the length, so the stored file has exactly the padded size.
        ASSERT_EQ(c.size, stored.size());
        TraceCapture trace;
        XMLProfileInfo profile;
        EXPECT_EQ(c.want, ReadStored(stored, &profile));
        EXPECT_EQ(c.want == S_OK ? 2u : 0u, profile.Components.size());
        TraceRecord record;
        // A refusal is traced with this message and the file-too-large code; an accepted file
        // leaves no such line.
        const bool bRefusedLine =
            trace.FindStep(L"Xml Template File changed [Reason:dwXmlFileLen > MAX_XML_TEMPLATE_FILE_SIZE]", &record);
        EXPECT_EQ(c.want != S_OK, bRefusedLine);
        if (bRefusedLine) {
            EXPECT_EQ(VARDEN_E_FILE_TOO_LARGE, record.code);
        }
        DestroyXMLProfileInfo(&profile);
    }
}

TEST(ReadXmlTemplateFile, OnlyTheProfilesScramblingIsAccepted)
{
    const std::string plain = Plain(L"attr.xml");
    struct Case {
        const char* label;
        std::string stored;
        HRESULT want;
    };
    const Case kCases[] = {
        {"scrambled with the key byte", Scramble(plain), S_OK},
        {"stored without scrambling", plain, kTagsMissing},
        {"scrambled with another key byte",
         Scramble(plain, static_cast<BYTE>(VARDEN_TEMPLATE_KEY_BYTE ^ 0x5A)), kTagsMissing},
        {"empty file", std::string(), kTagsMissing},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.label);
        XMLProfileInfo profile;
        EXPECT_EQ(c.want, ReadStored(c.stored, &profile));
        DestroyXMLProfileInfo(&profile);
    }
}

TEST(ReadXmlTemplateFile, DoctypeOutsideTheSpanVerifiesButIsNotParsed)
{
    // A document type declaration with an external entity, inserted after the XML declaration,
    // stays outside the span.
    const std::string changed =
        Replace(Plain(L"attr.xml"), "?>\n", "?>\n<!DOCTYPE Configuration [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n");
    EXPECT_EQ(S_OK, Verify(changed));
    XMLProfileInfo profile;
    // It verifies, yet the read fails with VARDEN_E_DOM and yields no component.
    EXPECT_EQ(VARDEN_E_DOM, ReadStored(Scramble(changed), &profile));
    EXPECT_TRUE(profile.Components.empty());
}

TEST(ReadXmlTemplate, ReadsTheLocalTemplateAndResetsItsAttributes)
{
    TempProgramDir dir;
    ASSERT_TRUE(CreateDirectoryW(dir.File(L"xml").c_str(), NULL));
    XMLProfileInfo profile;
    // The xml folder exists but holds no template, and the read fails with the code the test gives
    // for that.
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), ReadXmlTemplate(&profile));
    EXPECT_EQ(E_INVALIDARG, ReadXmlTemplate(NULL));

    dir.WriteBytes(L"xml\\XMLTemplate.xml", Fixture(L"noattr.xml"));
    const std::wstring path = dir.File(L"xml\\XMLTemplate.xml");
    // Marks the file read-only and hidden; after a successful read both attributes must be
    // cleared.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    ASSERT_EQ(S_OK, ReadXmlTemplate(&profile));
    EXPECT_EQ(2u, profile.Components.size());
    EXPECT_EQ(0u, GetFileAttributesW(path.c_str()) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    DestroyXMLProfileInfo(&profile);
}

TEST(ReadXmlTemplateText, GivesTheUnscrambledText)
{
    TempDir dir;
    dir.WriteBytes(L"t.xml", Fixture(L"attr.xml"));
    BYTE* pbText = NULL;
    DWORD cbText = 0;
    // The text comes back unscrambled in a buffer the caller owns; UniqueBuffer frees it at the
    // end of the test.
    ASSERT_EQ(S_OK, ReadXmlTemplateText(dir.File(L"t.xml").c_str(), &pbText, &cbText));
    UniqueBuffer<BYTE> text(pbText);
    EXPECT_EQ(Plain(L"attr.xml"), std::string(reinterpret_cast<const char*>(pbText), cbText));
    // Two zero bytes follow the cbText bytes of text, checked one by one.
    EXPECT_EQ(0, pbText[cbText]);
    EXPECT_EQ(0, pbText[cbText + 1]);
}

// ---- Mutated templates -------------------------------------------------------

// The process's handle count. Wine's GetProcessHandleCount reports 0, so the
// system handle table is counted there instead.
DWORD ProcessHandleCount()
{
    DWORD dwCount = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &dwCount) && dwCount != 0) {
        return dwCount;
    }
    // HandleEntry and HandleTable mirror the layout the extended handle information class returns:
    // a count, a reserved field, then one entry per handle in the system.
    struct HandleEntry {
        PVOID Object;
        ULONG_PTR UniqueProcessId;
        ULONG_PTR HandleValue;
        ULONG GrantedAccess;
        USHORT CreatorBackTraceIndex;
        USHORT ObjectTypeIndex;
        ULONG HandleAttributes;
        ULONG Reserved;
    };
    struct HandleTable {
        ULONG_PTR NumberOfHandles;
        ULONG_PTR Reserved;
        HandleEntry Handles[1];
    };
    using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<QueryFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    constexpr ULONG kSystemExtendedHandleInformation = 64;
    constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004);
    // Starts at 64 KiB and doubles while the call reports the buffer too small; cbNeeded is not
    // used for the size.
    std::vector<BYTE> buffer(1 << 16);
    LONG status = 0;
    ULONG cbNeeded = 0;
    while ((status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                           &cbNeeded)) == kInfoLengthMismatch) {
        buffer.resize(buffer.size() * 2);
    }
    EXPECT_EQ(0, status);
    const auto* pTable = reinterpret_cast<const HandleTable*>(buffer.data());
    // Counts entries whose process id is this process; a failed query leaves the count at 0, since
    // the status check skips the loop.
    for (ULONG_PTR i = 0; status == 0 && i < pTable->NumberOfHandles; ++i) {
        dwCount += pTable->Handles[i].UniqueProcessId == GetCurrentProcessId() ? 1 : 0;
    }
    return dwCount;
}

// The DER message that the signature text gives.
std::vector<BYTE> SignatureMessage(const std::string& text)
{
    std::string signature = SignatureText(text);
    // The text is cut at its first zero byte before decoding, so a mutant with a zero byte inside
    // the signature decodes only the part before it.
    signature = signature.substr(0, signature.find('\0'));
    std::vector<BYTE> message;
    Base64DecodeEx(signature.data(), signature.size(), message);
    return message;
}

// A decoded signature may carry bytes after the DER message (a later
// "</Signature>" lengthens the text); the decoder reads the message alone.
bool StartsWith(const std::vector<BYTE>& bytes, const std::vector<BYTE>& prefix)
{
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// Mutator draws one of six edits per call from a seeded generator, so a run gives the same mutants
// each time; every edit starts from the original, not the previous mutant. m_original is a
// reference, so the string must outlive the Mutator.
class Mutator {
public:
    Mutator(const std::string& original, unsigned seed) : m_original(original), m_random(seed) {}

    std::string Next()
    {
        std::string text = m_original;
        switch (Below(6)) {
        case 0:  // flip a few bytes anywhere
            // One to four bytes, each set to a random value that may equal the old one.
            for (size_t n = 1 + Below(4); n > 0; --n) {
                text[Below(text.size())] = static_cast<char>(Below(256));
            }
            break;
        case 1:  // cut short
            // Below(size) is at most size - 1, so the text always loses at least its last byte.
            text.resize(Below(text.size()));
            break;
        case 2: {  // insert markup
            static const char* const kInserts[] = {
                "<Components>", "</Components>", "<Signature>", "</Signature>", "<components>",
                "<!DOCTYPE c [<!ENTITY e \"x\">]>", "<Item id=\"9\">", "</Item>", "<![CDATA[", "]]>", "&e;",
                "<Action type=\"Repair\"><Method>x</Method></Action>", "<?pi?>", "<!--", "\xef\xbb\xbf",
                "<Method>99999999999999999999</Method>", "\xc3\x28"};
            // The inserts bring the tags the locator looks for, DOCTYPE and entity markup, CDATA,
            // comments, a byte-order mark, an oversized Method number and bytes that are not
            // UTF-8.
            const std::string insert = kInserts[Below(std::size(kInserts))];
            text.insert(Below(text.size() + 1), insert);
            break;
        }
        case 3: {  // duplicate one tag somewhere else
            // The first tag at or after a random position is copied, from '<' to its '>', to
            // another random place; with no tag found the text stays unchanged.
            const size_t open = text.find('<', Below(text.size()));
            const size_t close = open == std::string::npos ? open : text.find('>', open);
            if (close != std::string::npos) {
                text.insert(Below(text.size() + 1), text.substr(open, close - open + 1));
            }
            break;
        }
        case 4: {  // drop a range
            const size_t start = Below(text.size());
            // erase stops at the text's end, so between 1 and 64 bytes are removed from start.
            text.erase(start, 1 + Below(64));
            break;
        }
        default:  // change the bytes outside the span, which the parser then reads
            // Below(SpanStart()) picks a byte before the first "<Components>", so the signature
            // still covers the same bytes while the parser sees the change.
            text[Below(SpanStart())] = static_cast<char>(Below(256));
            break;
        }
        return text;
    }

private:
    // Below(n) gives a value in 0..n-1, and 0 when n is 0.
    size_t Below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(m_random); }
    size_t SpanStart() const { return m_original.find("<Components>"); }

    const std::string& m_original;
    std::mt19937 m_random;
};

// What the checks use of a parsed model: ids, action types and entry names.
std::wstring ModelOutline(const XMLProfileInfo& profile)
{
    // Builds one string per model so two models compare in one equality: component "01" with item
    // "1" holding one action of type 2 and Method 3 and no files or values gives "C01(I1(A2:3))".
    std::wstring outline;
    for (const ComponentNode& component : profile.Components) {
        outline += L"C" + std::wstring(component.id) + L"(";
        for (const ItemNode& item : component.Items) {
            outline += L"I" + std::wstring(item.id) + L"(";
            for (const ActionNode& action : item.Actions) {
                outline += L"A" + std::to_wstring(action.type) + L":" + std::to_wstring(action.Method);
                for (const FileNode& file : action.Files) {
                    outline += L" F" + std::wstring(file.FileName) + L"@" + file.URL;
                }
                for (const RegistryNode& value : action.Registry) {
                    outline += L" R" + std::wstring(value.Key) + L"=" + value.Data;
                }
            }
            outline += L")";
        }
        outline += L")";
    }
    return outline;
}

// Shared by the test and its worker: the test sets original and mutants before starting the
// thread, the worker fills the counters and failures, and the test reads them once the thread has
// ended.
struct MutationRun {
    std::string original;
    int mutants = 0;
    // done is volatile and updated with InterlockedIncrement, so the waiting test can poll
    // progress while the worker runs.
    volatile LONG done = 0;
    int verified = 0;
    int parsed = 0;
    std::vector<std::string> failures;
};

DWORD WINAPI RunMutants(LPVOID pv)
{
    MutationRun& run = *static_cast<MutationRun*>(pv);
    // The worker joins a COM apartment of its own before any parsing and leaves it at the end.
    CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    // span, message and signedOutline describe the unmutated fixture; every mutant is compared
    // against them.
    const std::string span = SignedSpan(run.original);
    const std::vector<BYTE> message = SignatureMessage(run.original);
    XMLProfileInfo original;
    ParseXMLProfileInformation(reinterpret_cast<const BYTE*>(run.original.data()),
                               static_cast<DWORD>(run.original.size()), &original);
    const std::wstring signedOutline = ModelOutline(original);
    DestroyXMLProfileInfo(&original);
    TempDir dir;
    const std::wstring path = dir.File(L"XMLTemplate.xml");
    // A fixed seed repeats the same mutants on every run, so a failing mutant number can be found
    // again.
    Mutator mutator(run.original, 20261212);
    for (int i = 0; i < run.mutants; ++i) {
        const std::string text = mutator.Next();
        const HRESULT hrVerify = Verify(text);
        XMLProfileInfo parsed;
        // An empty mutant is not parsed and counts as E_INVALIDARG.
        const HRESULT hrParse = text.empty() ? E_INVALIDARG
                                             : ParseXMLProfileInformation(reinterpret_cast<const BYTE*>(text.data()),
                                                                          static_cast<DWORD>(text.size()), &parsed);
        DestroyXMLProfileInfo(&parsed);
        // The components check runs only when verification passes; otherwise it counts as S_OK, so
        // the wanted result takes the verify code.
        const HRESULT hrCheck =
            SUCCEEDED(hrVerify)
                ? CheckSignedComponents(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()))
                : S_OK;
        // The whole read from a stored file, for every mutant that reaches
        // the parser there and for a share of the others.
        const HRESULT hrWant = FAILED(hrVerify) ? hrVerify : FAILED(hrCheck) ? hrCheck : hrParse;
        // Mutants not read from disk keep the wanted result and the signed outline, so only
        // mutants actually read can fail the two comparisons below.
        HRESULT hrRead = hrWant;
        std::wstring readOutline = signedOutline;
        // Every mutant that verifies, and every fifth of the rest (i = 0, 5, 10, ...), is stored
        // scrambled and read through the full path.
        if (SUCCEEDED(hrVerify) || i % 5 == 0) {
            dir.WriteBytes(L"XMLTemplate.xml", Scramble(text));
            XMLProfileInfo read;
            hrRead = ReadXmlTemplateFile(path.c_str(), &read);
            // A failed read keeps the signed outline, so only a successful read is compared by its
            // model.
            if (SUCCEEDED(hrRead)) {
                readOutline = ModelOutline(read);
            }
            DestroyXMLProfileInfo(&read);
        }

        std::ostringstream problem;
        // A verified mutant must keep the span byte for byte and a signature whose decoded bytes
        // begin with the original message; StartsWith allows the extra bytes a later closing tag
        // adds.
        if (SUCCEEDED(hrVerify) && (SignedSpan(text) != span || !StartsWith(SignatureMessage(text), message))) {
            problem << "changed signed bytes verified";
        }
        // The full read must return exactly the code the separate steps predict.
        if (hrRead != hrWant) {
            problem << "read 0x" << std::hex << hrRead << " but verify 0x" << hrVerify << ", check 0x" << hrCheck
                    << ", parse 0x" << hrParse;
        }
        // Any successful read must give the model the signed fixture gives, so no unsigned change
        // reaches the profile.
        if (readOutline != signedOutline) {
            problem << "a read template gave components that were not signed";
        }
        // Only the first ten problems are kept for the report.
        if (!problem.str().empty() && run.failures.size() < 10) {
            run.failures.push_back("mutant " + std::to_string(i) + ": " + problem.str());
        }
        run.verified += SUCCEEDED(hrVerify) ? 1 : 0;
        // parsed counts mutants that both verify and parse.
        run.parsed += SUCCEEDED(hrVerify) && SUCCEEDED(hrParse) ? 1 : 0;
        // Counted after all checks, so done tells the waiting test how many mutants have finished.
        InterlockedIncrement(&run.done);
    }
    CoUninitialize();
    return 0;
}

TEST(TemplateMutation, MutatedTemplatesAlwaysEndWithAResultAndLeakNoHandles)
{
    MutationRun run;
    run.original = Plain(L"attr.xml");
    run.mutants = 3000;
    // A first short run on a thread of its own settles the libraries, the
    // providers and the apartment machinery that the first run loads.
    MutationRun warmup;
    warmup.original = run.original;
    warmup.mutants = 20;
    // The handle count is taken before each thread is created, but compared only after the main
    // run.
    for (MutationRun* pRun : {&warmup, &run}) {
        const DWORD dwHandlesBefore = ProcessHandleCount();
        const HANDLE hThread = CreateThread(NULL, 0, RunMutants, pRun, 0, NULL);
        ASSERT_NE(nullptr, hThread);
        // A hang is a minute without one mutant finished; a slow machine (an
        // emulated 32-bit process on a busy host) may take long in all.
        LONG lSeen = -1;
        DWORD dwWait = WAIT_TIMEOUT;
        // The wait ends when the thread finishes or when a 60-second wait passes with done
        // unchanged since the last look. lSeen starts at -1, so the first timeout always keeps
        // waiting; if done reads 120 after one minute and still 120 after the next, the loop stops
        // with WAIT_TIMEOUT and the assertion fails.
        while ((dwWait = WaitForSingleObject(hThread, 60 * 1000)) == WAIT_TIMEOUT &&
               InterlockedCompareExchange(&pRun->done, 0, 0) != lSeen) {
            lSeen = InterlockedCompareExchange(&pRun->done, 0, 0);
        }
        ASSERT_EQ(WAIT_OBJECT_0, dwWait) << "hung after mutant " << pRun->done;
        // The thread handle is closed before the count, so it does not enter the comparison.
        CloseHandle(hThread);
        if (pRun == &run) {
            EXPECT_LE(ProcessHandleCount(), dwHandlesBefore) << "handles leaked";
        }
    }
    // Every mutant finished, so the run was not cut short.
    EXPECT_EQ(run.mutants, run.done);
    for (const std::string& failure : run.failures) {
        ADD_FAILURE() << failure;
    }
    // Both outcomes occur: mutants outside the span verify and parse.
    EXPECT_GT(run.verified, 0);
    EXPECT_GT(run.parsed, 0);
    // At least one mutant must fail verification, so the mutations reach the signed bytes.
    EXPECT_LT(run.verified, run.mutants);
    // Prints the counts so each run shows how the mutants split.
    printf("mutants %d, verified %d, read and parsed %d\n", run.mutants, run.verified, run.parsed);
}

}  // namespace
