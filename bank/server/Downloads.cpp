/*
 * Turns a request path below the download prefix into a file inside a canonical root, and picks a
 * content type from a file's extension. ResolveDownload checks the text first (prefix, control
 * characters, ".." segments). It then builds the candidate path segment by segment and resolves it
 * with realpath. Only after that does it check that the real location lies inside the root and is
 * a regular file. Traversal attempts come back Refused; anything else unusable comes back NotFound
 * with a reason for the log.
 */
#include "server/Downloads.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace varden::bankserver {

DownloadTarget ResolveDownload(const std::filesystem::path& root, std::string_view requestPath)
{
    DownloadTarget target;
    if (!requestPath.starts_with(kDownloadPrefix)) {
        target.reason = "not below " + std::string(kDownloadPrefix);
        return target;
    }
    const std::string_view relative = requestPath.substr(kDownloadPrefix.size());
    // Bytes below 0x20 are refused before the filesystem is touched.
    if (std::any_of(relative.begin(), relative.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; })) {
        target.lookup = DownloadLookup::Refused;
        target.reason = "control character in the path";
        return target;
    }
    std::filesystem::path candidate = root;
    std::size_t segments = 0;
    std::size_t pos = 0;
    // The test is <= so the last segment is read even without a trailing separator: "a/b" yields
    // "a", then "b", then pos 4 exceeds size 3 and the loop ends.
    while (pos <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", pos);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string_view segment = relative.substr(pos, end - pos);
        pos = end + 1;
        // Empty and "." segments are dropped, so "a//./b" becomes root/a/b.
        if (segment.empty() || segment == ".")
            continue;
        if (segment == "..") {
            target.lookup = DownloadLookup::Refused;
            target.reason = "\"..\" in the path";
            return target;
        }
        candidate /= std::string(segment);
        ++segments;
    }
    if (segments == 0) {
        target.reason = "no file named";
        return target;
    }
    // realpath resolves symbolic links and returns null for a missing file; the buffer it
    // allocates is freed by the unique_ptr.
    std::unique_ptr<char, decltype(&::free)> real(::realpath(candidate.c_str(), nullptr), &::free);
    if (!real) {
        target.reason = "no such file";
        return target;
    }
    const std::string realText = real.get();
    const std::string rootText = root.string();
    // The character after the root must be '/', so root /srv/q refuses /srv/qx/a. The size test
    // refuses the root itself.
    if (!(realText.size() > rootText.size() && realText.starts_with(rootText) &&
          (rootText.back() == '/' || realText[rootText.size()] == '/'))) {
        target.lookup = DownloadLookup::Refused;
        target.reason = "leads out of the download root";
        return target;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(realText, error)) {
        target.reason = "not a regular file";
        return target;
    }
    target.lookup = DownloadLookup::Found;
    target.file = realText;
    return target;
}

std::string DownloadContentType(const std::filesystem::path& file)
{
    std::string extension = file.extension().string();
    // Lowercasing makes ".PNG" give image/png.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".ini" || extension == ".txt")
        return "text/plain; charset=utf-8";
    if (extension == ".xml")
        return "application/xml";
    if (extension == ".htm" || extension == ".html")
        return "text/html; charset=utf-8";
    if (extension == ".bmp")
        return "image/bmp";
    if (extension == ".png")
        return "image/png";
    return "application/octet-stream";
}

} // namespace varden::bankserver
