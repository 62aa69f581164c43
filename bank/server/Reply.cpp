/*
 * Implements reply bodies and error pages. A Body is one of three kinds fixed by its factory
 * (in-memory text, a shared open file, or generated filler), and Produce hands any byte range of
 * it to a sink: text in one call, file and filler contents in pieces of at most 256 KiB, so large
 * bodies are never held whole in memory. OpenFile owns a read-only descriptor and records its size
 * once at open; reads go through pread at explicit offsets, so one file can be shared by several
 * producers. StatusReply builds a small HTML page titled from ReasonPhrase.
 */
#include "server/Reply.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "server/service/RequestXml.h"

namespace varden::bankserver {
namespace {

// Upper bound on each piece handed to a sink for file and filler bodies, and the size of the file
// read buffer.
constexpr std::size_t kChunk = 256 * 1024;

} // namespace

// O_CLOEXEC keeps the descriptor out of child processes. The size is taken once here and never
// refreshed, so a file that shrinks later shows up as a short read in Produce.
OpenFile::OpenFile(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), size_(0)
{
    if (fd_ < 0)
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat info {};
    if (::fstat(fd_, &info) != 0) {
        // errno is saved before close, which may overwrite it, so the message reports the fstat
        // failure itself.
        const int error = errno;
        ::close(fd_);
        throw std::runtime_error("cannot examine " + path.string() + ": " + std::strerror(error));
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

OpenFile::~OpenFile() { ::close(fd_); }

long long OpenFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t length) const
{
    for (;;) {
        // pread takes the offset explicitly and leaves the file position alone, so readers sharing
        // one OpenFile do not disturb each other; a call cut short by a signal is retried.
        const ssize_t got = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        return got;
    }
}

Body Body::Text(std::string text)
{
    Body body;
    body.kind_ = Kind::Text;
    body.text_ = std::move(text);
    return body;
}

Body Body::File(std::shared_ptr<const OpenFile> file)
{
    Body body;
    body.kind_ = Kind::File;
    body.file_ = std::move(file);
    return body;
}

Body Body::Filler(std::uint64_t size)
{
    Body body;
    body.kind_ = Kind::Filler;
    body.fillerSize_ = size;
    return body;
}

std::uint64_t Body::size() const
{
    switch (kind_) {
    case Kind::Text:
        return text_.size();
    case Kind::File:
        return file_->size();
    case Kind::Filler:
        return fillerSize_;
    }
    return 0;
}

bool Body::Produce(std::uint64_t offset, std::uint64_t length, const Sink& sink) const
{
    const std::uint64_t total = size();
    // An offset past the end is refused, while an offset equal to the size gives an empty range
    // and succeeds.
    if (offset > total)
        return false;
    // Clamps the range to the body: size 1000, offset 900, length 500 gives length 100.
    length = std::min(length, total - offset);
    switch (kind_) {
    case Kind::Text:
        // An empty range skips the sink and counts as success.
        return length == 0 || sink(text_.data() + offset, static_cast<std::size_t>(length));
    case Kind::Filler: {
        // Built once and shared by every call; each piece sent is a prefix of it.
        static const std::string kFiller(kChunk, 'x');
        while (length > 0) {
            const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
            if (!sink(kFiller.data(), piece))
                return false;
            length -= piece;
        }
        return true;
    }
    case Kind::File: {
        std::unique_ptr<char[]> buffer(new char[kChunk]);
        while (length > 0) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, kChunk));
            const long long got = file_->ReadAt(offset, buffer.get(), want);
            if (got <= 0)
                return false; // an error, or the file shrank under us
            if (!sink(buffer.get(), static_cast<std::size_t>(got)))
                return false;
            offset += static_cast<std::uint64_t>(got);
            length -= static_cast<std::uint64_t>(got);
        }
        return true;
    }
    }
    return false;
}

std::string_view ReasonPhrase(int status)
{
    struct Phrase {
        int status;
        std::string_view text;
    };
    static constexpr std::array<Phrase, 24> kPhrases = {{
        {100, "Continue"},       {200, "OK"},
        {201, "Created"},        {204, "No Content"},
        {206, "Partial Content"}, {301, "Moved Permanently"},
        {302, "Found"},          {304, "Not Modified"},
        {400, "Bad Request"},    {401, "Unauthorized"},
        {403, "Forbidden"},      {404, "Not Found"},
        {405, "Method Not Allowed"}, {408, "Request Timeout"},
        {410, "Gone"},           {413, "Payload Too Large"},
        {416, "Range Not Satisfiable"}, {429, "Too Many Requests"},
        {500, "Internal Server Error"}, {501, "Not Implemented"},
        {502, "Bad Gateway"},    {503, "Service Unavailable"},
        {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
    }};
    for (const Phrase& phrase : kPhrases) {
        if (phrase.status == status)
            return phrase.text;
    }
    // Unknown codes get a generic phrase: 418 gives the title "418 Status".
    return "Status";
}

Reply StatusReply(int status, std::string_view detail)
{
    Reply reply;
    reply.status = status;
    const std::string title = std::to_string(status) + " " + std::string(ReasonPhrase(status));
    std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + title +
                       "</title></head><body><h1>" + title + "</h1>";
    // The detail is escaped before it enters the page; the title needs no escaping because it is a
    // number plus a phrase from the fixed table.
    if (!detail.empty())
        page += "<p>" + EscapeXmlText(detail) + "</p>";
    page += "</body></html>\n";
    reply.body = Body::Text(std::move(page));
    return reply;
}

} // namespace varden::bankserver
