/*
 * Signs and scrambles template documents. The signed span runs from the last <Components> tag
 * through the last </Components>. The signature goes in as one base64 line between the last
 * <Signature> and </Signature> tags, or replaces an empty Signature element, and every tag search
 * ignores ASCII case. SignTemplate checks that the text can take a signature before signing, makes
 * a detached PKCS#7 over the span, inserts it, then finds the span and signature again in the
 * result and refuses if either differs. SignTemplateFile adds a size-limited read, an optional
 * readability check, XOR scrambling with one key byte and an atomic write.
 */
#include "publish/Template.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <openssl/pkcs7.h>

#include "common/Base64.h"
#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"
#include "publish/TemplateCheck.h"

namespace varden::publish {
namespace {

using bank::CheckOpenSsl;
using Reason = TemplateError::Reason;

constexpr std::string_view kComponentsOpen = "<Components>";
constexpr std::string_view kComponentsClose = "</Components>";
constexpr std::string_view kSignatureOpen = "<Signature>";
constexpr std::string_view kSignatureClose = "</Signature>";
// Both spellings of an empty element that the signature may replace when neither tag form exists.
constexpr std::string_view kSignatureEmpty[] = {"<Signature/>", "<Signature />"};

// Only A-Z fold, so other bytes compare as they are and no locale is involved.
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

// Start of the last ASCII-case-insensitive occurrence, or npos.
std::size_t FindLastNoCase(std::string_view text, std::string_view needle)
{
    if (needle.size() > text.size())
        return std::string_view::npos;
    // Walks from the last possible start down to 0. pos-- > 0 tests before decrementing, so 0 is
    // visited and the loop ends without wrapping. With text 10 and needle 3 bytes, the first pos
    // checked is 7.
    for (std::size_t pos = text.size() - needle.size() + 1; pos-- > 0;) {
        if (EqualsNoCase(text.substr(pos, needle.size()), needle))
            return pos;
    }
    return std::string_view::npos;
}

// The last opening tag and the last closing tag, in that order.
std::optional<std::pair<std::size_t, std::size_t>> FindTagPair(std::string_view text, std::string_view open,
                                                                std::string_view close)
{
    const std::size_t openAt = FindLastNoCase(text, open);
    const std::size_t closeAt = FindLastNoCase(text, close);
    // The open tag must end at or before the close tag starts; "<Components></Components>" gives 0
    // and 12.
    if (openAt == std::string_view::npos || closeAt == std::string_view::npos || openAt + open.size() > closeAt)
        return std::nullopt;
    return std::make_pair(openAt, closeAt);
}

std::string DescribeMissingPair(std::string_view text, std::string_view open, std::string_view close)
{
    const bool hasOpen = FindLastNoCase(text, open) != std::string_view::npos;
    const bool hasClose = FindLastNoCase(text, close) != std::string_view::npos;
    if (!hasOpen && !hasClose)
        return "no " + std::string(open) + " element";
    if (!hasOpen)
        return "no " + std::string(open) + " tag";
    if (!hasClose)
        return "no " + std::string(close) + " tag";
    // Both tags exist, but the last opening tag ends after the last closing tag begins.
    return "the last " + std::string(open) + " does not come before the last " + std::string(close);
}

std::string_view AsText(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Bytes ReadTemplateInput(const std::filesystem::path& path)
{
    // Reads one byte past the limit, so an oversized file is detected without reading all of it.
    Bytes data = bank::ReadFilePrefix(path, kTemplateInputLimit + 1);
    if (data.size() > kTemplateInputLimit)
        throw TemplateError(Reason::TooLarge, path.string() + ": larger than " +
                                                  std::to_string(kTemplateInputLimit) + " bytes");
    return data;
}

} // namespace

std::optional<ByteRange> FindSignedSpan(std::string_view text)
{
    const auto tags = FindTagPair(text, kComponentsOpen, kComponentsClose);
    if (!tags)
        return std::nullopt;
    // Includes both tags: from the '<' of the opening tag to just past the '>' of the closing tag.
    return ByteRange{tags->first, tags->second + kComponentsClose.size()};
}

std::optional<ByteRange> FindSignatureText(std::string_view text)
{
    const auto tags = FindTagPair(text, kSignatureOpen, kSignatureClose);
    if (!tags)
        return std::nullopt;
    // Only the text between the tags, with the tags left out.
    return ByteRange{tags->first + kSignatureOpen.size(), tags->second};
}

std::string InsertSignature(std::string_view text, std::string_view signature)
{
    // Replaces whatever sits between the tags, so an earlier signature is overwritten.
    if (const std::optional<ByteRange> at = FindSignatureText(text)) {
        std::string out(text.substr(0, at->begin));
        out += signature;
        out += text.substr(at->end);
        return out;
    }
    const bool hasOpen = FindLastNoCase(text, kSignatureOpen) != std::string_view::npos;
    const bool hasClose = FindLastNoCase(text, kSignatureClose) != std::string_view::npos;
    // An empty element is used only when neither tag appears anywhere; a lone opening or closing
    // tag is refused.
    if (!hasOpen && !hasClose) {
        std::size_t emptyAt = std::string_view::npos;
        std::size_t emptySize = 0;
        for (std::string_view empty : kSignatureEmpty) {
            const std::size_t at = FindLastNoCase(text, empty);
            // The later of the two forms wins, in keeping with the last-occurrence rule for the
            // other tags.
            if (at != std::string_view::npos && (emptyAt == std::string_view::npos || at > emptyAt)) {
                emptyAt = at;
                emptySize = empty.size();
            }
        }
        if (emptyAt != std::string_view::npos) {
            std::string out(text.substr(0, emptyAt));
            out += kSignatureOpen;
            out += signature;
            out += kSignatureClose;
            out += text.substr(emptyAt + emptySize);
            return out;
        }
    }
    throw TemplateError(Reason::NoSignature,
                        "cannot place the signature: " + DescribeMissingPair(text, kSignatureOpen, kSignatureClose));
}

Bytes SignDetached(std::span<const std::uint8_t> content, X509* signer, EVP_PKEY* key,
                   const std::vector<X509*>& extraCerts, SignatureForm form)
{
    if (X509_check_private_key(signer, key) != 1) {
        bank::DrainOpenSslErrors();
        throw TemplateError(Reason::KeyMismatch, "the private key does not belong to the signer certificate");
    }
    // Binary: the span is signed exactly as it is, no line-end conversion.
    // No S/MIME capabilities: the signed attributes are exactly contentType,
    // messageDigest and signingTime.
    int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP;
    // NoAttributes leaves out the signed attributes, so the signature covers the content digest
    // directly.
    if (form == SignatureForm::NoAttributes)
        flags |= PKCS7_NOATTR;
    // PKCS7_PARTIAL returns an unfinished message, so the signer and certificates can be added
    // before PKCS7_final digests the content.
    bank::Pkcs7Ptr message(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags | PKCS7_PARTIAL));
    CheckOpenSsl(message != nullptr, "PKCS7_sign");
    // Adds the signer's certificate to the message as well.
    CheckOpenSsl(PKCS7_sign_add_signer(message.get(), signer, key, EVP_sha256(), flags) != nullptr,
                 "PKCS7_sign_add_signer");
    for (X509* cert : extraCerts)
        CheckOpenSsl(PKCS7_add_certificate(message.get(), cert) == 1, "PKCS7_add_certificate");

