/*
 * Helpers for the template and signature tests. They build a sample template, find the Components
 * span and the Signature text by case-insensitive search, decode Base64 and DER CMS through
 * OpenSSL, verify a detached CMS signature against PEM trust anchors, list a signer's signed
 * attributes, convert line endings to CRLF and XOR text with one byte. The functions share no
 * state; VerifyDetached relies on ParseCms and reports a failed check as false, while bad input
 * throws.
 */
#include "TemplateFixture.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace varden::testing {
namespace {

// Casting to unsigned char keeps bytes of 0x80 and above from reaching tolower as negative values.
// The length is unchanged, so indices found in the lowered copy also hold in the original.
std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

std::string SampleTemplate()
{
    // Line endings are mixed (\n, \r\n) and one line starts with tabs, so code that reads the
    // template must cope with both. The signature is the empty element <Signature/>, so
    // SignatureTextOf finds no text in this sample.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
           "<Configuration name=\"VardenBank\" version=\"3.1.0.7\">\n"
           "  <Components>\r\n"
           "    <Component id=\"101\">\n"
           "      <tag><sc>\xE7\xBD\x91\xE9\x93\xB6\xE6\x8E\xA7\xE4\xBB\xB6</sc><tc>\xE7\xB6\xB2\xE9\x8A\x80"
           "\xE6\x8E\xA7\xE4\xBB\xB6</tc><en>Online banking controls</en></tag>\n"
           "      <Item id=\"1\">\r\n"
           "        <tag><sc>\xE5\xAF\x86\xE7\xA0\x81\xE6\x8E\xA7\xE4\xBB\xB6</sc><tc>\xE5\xAF\x86\xE7\xA2\xBC"
           "\xE6\x8E\xA7\xE4\xBB\xB6</tc><en>Password control</en></tag>\n"
           "        <Action type=\"Scan\"><Method>1</Method>\n"
           "          <FileList>\n"
           "            <File id=\"1\" name=\"VardenPwd.ocx\"><Platform>X86</Platform><Verify>1</Verify>"
           "<SHA1>0123456789abcdef0123456789abcdef01234567</SHA1><TargetPath>%SYSTEM%\\</TargetPath>"
           "<DownloadPath>ocx\\VardenPwd.ocx</DownloadPath><Type>1</Type><Size>40960</Size>"
           "<URL>ocx/VardenPwd.ocx</URL><Version>1.0.0.3</Version><ExecParam></ExecParam>"
           "<GUID>{00000000-0000-0000-0000-000000000001}</GUID><NPPlugin></NPPlugin></File>\n"
           "          </FileList>\n"
           "        </Action>\n"
           "        <Action type=\"Repair\"><Method>2</Method>\n"
           "\t\t\t<RegistryList>\n"
           "            <Reg id=\"1\" name=\"trusted site\"><Platform>X86</Platform><Root>HKEY_CURRENT_USER</Root>"
           "<Key>Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap\\Domains\\varden.test"
           "</Key><Name>https</Name><Type>REG_DWORD</Type><Data>2</Data></Reg>\n"
           "          </RegistryList>\n"
           "        </Action>\n"
           "      </Item>\n"
           "    </Component>\n"
           "  </Components>\n"
           "  <Signature/>\n"
           "  <ClientMinVersion>3.0.0.0</ClientMinVersion>\n"
           "</Configuration>\n";
}

// Takes the last "<components>" and the last "</components>", matched case-insensitively, and
// returns the original text from the opening tag through the end of the closing tag, original case
// kept. It returns nullopt when either tag is missing or the close comes before the open. An
// opening tag with attributes is not matched.
std::optional<std::string> SpanOf(const std::string& text)
{
    const std::string lower = Lower(text);
    const std::size_t open = lower.rfind("<components>");
    const std::size_t close = lower.rfind("</components>");
    if (open == std::string::npos || close == std::string::npos || close < open)
        return std::nullopt;
    return text.substr(open, close + std::string("</components>").size() - open);
}

// Returns the original text between the last "<signature>" and the last "</signature>". The 11 is
// the length of "<signature>", and requiring close >= open + 11 keeps the two tags from
// overlapping. In SampleTemplate only <Signature/> appears, so the result is nullopt.
std::optional<std::string> SignatureTextOf(const std::string& text)
{
    const std::string lower = Lower(text);
    const std::size_t open = lower.rfind("<signature>");
    const std::size_t close = lower.rfind("</signature>");
    if (open == std::string::npos || close == std::string::npos || close < open + 11)
        return std::nullopt;
    return text.substr(open + 11, close - open - 11);
}

Bytes Base64Decode(const std::string& text)
{
    // The buffer has room for 3 bytes per 4-character group, plus slack. EVP_DecodeBlock returns
    // -1 on a bad character. A length that is not a multiple of 4 is also refused, even when
    // decoding succeeded.
    Bytes out(text.size() / 4 * 3 + 3);
    const int length = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0 || text.size() % 4 != 0)
        throw std::runtime_error("not Base64: " + text.substr(0, 40));
    // EVP_DecodeBlock counts the padding as data bytes.
    std::size_t size = static_cast<std::size_t>(length);
    // Each trailing '=' removes one byte. A final group ending in "==" decodes to 3 counted bytes,
    // of which 1 remains. Empty text decodes to 0 bytes and stays empty.
    if (!text.empty() && text.back() == '=')
        --size;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        --size;
    out.resize(size);
    return out;
}

