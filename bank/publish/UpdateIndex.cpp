/*
 * Builds the client's component update index for a folder. CollectIndexEntries walks the folder
 * and keeps the real files that are not hidden, not excluded and not the index itself, sorted by
 * relative path. It fills each entry with its size, its SHA-1 from FileSha1Hex and the default
 * fields, checks names and values against the client's buffer limits, and then applies the --set
 * overrides that ParseIndexOverride produced. FormatUpdateIndex turns the finished entries into CR
 * LF text. Every check throws IndexError, so a caller gets either the whole list or an error,
 * never part of a list.
 */
#include "publish/UpdateIndex.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#include <openssl/evp.h>

#include "common/Hex.h"
#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"

namespace varden::publish {
namespace {

// The client reads section names into 256 characters and values into 1024.
constexpr std::size_t kMaxSectionName = 255;
// Both limits are one less than the buffer sizes named above.
constexpr std::size_t kMaxValue = 1023;
// CheckName refuses a file with this name in any letter case, so no file section can share a name
// with the header section.
constexpr std::string_view kIndexSection = "ComponentsUpdate";

// These are the canonical spellings. ParseIndexOverride matches against them ignoring case and
// returns this spelling, and ApplyOverride and Field then compare it exactly.
const std::array<std::string_view, 8> kKeys = {"Size", "SHA1", "TargetPath", "Type",
                                               "State", "NeedVerify", "IsX86File", "URL"};

// Converts byte by byte with std::tolower; the cast to unsigned char keeps bytes above 0x7F valid
// arguments.
std::string Lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Accepts one to ten digits, with an optional leading '-' when allowSign is set. For example "-12"
// passes, "-" fails because nothing is left after the sign, and "12345678901" fails with eleven
// digits. The ten-digit cap keeps the std::stoull call in ApplyOverride within range.
bool IsDecimal(std::string_view text, bool allowSign)
{
    if (allowSign && !text.empty() && text.front() == '-')
        text.remove_prefix(1);
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A file name the index can carry: printable ASCII (the file has no byte
// order mark, so the client reads it in its ANSI code page) without the
// characters that end a section name or start a key or comment.
void CheckName(const std::string& name, const std::string& relativePath)
{
    // The file name becomes a section name, so it is held to the section-name limit.
    if (name.size() > kMaxSectionName)
        throw IndexError(relativePath + ": the file name is longer than " + std::to_string(kMaxSectionName) +
                         " characters");
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        // The byte is compared as unsigned, so UTF-8 bytes (0x80 and above) fail the 0x7E test
        // instead of passing as negative chars.
        if (byte < 0x20 || byte > 0x7E || c == '[' || c == ']' || c == '=' || c == ';')
            throw IndexError(relativePath + ": the file name holds a character the index cannot carry ('" +
                             std::string(1, c) + "'); use printable ASCII without [ ] = ;");
    }
    if (Lower(name) == Lower(kIndexSection))
        throw IndexError(relativePath + ": a file may not be named " + std::string(kIndexSection));
}

void CheckValue(const IndexEntry& entry, std::string_view key, const std::string& value)
{
    // Runs on computed values and override values alike. CR, LF and NUL are refused because each
    // would end the line early in the written index.
    if (value.size() > kMaxValue)
        throw IndexError(entry.name + ": " + std::string(key) + " is longer than " + std::to_string(kMaxValue) +
                         " characters");
    if (value.find_first_of("\r\n") != std::string::npos || value.find('\0') != std::string::npos)
        throw IndexError(entry.name + ": " + std::string(key) + " holds a line break");
}

// Returns the string member for a canonical key. It returns nullptr for "Size", which is stored as
// a number, and for any other key, so callers must deal with Size before calling it.
std::string* Field(IndexEntry& entry, std::string_view key)
{
    if (key == "SHA1")
        return &entry.sha1;
    if (key == "TargetPath")
        return &entry.targetPath;
    if (key == "Type")
        return &entry.type;
    if (key == "State")
        return &entry.state;
    if (key == "NeedVerify")
        return &entry.needVerify;
    if (key == "IsX86File")
        return &entry.isX86File;
    if (key == "URL")
        return &entry.url;
    return nullptr;
}

// Every value is checked for length and line breaks first. Size is then parsed into a number, and
// the four numeric keys must be signed decimals. SHA1, TargetPath and URL are taken as given, so
// an empty URL clears the field. The final Field call relies on the key being a canonical spelling
// from kKeys, and Size has already returned.
void ApplyOverride(IndexEntry& entry, const IndexOverride& change)
{
    CheckValue(entry, change.key, change.value);
    if (change.key == "Size") {
        if (!IsDecimal(change.value, false))
            throw IndexError(entry.name + ": Size must be a decimal number, not '" + change.value + "'");
        entry.size = std::stoull(change.value);
        return;
    }
    if ((change.key == "Type" || change.key == "State" || change.key == "NeedVerify" || change.key == "IsX86File") &&
        !IsDecimal(change.value, true))
        throw IndexError(entry.name + ": " + change.key + " must be a decimal integer, not '" + change.value + "'");
    *Field(entry, change.key) = change.value;
}

bool Excluded(const std::string& relativePath, const std::vector<std::string>& patterns)
{
    return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
        return ::fnmatch(pattern.c_str(), relativePath.c_str(), FNM_PATHNAME) == 0;
    });
}

// The extension is lower-cased, so "Key.DLL" also counts as needing verification.
bool NeedsVerification(const std::filesystem::path& file)
{
    const std::string extension = Lower(file.extension().string());
    return extension == ".exe" || extension == ".dll";
}

} // namespace

