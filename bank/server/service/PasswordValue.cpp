/*
 * Turns the value the password control sends into the typed password: it decodes the Base64,
 * decrypts it with RSA PKCS#1 v1.5 under the bank's key, then splits the "millis|password" text
 * and checks that the time stamp lies within kPasswordValueWindow of `now`. Each buffer holding
 * plaintext is wiped with OPENSSL_cleanse before it is returned or before an error is thrown.
 * SamePassword then compares the result against a stored password in constant time.
 */
#include "server/service/PasswordValue.h"

#include <charconv>
#include <cstdint>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "common/Base64.h"
#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"

namespace varden::bankserver {
namespace {

// The limit is checked on the Base64 text before decoding, so an oversized value costs no decode
// work.
constexpr std::size_t kMaxValueChars = 4096;

} // namespace

std::string OpenPasswordValue(EVP_PKEY* key, std::string_view value, std::chrono::system_clock::time_point now)
{
    if (value.empty())
        throw PasswordValueError("the password value is empty");
    if (value.size() > kMaxValueChars)
        throw PasswordValueError("the password value is too long");
    const auto cipher = bank::Base64Decode(value);
    if (!cipher || cipher->empty())
        throw PasswordValueError("the password value is not Base64 text");

    bank::EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    bank::CheckOpenSsl(ctx != nullptr, "EVP_PKEY_CTX_new (password key)");
    bank::CheckOpenSsl(EVP_PKEY_decrypt_init(ctx.get()) == 1, "EVP_PKEY_decrypt_init");
    bank::CheckOpenSsl(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1,
                       "EVP_PKEY_CTX_set_rsa_padding");
    // The first call, with a null output, only reports an upper bound for the plaintext size. The
    // second call writes the plaintext and lowers `size` to the real length, which is why `plain`
    // is resized afterwards.
    std::size_t size = 0;
    bank::CheckOpenSsl(EVP_PKEY_decrypt(ctx.get(), nullptr, &size, cipher->data(), cipher->size()) == 1,
                       "EVP_PKEY_decrypt (size)");
    std::vector<std::uint8_t> plain(size);
    // A value that does not decrypt is the sender's fault. The OpenSSL error queue is drained so
    // it cannot spill into later checks, and the failure becomes a PasswordValueError.
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &size, cipher->data(), cipher->size()) != 1) {
        bank::DrainOpenSslErrors();
        throw PasswordValueError("the password value does not decrypt with the bank's password key");
    }
    plain.resize(size);
    std::string text(plain.begin(), plain.end());
    OPENSSL_cleanse(plain.data(), plain.size());

    // The text is split at the first bar, so a password may itself hold '|': "123|a|b" gives the
    // stamp 123 and the password "a|b". A bar at offset 0 means the stamp is empty.
    const std::size_t bar = text.find('|');
    if (bar == std::string::npos || bar == 0) {
        OPENSSL_cleanse(text.data(), text.size());
        throw PasswordValueError("the password value carries no time stamp");
    }
    long long millis = 0;
    // from_chars must consume every byte before the bar: "12x|pw" stops at 'x' and is refused. A
    // number out of range and a negative number are refused too.
    const auto [end, error] = std::from_chars(text.data(), text.data() + bar, millis);
    if (error != std::errc() || end != text.data() + bar || millis < 0) {
        OPENSSL_cleanse(text.data(), text.size());
        throw PasswordValueError("the password value's time stamp is not a number");
    }
    const auto stamp = std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
    // This is an absolute distance, so a stamp ahead of the bank's clock is bounded as well: 4
    // minutes ahead passes, while 6 minutes ahead or behind fails.
    const auto distance = stamp > now ? stamp - now : now - stamp;
    if (distance > kPasswordValueWindow) {
        OPENSSL_cleanse(text.data(), text.size());
        throw PasswordValueError("the password value is stale: its time stamp is more than 5 minutes from the "
                                 "bank's time");
    }
    std::string password = text.substr(bar + 1);
    OPENSSL_cleanse(text.data(), text.size());
    return password;
}

bool SamePassword(std::string_view a, std::string_view b)
{
    // Only the length can show in the timing. CRYPTO_memcmp then takes the same time wherever the
    // bytes differ.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace varden::bankserver
