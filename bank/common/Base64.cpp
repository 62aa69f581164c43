/*
 * Converts binary data to one-line standard Base64 through OpenSSL, and decodes Base64 with a
 * hand-written scanner that skips white space and checks padding strictly. Encoding failures raise
 * OpenSslError or length_error; decoding failures return nullopt.
 */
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
    // The bound keeps the encoded length, 4 characters per 3 bytes, within an int, the type
    // EVP_EncodeBlock takes and returns.
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4 * 3))
        throw std::length_error("Base64Line: input too large");
    // EVP_EncodeBlock writes 4 characters per 3 bytes and a terminator, and
    // never a line break.
    std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data.data(),
                                        static_cast<int>(data.size()));
    CheckOpenSsl(written > 0, "EVP_EncodeBlock");
    // The returned count excludes the terminator, so this drops the trailing NUL; 4 bytes, for
    // example, get a 9-character buffer and 8 written characters.
    text.resize(static_cast<std::size_t>(written));
    return text;
}

std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text)
{
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t group = 0;
    int count = 0;
    int padding = 0;
    std::size_t end = text.size();
    // Each accepted character adds 6 bits to `group`; four of them hold 3 bytes, which are emitted
    // high byte first.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t')
            continue;
        int value;
        if (c >= 'A' && c <= 'Z')
            value = c - 'A';
        else if (c >= 'a' && c <= 'z')
            value = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            value = c - '0' + 52;
        else if (c == '+')
            value = 62;
        else if (c == '/')
            value = 63;
        else if (c == '=')
            value = -1;
        else
            return std::nullopt;
        if (value < 0) {
            // '=' only in the last two places of the last group
            if (count < 2)
                return std::nullopt;
            ++padding;
            value = 0;
        } else if (padding > 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        if (++count == 4) {
            // Tracing 'TQ==': T=19 and Q=16, followed by two zero pads, give group 0x4D0000, so
            // only the byte 0x4D is kept.
            out.push_back(static_cast<std::uint8_t>(group >> 16));
            if (padding < 2)
                out.push_back(static_cast<std::uint8_t>(group >> 8));
            if (padding < 1)
                out.push_back(static_cast<std::uint8_t>(group));
            group = 0;
            count = 0;
            if (padding > 0) {
                // A padded group ends the data; `end` marks where the trailing white-space check
                // below starts.
                end = i + 1;
                break;
            }
        }
    }
    // A leftover partial group means the length without white space is not a multiple of four.
    if (count != 0)
        return std::nullopt;
    // nothing but white space may follow the padded group
    for (char c : text.substr(end))
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            return std::nullopt;
    return out;
}

} // namespace varden::bank
