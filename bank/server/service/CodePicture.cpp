/*
 * Makes the four-character identifying code and its picture. NewIdentifyingCode draws each
 * character from the system random source. RenderCodePicture looks every character up in the
 * built-in 5×7 font. It then uses a Mersenne Twister seeded by the caller to scatter speckles and
 * strokes on a Canvas and to place and colour each glyph. Finally it writes the Canvas out as an
 * 8-bit BMP. With the same standard library, the same code and seed give the same picture, since
 * the fixed order of random draws decides every choice.
 */
#include "server/service/CodePicture.h"

#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include <openssl/rand.h>

#include "common/OpenSslError.h"

namespace varden::bankserver {
namespace {

// Pairs a code character with its rows; GlyphOf finds an entry by scanning kFont in order.
struct GlyphEntry {
    char character;
    Glyph rows;
};

// clang-format off
const GlyphEntry kFont[] = {
    {'2', {" ### ", "#   #", "    #", "   # ", "  #  ", " #   ", "#####"}},
    {'3', {"#####", "   # ", "  #  ", "   # ", "    #", "#   #", " ### "}},
    {'4', {"   # ", "  ## ", " # # ", "#  # ", "#####", "   # ", "   # "}},
    {'5', {"#####", "#    ", "#### ", "    #", "    #", "#   #", " ### "}},
    {'6', {"  ## ", " #   ", "#    ", "#### ", "#   #", "#   #", " ### "}},
    {'7', {"#####", "    #", "   # ", "  #  ", " #   ", " #   ", " #   "}},
    {'8', {" ### ", "#   #", "#   #", " ### ", "#   #", "#   #", " ### "}},
    {'9', {" ### ", "#   #", "#   #", " ####", "    #", "   # ", " ##  "}},
    {'A', {" ### ", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'B', {"#### ", "#   #", "#   #", "#### ", "#   #", "#   #", "#### "}},
    {'C', {" ### ", "#   #", "#    ", "#    ", "#    ", "#   #", " ### "}},
    {'D', {"###  ", "#  # ", "#   #", "#   #", "#   #", "#  # ", "###  "}},
    {'E', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#####"}},
    {'F', {"#####", "#    ", "#    ", "#### ", "#    ", "#    ", "#    "}},
    {'G', {" ### ", "#   #", "#    ", "# ###", "#   #", "#   #", " ####"}},
    {'H', {"#   #", "#   #", "#   #", "#####", "#   #", "#   #", "#   #"}},
    {'J', {"  ###", "   # ", "   # ", "   # ", "   # ", "#  # ", " ##  "}},
    {'K', {"#   #", "#  # ", "# #  ", "##   ", "# #  ", "#  # ", "#   #"}},
    {'L', {"#    ", "#    ", "#    ", "#    ", "#    ", "#    ", "#####"}},
    {'M', {"#   #", "## ##", "# # #", "# # #", "#   #", "#   #", "#   #"}},
    {'N', {"#   #", "#   #", "##  #", "# # #", "#  ##", "#   #", "#   #"}},
    {'P', {"#### ", "#   #", "#   #", "#### ", "#    ", "#    ", "#    "}},
    {'Q', {" ### ", "#   #", "#   #", "#   #", "# # #", "#  # ", " ## #"}},
    {'R', {"#### ", "#   #", "#   #", "#### ", "# #  ", "#  # ", "#   #"}},
    {'S', {" ####", "#    ", "#    ", " ### ", "    #", "    #", "#### "}},
    {'T', {"#####", "  #  ", "  #  ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'U', {"#   #", "#   #", "#   #", "#   #", "#   #", "#   #", " ### "}},
    {'V', {"#   #", "#   #", "#   #", "#   #", "#   #", " # # ", "  #  "}},
    {'W', {"#   #", "#   #", "#   #", "# # #", "# # #", "# # #", " # # "}},
    {'X', {"#   #", "#   #", " # # ", "  #  ", " # # ", "#   #", "#   #"}},
    {'Y', {"#   #", "#   #", " # # ", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'Z', {"#####", "    #", "   # ", "  #  ", " #   ", "#    ", "#####"}},
};
// clang-format on

// Blue, green, red, reserved; in BMP palette order.
constexpr std::uint8_t kPalette[kPaletteSize][4] = {
    {0xFB, 0xF7, 0xF4, 0}, // background, near white
    {0xD8, 0xC8, 0xB8, 0}, // speckles, light
    {0xB0, 0xD0, 0xC0, 0},
    {0xC0, 0xB8, 0xE0, 0},
    {0x80, 0x20, 0x10, 0}, // ink, dark
    {0x20, 0x20, 0x90, 0},
    {0x20, 0x60, 0x10, 0},
    {0x30, 0x30, 0x30, 0},
};

// Glyphs are 15 pixels wide (5 columns × 3). With a 21-pixel pitch and up to 3 pixels of jitter,
// neighbours are at least 3 pixels apart, and the fourth glyph ends by x = 8 + 63 + 3 + 14 = 88,
// inside the 96-pixel width.
constexpr int kCellLeft = 8;
constexpr int kCellPitch = 21;
// Vertical margin: glyphs are 21 pixels tall, so the top falls in 3..8 and the bottom row is at
// most 28 of 32.
constexpr int kTop = 3;
constexpr int kSpeckles = 140;
constexpr int kLines = 3;

class Canvas {
public:
    // Every pixel starts at palette index 0, the background.
    Canvas() : pixels_(static_cast<std::size_t>(kPictureWidth * kPictureHeight), 0) {}

    void Set(int x, int y, std::uint8_t index)
    {
        // Points outside the picture are dropped, so callers may draw partly off the canvas.
        if (x >= 0 && x < kPictureWidth && y >= 0 && y < kPictureHeight)
            pixels_[static_cast<std::size_t>(y * kPictureWidth + x)] = index;
    }

    // Integer Bresenham line for all directions: both end points are drawn, dy is held negative,
    // and error tracks the distance from the true line to choose when x, y or both step.
    void Line(int x0, int y0, int x1, int y1, std::uint8_t index)
    {
        const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
        const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
        int error = dx + dy;
        for (;;) {
            Set(x0, y0, index);
            if (x0 == x1 && y0 == y1)
                return;
            const int twice = 2 * error;
            if (twice >= dy) {
                error += dy;
                x0 += sx;
            }
            if (twice <= dx) {
                error += dx;
                y0 += sy;
            }
        }
    }

    // Each '#' of the font becomes a kGlyphScale × kGlyphScale block, so a glyph covers 15×21
    // pixels; spaces leave what was drawn before.
    void DrawGlyph(const Glyph& glyph, int left, int top, std::uint8_t ink)
    {
        for (int row = 0; row < kGlyphRows; ++row) {
            for (int column = 0; column < kGlyphColumns; ++column) {
                if (glyph[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)] != '#')
                    continue;
                for (int dy = 0; dy < kGlyphScale; ++dy) {
                    for (int dx = 0; dx < kGlyphScale; ++dx)
                        Set(left + column * kGlyphScale + dx, top + row * kGlyphScale + dy, ink);
                }
            }
        }
    }

    // An 8-bit BMP with a kPaletteSize-entry palette, rows stored bottom-up.
    bank::Bytes ToBmp() const
    {
        // BMP rows are padded to a multiple of 4 bytes; for a width of 96 that gives 96, so no
        // padding is written.
        constexpr int kRowBytes = (kPictureWidth + 3) / 4 * 4;
        // A 14-byte file header, a 40-byte info header and 8 four-byte palette entries put the
        // pixels at byte 86, so the file is 86 + 96 × 32 = 3158 bytes.
        constexpr std::uint32_t kPixelOffset = 14 + 40 + kPaletteSize * 4;
        constexpr std::uint32_t kFileSize = kPixelOffset + kRowBytes * kPictureHeight;
        bank::Bytes out;
        out.reserve(kFileSize);
        // BMP fields are little-endian, so the low byte is written first.
        auto put16 = [&](std::uint32_t v) {
            out.push_back(static_cast<std::uint8_t>(v));
            out.push_back(static_cast<std::uint8_t>(v >> 8));
        };
        auto put32 = [&](std::uint32_t v) {
            put16(v & 0xFFFF);
            put16(v >> 16);
        };
        out.push_back('B');
        out.push_back('M');
        put32(kFileSize);
        put32(0);             // reserved
        put32(kPixelOffset);
        put32(40);            // BITMAPINFOHEADER
        put32(kPictureWidth);
        put32(kPictureHeight); // positive: bottom-up
        put16(1);             // planes
        put16(8);             // bits per pixel
        put32(0);             // BI_RGB
        put32(kRowBytes * kPictureHeight);
        put32(2835);          // 72 dpi
        put32(2835);
        put32(kPaletteSize);  // colours used
        put32(0);             // all important
        for (const auto& colour : kPalette)
            out.insert(out.end(), colour, colour + 4);
        // A positive height means bottom-up storage, so the last canvas row is written first.
        for (int y = kPictureHeight - 1; y >= 0; --y) {
            const auto row = pixels_.begin() + y * kPictureWidth;
            out.insert(out.end(), row, row + kPictureWidth);
            out.insert(out.end(), static_cast<std::size_t>(kRowBytes - kPictureWidth), 0);
        }
        return out;
    }

private:
    std::vector<std::uint8_t> pixels_;
};

} // namespace

const Glyph* GlyphOf(char c)
{
    for (const GlyphEntry& entry : kFont) {
        if (entry.character == c)
            return &entry.rows;
    }
    return nullptr;
}

std::string NewIdentifyingCode()
{
    std::string code;
    while (code.size() < kCodeLength) {
        std::uint8_t byte = 0;
        // One RAND_bytes call per character; a failure throws instead of returning a shorter code.
        bank::CheckOpenSsl(RAND_bytes(&byte, 1) == 1, "RAND_bytes (identifying code)");
        // 256 is a multiple of the alphabet's 32 letters: no bias.
        code += kCodeAlphabet[byte % kCodeAlphabet.size()];
    }
    return code;
}

bank::Bytes RenderCodePicture(std::string_view code, std::uint32_t seed)
{
    std::vector<const Glyph*> glyphs;
    // Every character is checked before anything is drawn, so a bad code throws without consuming
    // random numbers.
    for (const char c : code) {
        const Glyph* glyph = GlyphOf(c);
        if (!glyph)
            throw std::invalid_argument("no glyph for '" + std::string(1, c) + "' in the identifying code");
        glyphs.push_back(glyph);
    }
    // Length is checked after lookup, so a code with a bad character reports the character even
    // when its length is also wrong.
    if (glyphs.size() != kCodeLength)
        throw std::invalid_argument("an identifying code has " + std::to_string(kCodeLength) + " characters");

    // The order of the pick calls below fixes which random number drives which choice; reordering
    // them changes the picture for a given seed.
    std::mt19937 random(seed);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    Canvas canvas;
    // Speckles and strokes first; the characters are drawn over them whole.
    for (int i = 0; i < kSpeckles; ++i)
        canvas.Set(pick(0, kPictureWidth - 1), pick(0, kPictureHeight - 1), static_cast<std::uint8_t>(pick(1, 3)));
    for (int i = 0; i < kLines; ++i)
        canvas.Line(pick(0, kPictureWidth - 1), pick(0, kPictureHeight - 1), pick(0, kPictureWidth - 1),
                    pick(0, kPictureHeight - 1), static_cast<std::uint8_t>(pick(1, 3)));
    constexpr int kGlyphHeight = kGlyphRows * kGlyphScale;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
        // Horizontal jitter is 0..3 within the cell; the vertical position has 32 − 21 − 6 = 5
        // pixels of slack, giving tops of 3..8.
        const int left = kCellLeft + static_cast<int>(i) * kCellPitch + pick(0, 3);
        const int top = kTop + pick(0, kPictureHeight - kGlyphHeight - 2 * kTop);
        // Ink comes only from indices 4 to 7 and never from the background or speckle entries, so
        // the characters keep colours the noise never uses.
        canvas.DrawGlyph(*glyphs[i], left, top, static_cast<std::uint8_t>(pick(kFirstInkIndex, kPaletteSize - 1)));
    }
    return canvas.ToBmp();
}

} // namespace varden::bankserver