    // A read-only memory BIO over the span, which PKCS7_final reads and digests.
    bank::BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    CheckOpenSsl(data != nullptr, "BIO_new_mem_buf");
    CheckOpenSsl(PKCS7_final(message.get(), data.get(), flags) == 1, "PKCS7_final");
    return bank::Pkcs7ToDer(message.get());
}

SignedTemplate SignTemplate(std::string_view plain, X509* signer, EVP_PKEY* key,
                            const std::vector<X509*>& extraCerts, SignatureForm form)
{
    const std::optional<ByteRange> span = FindSignedSpan(plain);
    if (!span)
        throw TemplateError(Reason::NoComponents, "cannot find the span to sign: " +
                                                      DescribeMissingPair(plain, kComponentsOpen, kComponentsClose));
    if (const std::size_t nul = plain.find('\0'); nul != std::string_view::npos)
        throw TemplateError(Reason::NulByte, "the template holds a NUL byte at offset " + std::to_string(nul) +
                                                 "; the program would not see the text after it");
    // Refuse a document without a Signature element before signing anything.
    InsertSignature(plain, {});

    // The signed bytes are exactly the span as it was in the input, before anything is inserted.
    const std::string_view spanText = plain.substr(span->begin, span->size());
    SignedTemplate result;
    result.signature = SignDetached({reinterpret_cast<const std::uint8_t*>(spanText.data()), spanText.size()},
                                    signer, key, extraCerts, form);
    // One line of base64, so no line break enters the Signature text.
    const std::string base64 = bank::Base64Line(result.signature);
    result.text = InsertSignature(plain, base64);

    // Read the result back the way the program will: the same span and the
    // signature just made, or the template is not published.
    const std::optional<ByteRange> newSpan = FindSignedSpan(result.text);
    const std::optional<ByteRange> newSignature = FindSignatureText(result.text);
    // Catches a Signature element inside Components, whose new content would change the signed
    // span.
    if (!newSpan || std::string_view(result.text).substr(newSpan->begin, newSpan->size()) != spanText)
        throw TemplateError(Reason::SpanChanged,
                            "writing the signature would change the signed span (is the Signature element "
                            "inside Components?)");
    // Compares against the exact base64 text just inserted.
    if (!newSignature || std::string_view(result.text).substr(newSignature->begin, newSignature->size()) != base64)
        throw TemplateError(Reason::SpanChanged, "the signature would not be read back from the Signature element");
    result.span = *newSpan;
    return result;
}

// XOR with one byte: applying it twice gives the input back, so the same call also unscrambles.
void Scramble(std::span<std::uint8_t> data, std::uint8_t keyByte)
{
    for (std::uint8_t& b : data)
        b ^= keyByte;
}

std::uint8_t ParseKeyByte(std::string_view text)
{
    int base = 10;
    std::string_view digits = text;
    // "0x" or "0X" selects hex, otherwise decimal. "0x5A" and "90" both give 90, and "0x" alone
    // leaves no digits and is refused.
    if (digits.starts_with("0x") || digits.starts_with("0X")) {
        base = 16;
        digits.remove_prefix(2);
    }
    unsigned value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    // The whole text must be digits: "12a" stops at 'a' and is refused, and 256 is above 0xFF.
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || value > 0xFF)
        throw TemplateError(Reason::BadKeyByte,
                            "key byte '" + std::string(text) + "' is not a number from 0x01 to 0xFF");
    // XOR with 0 would change no byte.
    if (value == 0)
        throw TemplateError(Reason::BadKeyByte, "key byte 0 would leave the template unscrambled");
    return static_cast<std::uint8_t>(value);
}

