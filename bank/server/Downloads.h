// The download tree below "/perdemo/qmtx": a request path maps to a regular
// file inside the served root, and to nothing outside it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varden::bankserver {

inline constexpr std::string_view kDownloadPrefix = "/perdemo/qmtx/";

enum class DownloadLookup {
    Found,
    NotFound, // nothing there, or not a regular file
    Refused,  // ".." or a path that leads out of the root
};

struct DownloadTarget {
    DownloadLookup lookup = DownloadLookup::NotFound;
    std::filesystem::path file; // the file's real path when Found
    std::string reason;         // for the log when not Found
};

// Maps `requestPath` (already percent-decoded, starting with
// kDownloadPrefix) to a file below `root`, which must be a canonical path.
// Both '/' and '\' separate folders. Any ".." segment is refused outright;
// so is a path whose real location (symbolic links resolved) is not inside
// the root, and any control character.
DownloadTarget ResolveDownload(const std::filesystem::path& root, std::string_view requestPath);

// Content type by extension: text for .ini/.txt, XML for .xml, HTML for
// .htm/.html, BMP/PNG pictures, else application/octet-stream.
std::string DownloadContentType(const std::filesystem::path& file);

} // namespace varden::bankserver
