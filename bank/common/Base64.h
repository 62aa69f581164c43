// Base64 text of binary data, as the Windows program's decoder takes it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace varden::bank {

// Standard alphabet with '=' padding, one line: no line breaks at all.
std::string Base64Line(std::span<const std::uint8_t> data);

} // namespace varden::bank
