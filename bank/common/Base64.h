// Base64 text of binary data, as the Windows program's decoder takes it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varden::bank {

// Standard alphabet with '=' padding, one line: no line breaks at all.
std::string Base64Line(std::span<const std::uint8_t> data);

// The bytes of standard Base64 text; CR, LF, space and tab anywhere are
// skipped (requests carry line breaks every 64 characters). Nothing when a
// character lies outside the alphabet, the length is not a multiple of four
// or '=' stands anywhere but at the end.
std::optional<std::vector<std::uint8_t>> Base64Decode(std::string_view text);

} // namespace varden::bank
