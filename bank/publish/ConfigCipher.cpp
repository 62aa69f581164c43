/*
 * Encrypts and decrypts configuration data with DES-EDE3-CBC, a zero IV and the cipher's standard
 * block padding. The key is the first kConfigKeySize bytes of the key text in UTF-16LE. Size
 * checks against kConfigCipherLimit run before any cipher work. The file variants read a bounded
 * prefix, rethrow CipherError with the path in front and write through WriteFileAtomic.
 */
#include "publish/ConfigCipher.h"

#include <algorithm>
#include <optional>

#include <openssl/evp.h>

#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"

namespace varden::publish {
namespace {

using bank::CheckOpenSsl;
using Reason = CipherError::Reason;

// Decodes one UTF-8 sequence at `pos`, advancing it; nullopt when malformed
// (truncated, overlong, a surrogate or beyond U+10FFFF).
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t& pos)
{
    const auto lead = static_cast<unsigned char>(text[pos]);
    int extra = 0;
    char32_t value = 0;
    // ASCII takes one byte; a lead byte 110xxxxx, 1110xxxx or 11110xxx announces 1, 2 or 3
    // continuation bytes, and any other lead, such as a stray continuation byte, fails.
    if (lead < 0x80) { ++pos; return lead; }
    if ((lead & 0xE0) == 0xC0) { extra = 1; value = lead & 0x1F; }
    else if ((lead & 0xF0) == 0xE0) { extra = 2; value = lead & 0x0F; }
    else if ((lead & 0xF8) == 0xF0) { extra = 3; value = lead & 0x07; }
    else return std::nullopt;
    // All `extra` continuation bytes must lie inside the text.
    if (pos + extra >= text.size())
        return std::nullopt;
    for (int i = 1; i <= extra; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80)
            return std::nullopt;
        value = (value << 6) | (next & 0x3F);
    }
    static constexpr char32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    // kSmallest rejects overlong forms: C0 80 decodes to 0, below the 0x80 a two-byte form needs,
    // while C3 A9 gives 0xE9 and passes.
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return std::nullopt;
    pos += extra + 1;
    return value;
}

void AppendUtf16Le(char32_t value, Bytes& out)
{
    auto unit = [&out](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
    };
    if (value < 0x10000) {
        unit(value);
        return;
    }
    value -= 0x10000;
    // Above U+FFFF the value becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // units 0xD83D and 0xDE00, each stored low byte first.
    unit(0xD800 + (value >> 10));
    unit(0xDC00 + (value & 0x3FF));
}

Bytes Utf8ToUtf16Le(std::string_view text)
{
    Bytes out;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::optional<char32_t> value = DecodeUtf8(text, pos);
        if (!value)
            throw CipherError(Reason::BadKeyText, "the key text is not valid UTF-8");
        AppendUtf16Le(*value, out);
    }
    return out;
}

Bytes RunDesEde3Cbc(std::span<const std::uint8_t> in, const ConfigKey& key, bool encrypt)
{
    static const unsigned char kZeroIv[kConfigBlockSize] = {};
    bank::EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    CheckOpenSsl(ctx != nullptr, "EVP_CIPHER_CTX_new");
    CheckOpenSsl(EVP_CipherInit_ex2(ctx.get(), EVP_des_ede3_cbc(), key.data(), kZeroIv, encrypt ? 1 : 0,
                                    nullptr) == 1,
                 "EVP_CipherInit_ex2 (DES-EDE3-CBC)");
    // Padding adds at most one block, so one block of headroom holds the output in both
    // directions.
    Bytes out(in.size() + kConfigBlockSize);
    int updated = 0;
    // Empty plain text skips the update, and the final step yields one full block of padding.
    if (!in.empty())
        CheckOpenSsl(EVP_CipherUpdate(ctx.get(), out.data(), &updated, in.data(), static_cast<int>(in.size())) == 1,
                     "EVP_CipherUpdate");
    int finished = 0;
    // When decrypting, a failure here means a bad last block, so it becomes a BadPadding
    // CipherError carrying OpenSSL's queued text.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + updated, &finished) != 1) {
        if (encrypt)
            bank::ThrowOpenSslError("EVP_CipherFinal_ex");
        const std::string detail = bank::DrainOpenSslErrors();
        throw CipherError(Reason::BadPadding,
                          "the cipher text does not end in valid padding (wrong key or damaged file)" +
                              (detail.empty() ? std::string() : " [" + detail + "]"));
    }
    // Padding adds 1 to 8 bytes: 20 plain bytes encrypt to 24 and 24 encrypt to 32; decryption
    // strips it again.
    out.resize(static_cast<std::size_t>(updated + finished));
    return out;
}