// Splits the text at the first ':' and then at the first '=' after it, so the name cannot hold ':'
// but the value may hold either character and may be empty. For example "Key.dll:size=12" gives
// {"Key.dll", "Size", "12"}. An empty name or a missing separator throws.
IndexOverride ParseIndexOverride(std::string_view text)
{
    const std::size_t colon = text.find(':');
    const std::size_t equals = colon == std::string_view::npos ? std::string_view::npos : text.find('=', colon);
    if (colon == std::string_view::npos || colon == 0 || equals == std::string_view::npos)
        throw IndexError("--set takes NAME:Key=Value, not '" + std::string(text) + "'");
    const std::string key = Lower(text.substr(colon + 1, equals - colon - 1));
    for (const std::string_view known : kKeys) {
        if (Lower(known) == key)
            return {std::string(text.substr(0, colon)), std::string(known), std::string(text.substr(equals + 1))};
    }
    throw IndexError("--set: unknown key '" + std::string(text.substr(colon + 1, equals - colon - 1)) +
                     "'; the keys are Size, SHA1, TargetPath, Type, State, NeedVerify, IsX86File, URL");
}

// O_CLOEXEC keeps the descriptor out of child processes, and Closer closes it on every exit,
// including throws. A file of zero bytes yields the digest of empty input.
std::string FileSha1Hex(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw IndexError("cannot open " + path.string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    bank::EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    // The && tests ctx first, so a failed allocation never reaches EVP_DigestInit_ex.
    bank::CheckOpenSsl(ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1, "EVP_DigestInit_ex (SHA-1)");
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried. A return of 0 marks the end of the file.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw IndexError("cannot read " + path.string() + ": " + std::strerror(errno));
        if (got == 0)
            break;
        bank::CheckOpenSsl(EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(got)) == 1,
                           "EVP_DigestUpdate");
    }
    // EVP_DigestFinal_ex sets length to 20 for SHA-1, so the hex text is 40 characters.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    bank::CheckOpenSsl(EVP_DigestFinal_ex(ctx.get(), digest, &length) == 1, "EVP_DigestFinal_ex");
    return bank::LowerHex(std::span(digest, length));
}

