#include "common/Base64.h"

#include <limits>
#include <stdexcept>

#include <openssl/evp.h>

#include "common/OpenSslError.h"

namespace varden::bank {

std::string Base64Line(std::span<const std::uint8_t> data)
{
    if (data.empty())
        return {};
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3))
        throw std::length_error("Base64Line: input too large");
    // EVP_EncodeBlock writes 4 characters per 3 bytes and a terminator, and
    // never a line break.
    std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                        static_cast<int>(data.size()));
    CheckOpenSsl(written > 0, "EVP_EncodeBlock");
    text.resize(static_cast<std::size_t>(written));
    return text;
}

} // namespace varden::bank