TemplateSignResult SignTemplateFile(const std::filesystem::path& in, const std::filesystem::path& out,
                                    const TemplateSignOptions& options)
{
    const Bytes plain = ReadTemplateInput(in);
    // The first certificate of the PEM file is the signer; the rest go into the message as extra
    // certificates.
    std::vector<bank::X509Ptr> certs = bank::ReadCertificatesPem(options.certPath);
    const bank::EvpPkeyPtr key = bank::ReadPrivateKeyPem(options.keyPath);
    std::vector<X509*> extraCerts;
    for (std::size_t i = 1; i < certs.size(); ++i)
        extraCerts.push_back(certs[i].get());

    SignedTemplate signedTemplate;
    try {
        signedTemplate = SignTemplate(AsText(plain), certs.front().get(), key.get(), extraCerts, options.form);
    } catch (const TemplateError& error) {
        // Adds the input path to the message and keeps the reason.
        throw TemplateError(error.reason(), in.string() + ": " + error.what());
    }
    // Runs on the plain signed text before scrambling and writing, so a refused template leaves
    // out unwritten.
    if (options.checkReadable) {
        try {
            CheckTemplateReadable(signedTemplate.text);
        } catch (const TemplateRefused& refused) {
            throw TemplateError(Reason::Unreadable, in.string() + ": the program would refuse this template: " +
                                                        refused.what() + "; nothing was signed");
        }
    }
    Bytes stored(signedTemplate.text.begin(), signedTemplate.text.end());
    // Scrambled only at the end. The span and signature sizes returned describe the plain text,
    // and the first size is the stored one.
    Scramble(stored, options.keyByte);
    bank::WriteFileAtomic(out, stored);
    return {stored.size(), signedTemplate.span.size(), signedTemplate.signature.size()};
}

std::size_t ScrambleFile(const std::filesystem::path& in, const std::filesystem::path& out, std::uint8_t keyByte)
{
    // Same size limit as signing, with no signing; scrambling a scrambled file with the same byte
    // gives back the plain text.
    Bytes data = ReadTemplateInput(in);
    Scramble(data, keyByte);
    bank::WriteFileAtomic(out, data);
    return data.size();
}

} // namespace varden::publish
