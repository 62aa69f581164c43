// Direct access to the connection behind a request, for the fault switches
// that must break HTTP framing or the connection itself: the HTTP library
// always frames its responses correctly, so those answers are written here
// by hand and the connection is then ended, which makes the library's own
// attempt to answer fail harmlessly.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <optional>

namespace varden::bankserver {

struct RawConnection {
    int fd = -1;
    SSL* ssl = nullptr; // null on plain HTTP
};

// The socket (and TLS session) that carries `request`: from the TLS session
// when there is one, else found among the process's sockets by the
// connection's local and remote ports.
std::optional<RawConnection> ConnectionOf(const httplib::Request& request);

// Writes all of `data`; false when the peer is gone.
bool RawWrite(const RawConnection& connection, const char* data, std::size_t length);

// Ends the connection after a hand-written answer: TLS close_notify, then
// FIN, then a short wait (at most `lingerMs`) for the peer to finish, so the
// peer reads everything sent before the socket closes.
void RawFinish(const RawConnection& connection, int lingerMs = 2000);

// Aborts the connection now with a TCP reset. The descriptor stays open (the
// HTTP library closes it) but carries nothing more.
void RawReset(const RawConnection& connection);

} // namespace varden::bankserver
