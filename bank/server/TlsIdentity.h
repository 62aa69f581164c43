// The certificates the HTTPS ports present: the test PKI's server
// certificate, and two made at start-up for the TLS fault switches, both for
// the server's own key: one for the same names under the rogue root
// (untrusted; the rogue root travels in the chain so a client sees where it
// ends) and one of the test root for "wrong.varden.test" only (wrong name);
// and the test PKI's expired server certificate (server-expired.pem).
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <vector>

#include "common/OpenSslPtr.h"
#include "server/Faults.h"

namespace varden::bankserver {

inline constexpr const char* kWrongName = "wrong.varden.test";

struct TlsIdentity {
    bank::X509Ptr cert;
    bank::EvpPkeyPtr key;
    std::vector<bank::X509Ptr> chain; // sent after the leaf
};

class TlsIdentities {
public:
    // Reads server.pem/.key, server-expired.pem/.key, root.pem/.key and
    // rogue-root.pem/.key from the test PKI folder and issues the two fault
    // certificates.
    explicit TlsIdentities(const std::filesystem::path& pkiDir);

    const TlsIdentity& For(TlsMode mode) const;

private:
    TlsIdentity normal_;
    TlsIdentity untrusted_;
    TlsIdentity wrongName_;
    TlsIdentity expired_;
};

// What the certificate callback consults at each handshake.
struct TlsSetup {
    const TlsIdentities& identities;
    FaultStore& faults;
};

// Sets up a server context: TLS 1.2 and later, no session resumption (a
// resumed session would skip the certificate and hide a switch), and a
// certificate callback that picks the identity of the fault set in force at
// each handshake. `setup` must outlive the context.
bool ConfigureServerContext(SSL_CTX& ctx, TlsSetup& setup);

// The TLS mode a connection's handshake was made with.
TlsMode HandshakeMode(const SSL* ssl);

} // namespace varden::bankserver
