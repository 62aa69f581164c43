// OpenSSL failures as exceptions that carry the failed step and the text of
// every error on OpenSSL's queue for this thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace varden::bank {

class OpenSslError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empties this thread's OpenSSL error queue and returns its entries joined by
// "; ", or an empty string when the queue was empty.
std::string DrainOpenSslErrors();

// Throws OpenSslError("step: <queued errors>").
[[noreturn]] void ThrowOpenSslError(std::string_view step);

// Throws OpenSslError for `step` unless `ok`.
inline void CheckOpenSsl(bool ok, std::string_view step)
{
    if (!ok)
        ThrowOpenSslError(step);
}

} // namespace varden::bank