// Building the list takes three passes: gather and sort the paths, build and check one entry per
// file, then apply the overrides.
std::vector<IndexEntry> CollectIndexEntries(const std::filesystem::path& dir, const IndexOptions& options)
{
    namespace fs = std::filesystem;
    std::error_code error;
    // The error_code overload makes a missing path a plain false here instead of a thrown
    // filesystem error.
    if (!fs::is_directory(dir, error))
        throw IndexError(dir.string() + " is not a folder");
    // Both the root and the output path are canonical, so the path == *out test below compares
    // resolved paths. The output path is only resolved when it already exists; one that does not
    // exist yet cannot appear in the walk.
    const fs::path root = fs::canonical(dir);
    std::optional<fs::path> out;
    if (options.out && fs::exists(*options.out, error))
        out = fs::canonical(*options.out);

    std::vector<std::pair<std::string, fs::path>> files; // relative path, full path
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& path = it->path();
        const std::string name = path.filename().string();
        // For a hidden folder, disable_recursion_pending stops the walk from entering it, so
        // nothing inside it is listed.
        if (name.starts_with(".")) {
            if (it->is_directory(error))
                it.disable_recursion_pending();
            continue;
        }
        // Real files only: a symbolic link could publish something from elsewhere.
        if (!it->is_regular_file(error) || it->is_symlink(error))
            continue;
        // generic_string gives '/' separators, which the exclude patterns, the sorting and the URL
        // all rely on.
        const std::string relative = fs::relative(path, root).generic_string();
        // The relative path equals the index name only for a file at the top level;
        // "sub/RemedraUpdateIndex.ini" is still listed.
        if (relative == kUpdateIndexName || (out && path == *out) || Excluded(relative, options.excludes))
            continue;
        files.emplace_back(relative, path);
    }
    // Pairs sort by relative path in byte order, independent of the order the walk returns. For
    // example "B.dll" comes before "a.dll".
    std::sort(files.begin(), files.end());

    std::vector<IndexEntry> entries;
    // Keys are lower-cased names, so "x/Key.dll" and "y/key.DLL" collide even in different
    // folders, and the error names both paths.
    std::map<std::string, std::string> byName; // lower-case name -> relative path
    for (const auto& [relative, path] : files) {
        IndexEntry entry;
        entry.name = path.filename().string();
        entry.relativePath = relative;
        // The name is checked before the file is hashed, so a bad name fails without reading the
        // file.
        CheckName(entry.name, relative);
        if (const auto [it, inserted] = byName.emplace(Lower(entry.name), relative); !inserted)
            throw IndexError(relative + " and " + it->second +
                             " have the same name; each file's name must be unique in the index");
        entry.size = fs::file_size(path);
        entry.sha1 = FileSha1Hex(path);
        entry.targetPath = relative;
        // For example "USBKey/Key.dll" becomes "USBKey\Key.dll".
        std::replace(entry.targetPath.begin(), entry.targetPath.end(), '/', '\\');
        entry.needVerify = NeedsVerification(path) ? "1" : "0";
        // Exactly one '/' is placed between the prefix and the path, so both prefix "P" and prefix
        // "P/" give "P/sub/a.dll". Without a prefix, only files in subfolders get a URL.
        if (!options.urlPrefix.empty()) {
            entry.url = options.urlPrefix;
            if (entry.url.back() != '/')
                entry.url += '/';
            entry.url += relative;
        } else if (relative.find('/') != std::string::npos) {
            entry.url = relative;
        }
        CheckValue(entry, "TargetPath", entry.targetPath);
        CheckValue(entry, "URL", entry.url);
        entries.push_back(std::move(entry));
    }

    // Overrides run in the order given, so a later --set on the same key wins. Each override is
    // matched by file name ignoring case; since names are unique ignoring case, at most one entry
    // can match.
    for (const IndexOverride& change : options.overrides) {
        const auto target = std::find_if(entries.begin(), entries.end(),
                                         [&](const IndexEntry& entry) { return Lower(entry.name) == Lower(change.name); });
        if (target == entries.end())
            throw IndexError("--set names '" + change.name + "', which is not a file of the index");
        ApplyOverride(*target, change);
    }
    return entries;
}

std::string FormatUpdateIndex(const std::vector<IndexEntry>& entries)
{
    // %02zu pads to two digits, giving File01 to File99; the hundredth file gets File100. The file
    // sections follow in the same order as the FileNN keys.
    std::string text = "[" + std::string(kIndexSection) + "]\r\nCount=" + std::to_string(entries.size()) + "\r\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "File%02zu", i + 1);
        text += std::string(key) + "=" + entries[i].name + "\r\n";
    }
    for (const IndexEntry& entry : entries) {
        text += "\r\n[" + entry.name + "]\r\n";
        text += "Size=" + std::to_string(entry.size) + "\r\n";
        text += "SHA1=" + entry.sha1 + "\r\n";
        text += "TargetPath=" + entry.targetPath + "\r\n";
        text += "Type=" + entry.type + "\r\n";
        text += "State=" + entry.state + "\r\n";
        text += "NeedVerify=" + entry.needVerify + "\r\n";
        text += "IsX86File=" + entry.isX86File + "\r\n";
        // An entry with an empty URL writes no URL line; this is how an override with an empty URL
        // drops the line.
        if (!entry.url.empty())
            text += "URL=" + entry.url + "\r\n";
    }
    return text;
}

} // namespace varden::publish
