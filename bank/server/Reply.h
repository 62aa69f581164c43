// What a route answers, before the fault switches and the transport see it:
// a status, headers and a body that is text, an open file or filler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varden::bankserver {

// A file held open while its reply is being sent.
class OpenFile {
public:
    // Throws std::runtime_error when the file cannot be opened.
    explicit OpenFile(const std::filesystem::path& path);
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    std::uint64_t size() const { return size_; }
    // Reads up to `length` bytes at `offset`; returns the count, 0 at the
    // end, -1 on error.
    long long ReadAt(std::uint64_t offset, char* buffer, std::size_t length) const;

private:
    int fd_;
    std::uint64_t size_;
};

class Body {
public:
    using Sink = std::function<bool(const char* data, std::size_t length)>;

    static Body Text(std::string text);
    static Body File(std::shared_ptr<const OpenFile> file);
    static Body Filler(std::uint64_t size); // 'x' repeated

    std::uint64_t size() const;
    // The text when the body is held in memory, else nullptr.
    const std::string* text() const { return kind_ == Kind::Text ? &text_ : nullptr; }

    // Hands the bytes [offset, offset + length) to `sink` in pieces. Stops
    // and returns false when `sink` does or the file cannot be read.
    bool Produce(std::uint64_t offset, std::uint64_t length, const Sink& sink) const;

private:
    enum class Kind { Text, File, Filler };
    Kind kind_ = Kind::Text;
    std::string text_;
    std::shared_ptr<const OpenFile> file_;
    std::uint64_t fillerSize_ = 0;
};

struct Reply {
    int status = 200;
    std::string contentType = "text/html; charset=utf-8";
    Body body = Body::Text({});
    std::vector<std::pair<std::string, std::string>> headers;
    std::string note; // for the log line, e.g. why a download was refused
};

// A small page (or plain text) naming `status`, for errors.
Reply StatusReply(int status, std::string_view detail = {});
std::string_view ReasonPhrase(int status);

} // namespace varden::bankserver
