/*
 * POSIX file helpers that report failures as FileError with the strerror text. WriteFileAtomic
 * creates a fresh hidden file in the target's folder, writes and fsyncs all data, closes it and
 * only then renames it over the target; if any step throws, it unlinks the temporary file.
 * UniqueFd closes descriptors during exception unwinding, and DirectoryLock makes processes take
 * turns through flock on a folder descriptor.
 */
#include "common/FileIo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <string_view>

namespace varden::bank {
namespace {

[[noreturn]] void ThrowErrno(std::string_view action, const std::filesystem::path& path, int error)
{
    throw FileError(std::string(action) + " " + path.string() + ": " + std::strerror(error));
}

// Closes a descriptor on every path unless ownership was given up.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { if (fd_ >= 0) ::close(fd_); }
    int get() const { return fd_; }
    // Closes now and reports the error close() returned, 0 on success.
    int Close()
    {
        // fd_ becomes -1 before closing, so the destructor never closes the descriptor a second
        // time, even when close fails.
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

std::filesystem::path TemporarySibling(const std::filesystem::path& target)
{
    // The generator is seeded once per thread; together with the pid it makes name collisions
    // unlikely, and O_EXCL below catches the rest.
    static thread_local std::mt19937_64 random{std::random_device{}()};
    std::filesystem::path name = "." + target.filename().string() + ".tmp-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(random() % 1000000000);
    // The temporary file sits in the target's folder, so the final rename stays within one file
    // system.
    return target.parent_path() / name;
}

// Creates a new file beside `target` that did not exist before.
int CreateTemporarySibling(const std::filesystem::path& target, mode_t mode, std::filesystem::path& created)
{
    // O_EXCL refuses existing names, so a collision retries with a new name, up to 100 times; any
    // other open error throws at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        created = TemporarySibling(target);
        const int fd = ::open(created.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EEXIST)
            ThrowErrno("cannot create a temporary file for", target, errno);
    }
    ThrowErrno("cannot create a temporary file for", target, EEXIST);
}

void WriteAll(int fd, std::span<const std::uint8_t> data, const std::filesystem::path& path)
{
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            ThrowErrno("cannot write", path, errno);
        // write may store fewer bytes than asked; the rest is retried from where it stopped.
        data = data.subspan(static_cast<std::size_t>(written));
    }
}

void WriteAndRename(int rawFd, const std::filesystem::path& temporary, const std::filesystem::path& target,
                    std::span<const std::uint8_t> data)
{
    // Taking ownership first means a throw from WriteAll or fsync still closes the descriptor
    // before WriteFileAtomic unlinks the file.
    UniqueFd fd(rawFd);
    WriteAll(fd.get(), data, temporary);
    if (::fsync(fd.get()) != 0)
        ThrowErrno("cannot flush", temporary, errno);
    // A failed close counts as a failed write, so the target is not replaced with that file.
    if (const int error = fd.Close(); error != 0)
        ThrowErrno("cannot close", temporary, error);
    if (::rename(temporary.c_str(), target.c_str()) != 0)
        ThrowErrno("cannot replace", target, errno);
}

} // namespace

Bytes ReadFilePrefix(const std::filesystem::path& path, std::size_t maxBytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        ThrowErrno("cannot open", path, errno);
    // The buffer is allocated at full size up front and shrunk to what was read; an empty file or
    // maxBytes 0 gives an empty result.
    Bytes data(maxBytes);
    std::size_t filled = 0;
    while (filled < maxBytes) {
        const ssize_t got = ::read(fd.get(), data.data() + filled, maxBytes - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            ThrowErrno("cannot read", path, errno);
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    data.resize(filled);
    return data;
}

void WriteFileAtomic(const std::filesystem::path& target, std::span<const std::uint8_t> data, mode_t mode)
{
    std::filesystem::path temporary;
    const int fd = CreateTemporarySibling(target, mode, temporary);
    try {
        WriteAndRename(fd, temporary, target, data);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
}

DirectoryLock::DirectoryLock(const std::filesystem::path& dir)
    : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ < 0)
        ThrowErrno("cannot open folder", dir, errno);
    // This blocks until the lock is free and retries on EINTR. The constructor closes the
    // descriptor itself on failure because a throwing constructor never runs the destructor.
    while (::flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        const int error = errno;
        ::close(fd_);
        ThrowErrno("cannot lock folder", dir, error);
    }
}

// Closing the descriptor releases the flock.
DirectoryLock::~DirectoryLock() { ::close(fd_); }

} // namespace varden::bank
