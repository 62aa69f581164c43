// Small file helpers shared by the bank's programs: bounded reads and writes
// that replace their target only once the new content is complete on disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <stdexcept>
#include <vector>

namespace varden::bank {

using Bytes = std::vector<std::uint8_t>;

class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads at most `maxBytes` bytes from the start of `path`. A caller that must
// know whether a file exceeds a limit asks for limit + 1 bytes.
Bytes ReadFilePrefix(const std::filesystem::path& path, std::size_t maxBytes);

// Writes `data` to a new file beside `target` and renames it over `target`.
// On failure the temporary file is removed and `target` is left as it was.
// `mode` is the permission of the new file before the process umask applies.
void WriteFileAtomic(const std::filesystem::path& target, std::span<const std::uint8_t> data,
                     mode_t mode = 0666);

// Holds an exclusive lock on a folder (flock on the folder itself) for its
// lifetime, so processes that fill the same folder take turns.
class DirectoryLock {
public:
    explicit DirectoryLock(const std::filesystem::path& dir);
    DirectoryLock(const DirectoryLock&) = delete;
    DirectoryLock& operator=(const DirectoryLock&) = delete;
    ~DirectoryLock();

private:
    int fd_;
};

} // namespace varden::bank
