// Template signing checked the way the program reads a template back: the
// span located by the last tags, a detached signature that OpenSSL's own CMS
// verifier accepts over exactly those bytes, and refusals for documents the
// program could never verify.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "TemplateFixture.h"
#include "TestSupport.h"
#include "common/Pem.h"
#include "publish/Pki.h"
#include "publish/Template.h"

namespace {

using namespace varden::testing;
using namespace varden::publish;
using Reason = TemplateError::Reason;

// One PKI for the whole file; key generation takes a moment.
class TemplateSigning : public ::testing::Test {
protected:
    // Runs once for the suite. It creates the shared folder and the test PKI inside it; every
    // File() lookup below depends on these files existing.
    static void SetUpTestSuite()
    {
        // The folder is heap-allocated because a static member cannot be set up by a constructor;
        // TearDownTestSuite deletes it, which removes the folder and everything in it.
        dir_ = new TempDir;
        InitTestPki(dir_->path());
    }
    static void TearDownTestSuite() { delete dir_; }

    static std::filesystem::path File(const std::string& name) { return dir_->path() / name; }

    // Loads `<stem>.pem` and `<stem>.key` from the suite folder and signs with no extra chain
    // certificates. The default form is WithAttributes and the default signer is the trusted
    // template signer.
    static SignedTemplate Sign(const std::string& plain, SignatureForm form = SignatureForm::WithAttributes,
                               const std::string& stem = "template-signer")
    {
        const auto cert = varden::bank::ReadCertificatePem(File(stem + ".pem"));
        const auto key = varden::bank::ReadPrivateKeyPem(File(stem + ".key"));
        return SignTemplate(plain, cert.get(), key.get(), {}, form);
    }

    // Verifies the signature text of `text` over its own span.
    static bool Verifies(const std::string& text, const std::string& anchor = "template-ca.pem")
    {
        const auto span = SpanOf(text);
        const auto signature = SignatureTextOf(text);
        // A document with no span or no Signature text counts as not verifying, so tamper cases
        // can expect false without a separate check.
        if (!span || !signature)
            return false;
        return VerifyDetached(Base64Decode(*signature), *span, File(anchor));
    }

    static TempDir* dir_;
};

TempDir* TemplateSigning::dir_ = nullptr;

// Expected signed-attribute names for one signature form. Both sides are sorted before comparing,
// so the order listed here does not matter.
struct FormCase {
    SignatureForm form;
    std::vector<std::string> attributes;
};
// WithAttributes must carry exactly these three signed attributes; NoAttributes must carry none at
// all.
const FormCase kForms[] = {
    {SignatureForm::WithAttributes, {"contentType", "signingTime", "messageDigest"}},
    {SignatureForm::NoAttributes, {}},
};

// Short label used in SCOPED_TRACE so a failure shows which form was being tested.
std::string Name(SignatureForm form) { return form == SignatureForm::WithAttributes ? "attributes" : "noattr"; }

// --- locating the span and the signature text ------------------------------

TEST(TemplateSpan, LastOpeningTagThroughLastClosingTag)
{
    struct SpanCase {
        std::string text;
        std::optional<std::string> span; // nullopt: not found
    };
    // The tag match ignores ASCII case, and the span runs from the last opening tag to the end of
    // the last closing tag. A tag with attributes, or a self-closing tag, does not count as
    // either. An opening tag after the last closing tag (the third nullopt row) gives no span.
    const SpanCase cases[] = {
        {"<a><Components><x/></Components><b/>", "<Components><x/></Components>"},
        {"<COMPONENTS>x</components>", "<COMPONENTS>x</components>"},
        {"<Components>1</Components><Signature/><cOmPoNeNtS>2</CoMpOnEnTs>", "<cOmPoNeNtS>2</CoMpOnEnTs>"},
        // Nested: the inner opening tag and the outer closing tag.
        {"<Components><Components>i</Components></Components>", "<Components>i</Components></Components>"},
        {"<Components>\r\n\t<x/>\r\n</Components>", "<Components>\r\n\t<x/>\r\n</Components>"},
        {"<Components></Components>", "<Components></Components>"},
        {"<Components>no end", std::nullopt},
        {"no start</Components>", std::nullopt},
        {"<Components>a</Components><Components>", std::nullopt},
        {"<Components id=\"1\">a</Components>", std::nullopt},
        {"<Components/>", std::nullopt},
        {"", std::nullopt},
    };
    for (const SpanCase& c : cases) {
        SCOPED_TRACE(c.text);
        // The returned range holds offsets into c.text, so the substring compared is exactly the
        // bytes that get signed, CR and tab included.
        const std::optional<ByteRange> range = FindSignedSpan(c.text);
        ASSERT_EQ(c.span.has_value(), range.has_value());
        if (range) {
            EXPECT_EQ(*c.span, c.text.substr(range->begin, range->size()));
        }
    }
}

TEST(TemplateSpan, SignatureGoesIntoTheLastSignatureElement)
{
    struct InsertCase {
        std::string text;
        std::string want;
    };
    // Any old content of the last Signature pair is replaced, including whitespace and newlines. A
    // self-closing element becomes the pair `<Signature>SIG</Signature>` whatever its case or
    // spacing, while an existing pair keeps the case of its own tags: `<SIGNATURE>…</signature>`
    // stays as written.
    const InsertCase cases[] = {
        {"<r><Signature>old</Signature></r>", "<r><Signature>SIG</Signature></r>"},
        {"<r><Signature></Signature></r>", "<r><Signature>SIG</Signature></r>"},
        {"<r><SIGNATURE>\n  old\n</signature></r>", "<r><SIGNATURE>SIG</signature></r>"},
        {"<r><Signature/></r>", "<r><Signature>SIG</Signature></r>"},
        {"<r><signature /></r>", "<r><Signature>SIG</Signature></r>"},
        {"<Signature>1</Signature><Signature>2</Signature>", "<Signature>1</Signature><Signature>SIG</Signature>"},
        {"<Signature/><x/><Signature/>", "<Signature/><x/><Signature>SIG</Signature>"},
        // A pair wins over an empty element, as the program only sees the pair.
        {"<Signature></Signature><Signature/>", "<Signature>SIG</Signature><Signature/>"},
    };
    for (const InsertCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.want, InsertSignature(c.text, "SIG"));
    }
}

