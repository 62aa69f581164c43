/*
 * Turns each byte into two lower-case hex digits, high nibble first, so 0x3A becomes "3a" and the
 * text is twice the input's length.
 */
#include "common/Hex.h"

namespace varden::bank {

std::string LowerHex(std::span<const std::uint8_t> data)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(data.size() * 2);
    for (const std::uint8_t byte : data) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

} // namespace varden::bank
