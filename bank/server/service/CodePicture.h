// The identifying-code picture: four characters drawn with a small built-in
// bitmap font over a speckled background, stored as an 8-bit palette BMP
// that any Windows image loader reads.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/FileIo.h"

namespace varden::bankserver {

inline constexpr int kPictureWidth = 96;
inline constexpr int kPictureHeight = 32;
inline constexpr int kGlyphColumns = 5;
inline constexpr int kGlyphRows = 7;
inline constexpr int kGlyphScale = 3;
inline constexpr std::size_t kCodeLength = 4;
// Digits and capitals without the look-alikes 0/O and 1/I.
inline constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
// Palette entries: 0 background, 1-3 speckles, 4-7 ink. The background and
// speckles never share an entry with the ink.
inline constexpr int kPaletteSize = 8;
inline constexpr int kFirstInkIndex = 4;

using Glyph = std::array<std::string_view, kGlyphRows>; // '#' is ink

// The glyph of `c` (one of kCodeAlphabet), or nullptr.
const Glyph* GlyphOf(char c);

// Four characters of kCodeAlphabet from the system's random source.
std::string NewIdentifyingCode();

// The picture of `code` (characters of kCodeAlphabet) as a BMP file. `seed`
// chooses the speckles and the placement of each character in its cell.
bank::Bytes RenderCodePicture(std::string_view code, std::uint32_t seed);

} // namespace varden::bankserver