TEST(TemplateSpan, NoUsableSignatureElementIsRefused)
{
    // Every row lacks a matching opening and closing pair that the program reads. The cases are:
    // no tags, an opening or closing tag alone, the pair in reverse order, a self-closing tag
    // followed by a stray closing tag, and an opening tag with an attribute.
    const std::string cases[] = {
        "<r></r>",
        "<r><Signature>open only</r>",
        "<r>close only</Signature></r>",
        "<r></Signature>reversed<Signature></r>",
        "<r><Signature/>x</Signature></r>",
        "<r><Signature type=\"p7\">x</Signature></r>",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        try {
            InsertSignature(text, "SIG");
            ADD_FAILURE() << "accepted";
        } catch (const TemplateError& error) {
            // Only TemplateError with reason NoSignature passes; any other exception type
            // propagates and fails the test.
            EXPECT_EQ(Reason::NoSignature, error.reason());
        }
    }
}

// --- signing ---------------------------------------------------------------

TEST_F(TemplateSigning, BothFormsVerifyOverTheRawSpanWithTheSignerFromTheMessage)
{
    const std::string plain = SampleTemplate();
    for (const FormCase& c : kForms) {
        SCOPED_TRACE(Name(c.form));
        // Both forms go through the same checks below; only the CMS attribute set differs between
        // them.
        const SignedTemplate signedTemplate = Sign(plain, c.form);

        // Everything but the Signature element is the input, byte for byte.
        EXPECT_EQ(InsertSignature(plain, *SignatureTextOf(signedTemplate.text)), signedTemplate.text);
        // The span the program reports in the signed text must be byte-identical to the span of
        // the unsigned input, so inserting the signature moved the span but did not alter it.
        EXPECT_EQ(*SpanOf(plain), signedTemplate.text.substr(signedTemplate.span.begin, signedTemplate.span.size()));

        const std::string base64 = *SignatureTextOf(signedTemplate.text);
        // The Base64 is written as one unbroken run, with no line breaks, spaces or tabs.
        EXPECT_EQ(std::string::npos, base64.find_first_of("\r\n \t"));
        EXPECT_EQ(signedTemplate.signature, Base64Decode(base64));
        EXPECT_TRUE(Verifies(signedTemplate.text));
        // Verification over line ends the program would not see fails.
        EXPECT_FALSE(VerifyDetached(signedTemplate.signature, ToCrlf(*SpanOf(plain)), File("template-ca.pem")));
    }
}

