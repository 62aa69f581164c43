// The component update index "RemedraUpdateIndex.ini" for a folder of
// package files.
//
//   [ComponentsUpdate]
//   Count=N
//   File01=<section of the first file>     (File02 ... FileNN)
//   [<file name>]
//   Size=<bytes>  SHA1=<lower-case hex>  TargetPath=<path>  Type=0  State=0
//   NeedVerify=<1 for .exe/.dll, else 0>  IsX86File=1  [URL=<path>]
//
// Every regular file below the folder is listed, in the order of its path
// relative to the folder; names beginning with '.' (files and folders) and
// an index already there are left out. A file's section is named after the
// file, which is also its name in the client's "Download\" folder, so two
// files may not share a name (compared without regard to case, as Windows
// does). TargetPath is the file's path relative to the folder with '\'
// separators, e.g. "USBKey\Key.dll": the client installs the file there
// below the program's directory. URL is written for files in subfolders
// (their relative path with '/', since the client fetches a file without URL
// from the download server under its bare name), and for every file when a
// URL prefix is given (prefix + relative path). Lines end in CR LF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace varden::publish {

inline constexpr std::string_view kUpdateIndexName = "RemedraUpdateIndex.ini";

class IndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One "--set NAME:Key=Value": Key is one of Size, SHA1, TargetPath, Type,
// State, NeedVerify, IsX86File, URL (any letter case). An empty URL value
// drops the URL line. Values are written as given, so a test can publish a
// deliberately wrong size, digest or path.
struct IndexOverride {
    std::string name;
    std::string key; // canonical spelling
    std::string value;
};

// Parses "NAME:Key=Value"; throws IndexError.
IndexOverride ParseIndexOverride(std::string_view text);

struct IndexOptions {
    std::string urlPrefix;                   // empty: URL for files in subfolders only
    std::vector<std::string> excludes;       // shell patterns on the relative path ('/'-separated)
    std::vector<IndexOverride> overrides;
    std::optional<std::filesystem::path> out; // left out of the listing when inside the folder
};

struct IndexEntry {
    std::string name;         // section name, the file's name
    std::string relativePath; // '/'-separated
    std::uint64_t size = 0;
    std::string sha1;
    std::string targetPath;
    std::string type = "0";
    std::string state = "0";
    std::string needVerify = "0";
    std::string isX86File = "1";
    std::string url;          // empty: no URL line
};

// Lists the folder's files with their defaults and the overrides applied.
std::vector<IndexEntry> CollectIndexEntries(const std::filesystem::path& dir, const IndexOptions& options);

std::string FormatUpdateIndex(const std::vector<IndexEntry>& entries);

// SHA-1 of a file as lower-case hex, read in blocks.
std::string FileSha1Hex(const std::filesystem::path& path);

} // namespace varden::publish
