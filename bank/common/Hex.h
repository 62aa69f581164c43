// Lower-case hexadecimal text of binary data.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varden::bank {

std::string LowerHex(std::span<const std::uint8_t> data);

} // namespace varden::bank