TEST_F(TemplateSigning, MessageFormSha256DetachedSignerIncludedAndAttributeSet)
{
    // The digest is computed once over the unsigned sample's span. The span is unchanged by
    // signing, so it serves both forms.
    const auto signerCert = varden::bank::ReadCertificatePem(File("template-signer.pem"));
    const std::string span = *SpanOf(SampleTemplate());
    unsigned char spanDigest[EVP_MAX_MD_SIZE];
    unsigned int digestSize = 0;
    ASSERT_EQ(1, EVP_Digest(span.data(), span.size(), spanDigest, &digestSize, EVP_sha256(), nullptr));

    for (const FormCase& c : kForms) {
        SCOPED_TRACE(Name(c.form));
        const SignedTemplate signedTemplate = Sign(SampleTemplate(), c.form);
        CmsPtr cms = ParseCms(signedTemplate.signature);
        // The outer type must be signed-data around plain data content, and the content must be
        // detached: the span travels only in the template, never inside the message.
        EXPECT_EQ(NID_pkcs7_signed, OBJ_obj2nid(CMS_get0_type(cms.get())));
        EXPECT_EQ(NID_pkcs7_data, OBJ_obj2nid(CMS_get0_eContentType(cms.get())));
        EXPECT_EQ(1, CMS_is_detached(cms.get()));

        STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
        // Exactly one certificate is embedded, and it is the signer itself. No chain is added
        // unless one is passed to SignTemplate.
        ASSERT_EQ(1, sk_X509_num(certs));
        EXPECT_EQ(0, X509_cmp(signerCert.get(), sk_X509_value(certs, 0)));
        sk_X509_pop_free(certs, X509_free);

        CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
        X509_ALGOR* digest = nullptr;
        CMS_SignerInfo_get0_algs(signer, nullptr, nullptr, &digest, nullptr);
        EXPECT_EQ(NID_sha256, OBJ_obj2nid(digest->algorithm));
        // CMS_SignerInfo_cert_cmp returns 0 when the signer identifier names this certificate.
        EXPECT_EQ(0, CMS_SignerInfo_cert_cmp(signer, signerCert.get()));

        std::vector<std::string> attributes = SignedAttributeNames(cms.get());
        std::sort(attributes.begin(), attributes.end());
        std::vector<std::string> want = c.attributes;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(want, attributes);
        // The message digest and signing time are checked only for the form that has signed
        // attributes.
        if (c.form == SignatureForm::WithAttributes) {
            // The program compares this with the hash it computes itself.
            const ASN1_OCTET_STRING* messageDigest = static_cast<const ASN1_OCTET_STRING*>(
                CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
            ASSERT_NE(nullptr, messageDigest);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(spanDigest), digestSize),
                      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(messageDigest)),
                                  static_cast<std::size_t>(ASN1_STRING_length(messageDigest))));
            const ASN1_TIME* signingTime = static_cast<const ASN1_TIME*>(
                CMS_signed_get0_data_by_OBJ(signer, OBJ_nid2obj(NID_pkcs9_signingTime), -3, V_ASN1_UTCTIME));
            ASSERT_NE(nullptr, signingTime);
            int days = 0, seconds = 0;
            // Passing nullptr as the second time compares the signing time with the current time.
            // The check allows up to 300 seconds either way, on the same day.
            ASSERT_EQ(1, ASN1_TIME_diff(&days, &seconds, signingTime, nullptr));
            EXPECT_EQ(0, days);
            EXPECT_LE(std::abs(seconds), 300);
        }
    }
}

TEST_F(TemplateSigning, TamperingInsideTheSpanFailsOutsideItDoesNot)
{
    struct TamperCase {
        const char* what;
        std::string from;
        std::string to;
        bool verifies;
    };
    // The first six rows change bytes inside the span, so the signature must fail. The last four
    // change the declaration, root attributes, ClientMinVersion or a line end after the root, all
    // outside the span, so it still verifies. Each row's `from` text must occur in the signed
    // sample, and only its first occurrence is replaced.
    const TamperCase cases[] = {
        {"one byte in a file size", "<Size>40960</Size>", "<Size>40961</Size>", false},
        {"one byte in an opening tag", "<Components>", "<Components >", false},
        {"case of the closing tag", "</Components>", "</COMPONENTS>", false},
        {"a CR removed", "<Components>\r\n", "<Components>\n", false},
        {"a tab made a space", "\t\t\t<RegistryList>", " \t\t<RegistryList>", false},
        {"a non-ASCII byte", "\xE7\xBD\x91", "\xE7\xBD\x92", false},
        {"the declaration", "standalone=\"yes\"", "standalone=\"no\" ", true},
        {"the root's attributes", "version=\"3.1.0.7\"", "version=\"9.9.9.9\"", true},
        {"ClientMinVersion", "<ClientMinVersion>3.0.0.0<", "<ClientMinVersion>3.0.0.1<", true},
        {"line ends outside", "</Configuration>\n", "</Configuration>\r\n", true},
    };
    for (const FormCase& form : kForms) {
        const std::string signedText = Sign(SampleTemplate(), form.form).text;
        // A broken starting document would make every "false" row pass for the wrong reason, so it
        // must verify before any tampering.
        ASSERT_TRUE(Verifies(signedText));
        for (const TamperCase& c : cases) {
            SCOPED_TRACE(Name(form.form) + ": " + c.what);
            std::string tampered = signedText;
            const std::size_t at = tampered.find(c.from);
            ASSERT_NE(std::string::npos, at);
            tampered.replace(at, c.from.size(), c.to);
            EXPECT_EQ(c.verifies, Verifies(tampered));
        }
        SCOPED_TRACE(Name(form.form) + ": all line ends converted");
        // Converting the whole document also reaches the bare LFs inside the span, so it fails
        // even though most of the changes are outside it.
        EXPECT_FALSE(Verifies(ToCrlf(signedText)));
    }
}

