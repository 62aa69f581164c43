// Publishing the configuration template: signing its component list and
// scrambling the file the way the program reads it back.
//
// The signed span is the raw bytes from the first '<' of the last
// "<Components>" through the last '>' of the last "</Components>" (tags
// matched case-insensitively, nothing normalised). The signature is a
// detached PKCS#7 SignedData (DER, SHA-256, signer certificate included)
// whose Base64 text, on one line, is the text of the last
// "<Signature>...</Signature>". The stored file is every byte of the text
// XORed with one key byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "common/FileIo.h"

namespace varden::publish {

using bank::Bytes;

// Key byte of the test profile; a release deployment supplies its own.
inline constexpr std::uint8_t kDefaultTemplateKeyByte = 0xA5;
// The program refuses a stored template larger than this.
inline constexpr std::size_t kTemplateReaderLimit = 1048576;
// What the kit reads at most; far above anything the program would take, so
// oversized files can still be made for tests.
inline constexpr std::size_t kTemplateInputLimit = 64 * 1024 * 1024;

struct ByteRange {
    std::size_t begin = 0;
    std::size_t end = 0; // one past the last byte
    std::size_t size() const { return end - begin; }
    bool operator==(const ByteRange&) const = default;
};

class TemplateError : public std::runtime_error {
public:
    enum class Reason {
        NoComponents, // the component tags are missing or out of order
        NoSignature,  // no usable Signature element
        NulByte,      // the program's text search would stop at it
        SpanChanged,  // writing the signature would alter the signed bytes
        TooLarge,     // larger than the kit reads
        BadKeyByte,
        KeyMismatch,  // the private key does not belong to the certificate
        Unreadable,   // the program would refuse the template (CheckTemplateReadable)
    };
    TemplateError(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

enum class SignatureForm {
    WithAttributes, // contentType, messageDigest, signingTime
    NoAttributes,   // the signature is over the content's digest itself
};

// The signed span, both tags included; nullopt when a tag is missing or the
// last opening tag does not come before the last closing tag.
std::optional<ByteRange> FindSignedSpan(std::string_view text);

// The text between the last "<Signature>" and the last "</Signature>", tags
// excluded; nullopt when a tag is missing or they are out of order.
std::optional<ByteRange> FindSignatureText(std::string_view text);

// `text` with `signature` as the text of the Signature element found as
// above. A document with neither tag may hold an empty "<Signature/>" (or
// "<Signature />"), whose last occurrence is expanded. Throws NoSignature.
std::string InsertSignature(std::string_view text, std::string_view signature);

// Detached PKCS#7 SignedData over `content` in DER: SHA-256, signed by
// `signer` with `key`, carrying `signer` and then `extraCerts`.
Bytes SignDetached(std::span<const std::uint8_t> content, X509* signer, EVP_PKEY* key,
                   const std::vector<X509*>& extraCerts, SignatureForm form);

struct SignedTemplate {
    std::string text;    // plain, with the signature in place
    ByteRange span;      // the signed span within `text`
    Bytes signature;     // the DER message
};

// Signs the span of `plain` and writes the signature into it; checks that the
// result still yields the same span and the same signature text.
SignedTemplate SignTemplate(std::string_view plain, X509* signer, EVP_PKEY* key,
                            const std::vector<X509*>& extraCerts, SignatureForm form);

// XORs every byte with `keyByte`; applying it twice gives the bytes back.
void Scramble(std::span<std::uint8_t> data, std::uint8_t keyByte);

// "0xNN" (hexadecimal) or a decimal number, 1 to 255. Zero would leave the
// file readable as it is, which the program must never accept.
std::uint8_t ParseKeyByte(std::string_view text);

// File forms; the output is written beside `out` and renamed into place, so
// a refused run leaves `out` as it was.
struct TemplateSignOptions {
    std::filesystem::path certPath; // signer first, then any chain certificates
    std::filesystem::path keyPath;
    SignatureForm form = SignatureForm::WithAttributes;
    std::uint8_t keyByte = kDefaultTemplateKeyByte;
    // Whether the signed text must be one the program reads
    // (CheckTemplateReadable); off only to make deliberately bad templates
    // for tests.
    bool checkReadable = true;
};

struct TemplateSignResult {
    std::size_t written = 0;        // bytes of the scrambled file
    std::size_t spanBytes = 0;
    std::size_t signatureBytes = 0; // DER bytes
};

TemplateSignResult SignTemplateFile(const std::filesystem::path& in, const std::filesystem::path& out,
                                    const TemplateSignOptions& options);

// Scrambling and unscrambling are the same operation; returns the bytes written.
std::size_t ScrambleFile(const std::filesystem::path& in, const std::filesystem::path& out, std::uint8_t keyByte);

} // namespace varden::publish
