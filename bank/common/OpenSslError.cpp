/*
 * Collects OpenSSL's per-thread error queue into one string and throws it as an OpenSslError
 * prefixed with the failed step.
 */
#include "common/OpenSslError.h"

#include <openssl/err.h>

namespace varden::bank {

std::string DrainOpenSslErrors()
{
    std::string text;
    unsigned long code = 0;
    while ((code = ERR_get_error()) != 0) {
        char buffer[256];
        // Each entry is cut to fit the 256-byte buffer, NUL included.
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty())
            text += "; ";
        text += buffer;
    }
    return text;
}

void ThrowOpenSslError(std::string_view step)
{
    std::string message(step);
    const std::string queued = DrainOpenSslErrors();
    message += ": ";
    message += queued.empty() ? "failed (no OpenSSL error recorded)" : queued;
    throw OpenSslError(message);
}

} // namespace varden::bank