TEST_F(TemplateSigning, TwoComponentsElementsSignTheLastTags)
{
    // The Signature element lies between the two Components elements. Inserting the signature
    // therefore moves the start of the last span, which is why the span is read from the signed
    // result.
    const std::string plain = "<?xml version=\"1.0\"?>\n<Configuration name=\"n\" version=\"1\">"
                              "<Components><First id=\"1\"/></Components>\n"
                              "<Signature></Signature>\n"
                              "<components><Second id=\"2\"/></COMPONENTS>\n"
                              "<ClientMinVersion>1</ClientMinVersion></Configuration>";
    const SignedTemplate signedTemplate = Sign(plain);
    // The opening tag is lower case and the closing tag upper case; the span keeps both exactly as
    // written.
    const std::string lastSpan = "<components><Second id=\"2\"/></COMPONENTS>";
    EXPECT_EQ(lastSpan, signedTemplate.text.substr(signedTemplate.span.begin, signedTemplate.span.size()));
    EXPECT_TRUE(VerifyDetached(signedTemplate.signature, lastSpan, File("template-ca.pem")));
    EXPECT_FALSE(VerifyDetached(signedTemplate.signature, "<Components><First id=\"1\"/></Components>",
                                File("template-ca.pem")));
    // The first element is outside the span.
    std::string changed = signedTemplate.text;
    // "Fir5t" has the same length as "First", and the change falls only in the first Components
    // element, which is not signed.
    changed.replace(changed.find("First"), 5, "Fir5t");
    EXPECT_TRUE(Verifies(changed));
}

TEST_F(TemplateSigning, SignerTrustFollowsTheIssuingRoot)
{
    struct TrustCase {
        const char* signer;
        const char* anchor;
        bool verifies;
    };
    // Each row names the signer's files and the anchor file. Only the two rows marked true,
    // template-signer under template-ca and rogue-signer under rogue-root, may verify.
    const TrustCase cases[] = {
        {"template-signer", "template-ca.pem", true},
        {"template-signer", "root.pem", false},
        {"template-signer", "rogue-root.pem", false},
        {"rogue-signer", "template-ca.pem", false},
        {"rogue-signer", "rogue-root.pem", true},
        {"expired-signer", "template-ca.pem", false},
        {"code-signer", "template-ca.pem", false},
        {"server", "template-ca.pem", false},
    };
    for (const TrustCase& c : cases) {
        SCOPED_TRACE(std::string(c.signer) + " against " + c.anchor);
        EXPECT_EQ(c.verifies, Verifies(Sign(SampleTemplate(), SignatureForm::WithAttributes, c.signer).text, c.anchor));
    }
    // The expired signer's only fault is its dates.
    const SignedTemplate expired = Sign(SampleTemplate(), SignatureForm::WithAttributes, "expired-signer");
    // With date checks off, the expired signer verifies under template-ca. Its failure above
    // therefore comes only from its validity dates.
    EXPECT_TRUE(VerifyDetached(expired.signature, *SpanOf(expired.text), File("template-ca.pem"), /*noCheckTime=*/true));
}