CmsPtr ParseCms(const Bytes& der)
{
    const unsigned char* in = der.data();
    CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &in, static_cast<long>(der.size())));
    // The whole buffer must be consumed, so trailing bytes after one ContentInfo are refused as
    // well as a failed parse.
    if (!cms || in != der.data() + der.size())
        throw std::runtime_error("not a single DER CMS message");
    return cms;
}

bool VerifyDetached(const Bytes& der, const std::string& content, const std::filesystem::path& anchorPem,
                    bool noCheckTime)
{
    CmsPtr cms = ParseCms(der);
    bank::X509StorePtr store(X509_STORE_new());
    const Bytes pem = ReadBytes(anchorPem);
    bank::BioPtr pemBio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    // Every certificate in the PEM file becomes a trust anchor. X509_STORE_add_cert takes its own
    // reference, so each parsed copy is freed here.
    while (X509* cert = PEM_read_bio_X509(pemBio.get(), nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store.get(), cert);
        X509_free(cert);
    }
    if (noCheckTime)
        X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    // Template signers carry the bank's own usage, not e-mail protection.
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    bank::BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // The content is passed as detached data. CMS_BINARY stops MIME line-ending canonicalisation,
    // so the bytes are checked exactly as given. The error queue is then cleared so that a failed
    // verify leaves nothing queued for later OpenSSL calls in the test.
    const bool ok = CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY) == 1;
    ERR_clear_error();
    return ok;
}

// Requires exactly one signer and returns the OpenSSL short names of its signed attributes, in the
// order they are stored.
std::vector<std::string> SignedAttributeNames(CMS_ContentInfo* cms)
{
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms);
    if (sk_CMS_SignerInfo_num(signers) != 1)
        throw std::runtime_error("expected exactly one signer");
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    std::vector<std::string> names;
    for (int i = 0; i < CMS_signed_get_attr_count(signer); ++i)
        names.emplace_back(OBJ_nid2sn(OBJ_obj2nid(X509_ATTRIBUTE_get0_object(CMS_signed_get_attr(signer, i)))));
    return names;
}

// Inserts \r before each \n that does not already follow a \r. A lone \r is left unchanged, and
// running it again changes nothing. Example: "a\nb\r\nc" becomes "a\r\nb\r\nc".
std::string ToCrlf(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r'))
            out += '\r';
        out += text[i];
    }
    return out;
}

// XORs every byte with keyByte. The length is unchanged, and applying it twice with the same byte
// restores the text.
std::string Xor(const std::string& text, unsigned char keyByte)
{
    std::string out = text;
    for (char& c : out)
        c = static_cast<char>(static_cast<unsigned char>(c) ^ keyByte);
    return out;
}

} // namespace varden::testing
