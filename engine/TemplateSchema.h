// The configuration template's fields and their widths, shared by the
// program's parser (engine/XMLParsing) and the bank's publishing kit, which
// refuses to sign a template that the parser would refuse. Plain C++: no
// Windows headers.
//
// Widths are in UTF-16 code units and include the terminator, so a value
// fits when it has at most width - 1 units. A width of 0 marks a number
// (read as a base-10 number, any text accepted).
#pragma once

#include <cstddef>
#include <string_view>

namespace template_schema {

struct Field {
    std::string_view name;  // the child element's name
    std::size_t width;      // 0: a number
};

// Every attribute that the parser collects: its name and its value.
inline constexpr std::size_t kAttributeNameChars = 64;
inline constexpr std::size_t kAttributeValueChars = 256;
// The declaration's pseudo-attributes "version", "encoding", "standalone".
inline constexpr std::size_t kHeaderChars = 32;
// The root's attributes "name" and "version", and the text of
// "ClientMinVersion".
inline constexpr std::size_t kConfigurationNameChars = 64;
inline constexpr std::size_t kConfigurationVersionChars = 32;
inline constexpr std::size_t kClientMinVersionChars = 32;
// The text of "Signature" in UTF-8 bytes, no terminator.
inline constexpr std::size_t kSignatureBytes = 4096;
// The "id" attribute of a component, item, file or registry entry, and the
// "name" attribute of a file or registry entry.
inline constexpr std::size_t kIdChars = 8;
inline constexpr std::size_t kEntryNameChars = 256;
// The three texts of a "tag" element.
inline constexpr std::size_t kTagTextChars = 256;
inline constexpr std::string_view kTagTexts[] = {"sc", "tc", "en"};

// The children of a file entry, in the order the parser reads them (an
// earlier sibling whose name holds a later child's name is taken for it).
inline constexpr Field kFileFields[] = {
    {"Platform", 16},  {"Verify", 0},     {"SHA1", 64},       {"TargetPath", 128},
    {"DownloadPath", 128}, {"Type", 0},   {"Size", 0},        {"URL", 256},
    {"Version", 32},   {"ExecParam", 128}, {"GUID", 128},     {"NPPlugin", 256},
};

// The children of a registry entry, in reading order.
inline constexpr Field kRegistryFields[] = {
    {"Platform", 16}, {"Root", 64}, {"Key", 256}, {"Name", 64}, {"Type", 32}, {"Data", 1024},
};

// The width of `name` in `fields` (names compared exactly), or 0.
template <std::size_t N>
constexpr std::size_t WidthOf(const Field (&fields)[N], std::string_view name)
{
    for (const Field& field : fields) {
        if (field.name == name) {
            return field.width;
        }
    }
    return 0;
}

}  // namespace template_schema