std::string Limit() { return std::to_string(kConfigCipherLimit); }

void CheckPlainSize(std::size_t size)
{
    // Because padding adds at least one byte, plain text of kConfigCipherLimit bytes or more would
    // encrypt to more than the limit.
    if (size >= kConfigCipherLimit)
        throw CipherError(Reason::PlainTooLarge, "the plain text is " + Limit() +
                                                     " bytes or longer; its cipher text would exceed the " + Limit() +
                                                     "-byte limit of the configuration reader");
}

void CheckCipherSize(std::size_t size)
{
    if (size > kConfigCipherLimit)
        throw CipherError(Reason::CipherTooLarge,
                          "the cipher text is larger than the " + Limit() + "-byte limit of the configuration reader");
    // Zero bytes or a partial final block cannot be CBC cipher text; 20 bytes, for example, fails
    // here as BadLength before decryption.
    if (size == 0 || size % kConfigBlockSize != 0)
        throw CipherError(Reason::BadLength, "the cipher text is " + std::to_string(size) +
                                                 " bytes, not a whole number of 8-byte blocks");
}

CipherError WithPath(const CipherError& error, const std::filesystem::path& path)
{
    // Keeps the reason and puts the file path in front of the message.
    return CipherError(error.reason(), path.string() + ": " + error.what());
}

} // namespace

ConfigKey DeriveConfigKey(std::string_view keyText)
{
    const Bytes utf16 = Utf8ToUtf16Le(keyText);
    // The size counts UTF-16 bytes, two per character up to U+FFFF and four above it; invalid
    // UTF-8 has already thrown BadKeyText.
    if (utf16.size() < kConfigKeySize)
        throw CipherError(Reason::BadKeyText, "the key text must have at least 12 characters");
    ConfigKey key{};
    // Only the first kConfigKeySize bytes become the key, so key texts that differ only after that
    // point give the same key.
    std::copy_n(utf16.begin(), kConfigKeySize, key.begin());
    return key;
}

Bytes EncryptConfig(std::span<const std::uint8_t> plain, const ConfigKey& key)
{
    CheckPlainSize(plain.size());
    return RunDesEde3Cbc(plain, key, true);
}

Bytes DecryptConfig(std::span<const std::uint8_t> cipherText, const ConfigKey& key)
{
    CheckCipherSize(cipherText.size());
    return RunDesEde3Cbc(cipherText, key, false);
}

std::size_t EncryptConfigFile(const std::filesystem::path& plainPath, const std::filesystem::path& out,
                              const ConfigKey& key)
{
    // Reading the limit's worth is enough to know the file is too long.
    const Bytes plain = bank::ReadFilePrefix(plainPath, kConfigCipherLimit);
    Bytes cipherText;
    try {
        cipherText = EncryptConfig(plain, key);
    } catch (const CipherError& error) {
        throw WithPath(error, plainPath);
    }
    bank::WriteFileAtomic(out, cipherText);
    return cipherText.size();
}

std::size_t DecryptConfigFile(const std::filesystem::path& cipherPath, const std::filesystem::path& out,
                              const ConfigKey& key)
{
    // One byte past the limit lets CheckCipherSize see an oversized file as CipherTooLarge without
    // reading all of it.
    const Bytes cipherText = bank::ReadFilePrefix(cipherPath, kConfigCipherLimit + 1);
    Bytes plain;
    try {
        plain = DecryptConfig(cipherText, key);
    } catch (const CipherError& error) {
        throw WithPath(error, cipherPath);
    }
    bank::WriteFileAtomic(out, plain);
    return plain.size();
}

} // namespace varden::publish
