#include "server/RawConnection.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace varden::bankserver {
namespace {

bool SamePort(const sockaddr_storage& address, int port)
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port) == port;
    return false;
}

// The connected socket whose local port is `localPort` and whose peer's port
// is `remotePort`. On loopback that pair names one connection, and the
// thread serving it keeps it open while we look.
int FindSocket(int localPort, int remotePort)
{
    struct CloseDir {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, CloseDir> dir(::opendir("/proc/self/fd"));
    if (!dir)
        return -1;
    const int own = ::dirfd(dir.get());
    while (const dirent* entry = ::readdir(dir.get())) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0' || fd == own || fd <= STDERR_FILENO)
            continue;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
            !SamePort(local, localPort))
            continue;
        sockaddr_storage peer{};
        length = sizeof peer;
        if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            SamePort(peer, remotePort))
            return static_cast<int>(fd);
    }
    return -1;
}

} // namespace

std::optional<RawConnection> ConnectionOf(const httplib::Request& request)
{
    RawConnection connection;
    if (request.ssl) {
        connection.ssl = const_cast<SSL*>(request.ssl);
        connection.fd = SSL_get_fd(connection.ssl);
    } else {
        connection.fd = FindSocket(request.local_port, request.remote_port);
    }
    if (connection.fd < 0)
        return std::nullopt;
    return connection;
}

bool RawWrite(const RawConnection& connection, const char* data, std::size_t length)
{
    while (length > 0) {
        ssize_t written = 0;
        if (connection.ssl) {
            std::size_t done = 0;
            if (SSL_write_ex(connection.ssl, data, length, &done) != 1)
                return false;
            written = static_cast<ssize_t>(done);
        } else {
            written = ::send(connection.fd, data, length, MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

void RawFinish(const RawConnection& connection, int lingerMs)
{
    if (connection.ssl)
        SSL_shutdown(connection.ssl);
    ::shutdown(connection.fd, SHUT_WR);
    // Read and drop whatever the peer still sends until it closes, so that
    // closing with unread bytes does not turn into a reset that could destroy
    // data the peer has not read yet.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
    char scratch[4096];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return;
        pollfd poller{connection.fd, POLLIN, 0};
        if (::poll(&poller, 1, static_cast<int>(left.count())) <= 0)
            return;
        const ssize_t got = ::recv(connection.fd, scratch, sizeof scratch, 0);
        if (got <= 0)
            return;
    }
}

void RawReset(const RawConnection& connection)
{
    // Disconnecting an established TCP socket sends RST at once.
    linger noLinger{1, 0};
    ::setsockopt(connection.fd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof noLinger);
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(connection.fd, &unspecified, sizeof unspecified);
}

} // namespace varden::bankserver