TEST_F(TemplateSigning, ChainCertificatesAfterTheSignerAreCarriedAlong)
{
    const auto signer = varden::bank::ReadCertificatePem(File("template-signer.pem"));
    const auto root = varden::bank::ReadCertificatePem(File("root.pem"));
    const auto key = varden::bank::ReadPrivateKeyPem(File("template-signer.key"));
    // The fourth argument lists extra certificates. They are embedded after the signer, in the
    // order given, so the message below holds exactly two.
    const SignedTemplate signedTemplate =
        SignTemplate(SampleTemplate(), signer.get(), key.get(), {root.get()}, SignatureForm::WithAttributes);
    CmsPtr cms = ParseCms(signedTemplate.signature);
    STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
    ASSERT_EQ(2, sk_X509_num(certs));
    EXPECT_EQ(0, X509_cmp(signer.get(), sk_X509_value(certs, 0)));
    EXPECT_EQ(0, X509_cmp(root.get(), sk_X509_value(certs, 1)));
    sk_X509_pop_free(certs, X509_free);
    // The extra certificate does not change the result: the template still verifies under
    // template-ca alone.
    EXPECT_TRUE(Verifies(signedTemplate.text));
}

TEST_F(TemplateSigning, DocumentsTheProgramCouldNotVerifyAreRefused)
{
    const std::string sample = SampleTemplate();
    // Replaces only the first occurrence in the sample. It expects `from` to be present, since
    // find returning npos would make replace throw.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = sample;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct RefusedCase {
        const char* what;
        std::string text;
        Reason reason;
    };
    const RefusedCase cases[] = {
        {"no Components", replaced("<Components>", "<Component5>"), Reason::NoComponents},
        {"no closing Components", replaced("</Components>", "</Component5>"), Reason::NoComponents},
        {"no Signature", replaced("<Signature/>", ""), Reason::NoSignature},
        {"Signature inside Components", replaced("<Signature/>", "").insert(sample.find("</Components>"),
                                                                           "<Signature></Signature>"),
         Reason::SpanChanged},
        {"a NUL byte", replaced("3.0.0.0", std::string("3.0\0.0", 6)), Reason::NulByte},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            Sign(c.text);
            ADD_FAILURE() << "signed";
        } catch (const TemplateError& error) {
            // Printing error.what() shows which check refused the document when the reason does
            // not match.
            EXPECT_EQ(c.reason, error.reason()) << error.what();
        }
    }
    const auto cert = varden::bank::ReadCertificatePem(File("template-signer.pem"));
    const auto otherKey = varden::bank::ReadPrivateKeyPem(File("rogue-signer.key"));
    try {
        // The certificate belongs to template-signer but the key to rogue-signer, so signing must
        // be refused before any signature is made.
        SignTemplate(sample, cert.get(), otherKey.get(), {}, SignatureForm::WithAttributes);
        ADD_FAILURE() << "signed with a key of another certificate";
    } catch (const TemplateError& error) {
        EXPECT_EQ(Reason::KeyMismatch, error.reason());
    }
}

// --- scrambling ------------------------------------------------------------

TEST(TemplateScramble, XorsEveryByteAndUndoesItself)
{
    // Scramble works on the bytes in place. After each key the second call must restore the
    // original, because the next key's check XORs against `original`.
    Bytes data = PatternBytes(4096, 7);
    const Bytes original = data;
    for (const std::uint8_t keyByte : {std::uint8_t{0xA5}, std::uint8_t{0x01}, std::uint8_t{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(keyByte));
        Scramble(data, keyByte);
        for (std::size_t i = 0; i < data.size(); ++i)
            ASSERT_EQ(original[i] ^ keyByte, data[i]) << "at " << i;
        Scramble(data, keyByte);
        EXPECT_EQ(original, data);
    }
}

TEST(TemplateScramble, KeyByteText)
{
    // Accepted forms are decimal, or 0x/0X followed by one or more hex digits in any case, with
    // values from 1 to 255. Zero in either base, values above 255 ("256", "0x100"), signs,
    // surrounding spaces, an empty string, a bare "0x" and hex digits without the prefix all throw
    // TemplateError.
    const std::pair<const char*, int> cases[] = {
        {"0xA5", 0xA5}, {"0xa5", 0xA5}, {"0XfF", 0xFF}, {"0x1", 1}, {"165", 165}, {"255", 255}, {"1", 1},
        {"0x", -1},     {"0x100", -1},  {"256", -1},    {"0", -1},  {"0x00", -1}, {"", -1},   {"-1", -1},
        {"A5", -1},     {"0xA5 ", -1},  {" 0xA5", -1},  {"0x-5", -1}, {"+5", -1},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        if (want < 0) {
            EXPECT_THROW(ParseKeyByte(text), TemplateError);
        } else {
            EXPECT_EQ(want, ParseKeyByte(text));
        }
    }
}

} // namespace
