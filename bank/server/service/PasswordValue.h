// Opening the value the password control sends for a typed trade password.
//
// The value is standard Base64 of an RSA PKCS#1 v1.5 encryption (big-endian)
// under the bank's password key of the UTF-8 text "PASSTIME|PASSWORD":
// PASSTIME is the service time the control was given (Unix milliseconds, as
// the 1001 reply's `passtime` writes it), PASSWORD the typed text. A value is
// good only while its time stamp lies within five minutes of the bank's clock,
// so a recorded value cannot be replayed later.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace varden::bankserver {

inline constexpr std::chrono::minutes kPasswordValueWindow{5};

// Why a value cannot be opened; the text is fit for the customer's message.
class PasswordValueError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The typed password inside `value`, decrypted with `key` (the private key of
// the password service). Throws PasswordValueError when the value is not
// Base64, does not decrypt, has no time stamp or one outside the window
// around `now`.
std::string OpenPasswordValue(EVP_PKEY* key, std::string_view value, std::chrono::system_clock::time_point now);

// Compares two passwords in a time that does not depend on where they differ.
bool SamePassword(std::string_view a, std::string_view b);

} // namespace varden::bankserver
