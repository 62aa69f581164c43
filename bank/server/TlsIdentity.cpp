/*
 * Builds the four server identities once from the test PKI and hands one out per handshake. The
 * constructor loads the normal and expired pairs and issues two fault certificates for the normal
 * key: one under the rogue root carrying the normal certificate's DNS names, and one under the
 * test root for the wrong name only. ConfigureServerContext installs the normal identity as the
 * context default and registers SelectCertificate. At each handshake, that callback reads the
 * fault set in force, loads the matching identity into the connection and records the mode in the
 * connection's ex data, where HandshakeMode reads it back.
 */
#include "server/TlsIdentity.h"

#include <cstdint>
#include <string>

#include "common/OpenSslError.h"
#include "common/Pem.h"
#include "publish/Pki.h"
#include "server/Log.h"

namespace varden::bankserver {
namespace {

// The fault certificates live as long as the demo bank runs, at most days.
constexpr int kFaultCertDays = 30;

int ModeIndex()
{
    // Allocated once per process on first use (static initialisation is thread-safe) and shared by
    // the setter in SelectCertificate and by HandshakeMode.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

bank::EvpPkeyPtr CopyKey(EVP_PKEY* key)
{
    // Takes an extra reference so that the fault identity and the normal identity each own, and
    // each free, the same key.
    bank::CheckOpenSsl(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref");
    return bank::EvpPkeyPtr(key);
}

int SelectCertificate(SSL* ssl, void* arg)
{
    TlsSetup& setup = *static_cast<TlsSetup*>(arg);
    // Read at every handshake, so a change of fault switches applies to the next connection
    // without touching the context.
    const TlsMode mode = setup.faults.Current()->tls;
    const TlsIdentity& identity = setup.identities.For(mode);
    STACK_OF(X509)* chain = sk_X509_new_null();
    if (!chain)
        return 0;
    // sk_X509_push adds no references: the stack only borrows the certificates, which is why a
    // plain sk_X509_free releases it below.
    for (const bank::X509Ptr& cert : identity.chain)
        sk_X509_push(chain, cert.get());
    // The call takes its own references to everything it keeps.
    const int ok = SSL_use_cert_and_key(ssl, identity.cert.get(), identity.key.get(), chain, 1);
    sk_X509_free(chain);
    if (ok != 1)
        return 0;
    // Stores mode + 1 so that an empty slot, on a connection where nothing was stored, reads back
    // as Normal in HandshakeMode.
    SSL_set_ex_data(ssl, ModeIndex(), reinterpret_cast<void*>(static_cast<std::intptr_t>(mode) + 1));
    if (mode != TlsMode::Normal)
        LogLine("tls: handshake with the " + std::string(TlsModeName(mode)) + " certificate (fault)");
    return 1;
}

} // namespace

TlsIdentities::TlsIdentities(const std::filesystem::path& pkiDir)
{
    normal_.cert = bank::ReadCertificatePem(pkiDir / "server.pem");
    normal_.key = bank::ReadPrivateKeyPem(pkiDir / "server.key");
    bank::CheckOpenSsl(X509_check_private_key(normal_.cert.get(), normal_.key.get()) == 1,
                       "server.key does not belong to server.pem");

    const bank::X509Ptr root = bank::ReadCertificatePem(pkiDir / "root.pem");
    const bank::EvpPkeyPtr rootKey = bank::ReadPrivateKeyPem(pkiDir / "root.key");
    bank::X509Ptr rogueRoot = bank::ReadCertificatePem(pkiDir / "rogue-root.pem");
    const bank::EvpPkeyPtr rogueKey = bank::ReadPrivateKeyPem(pkiDir / "rogue-root.key");

    // The same names as the real certificate, from its subject alternative names.
    std::vector<std::string> names;
    GENERAL_NAMES* altNames =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(normal_.cert.get(), NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; altNames && i < sk_GENERAL_NAME_num(altNames); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(altNames, i);
        if (name->type == GEN_DNS) {
            const ASN1_STRING* text = name->d.dNSName;
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                               static_cast<std::size_t>(ASN1_STRING_length(text)));
        }
    }
    GENERAL_NAMES_free(altNames);
    // With no DNS names in the real certificate, the untrusted one is issued for localhost.
    if (names.empty())
        names.emplace_back("localhost");

    // Same key and names as the normal certificate but signed by the rogue root, so a client sees
    // the expected names under an unknown issuer.
    untrusted_.cert = publish::IssueServerCertificate(rogueRoot.get(), rogueKey.get(), normal_.key.get(), names,
                                                      kFaultCertDays);
    untrusted_.key = CopyKey(normal_.key.get());
    // Moved into the chain only after its last use as the issuer above; it is sent after the leaf.
    untrusted_.chain.push_back(std::move(rogueRoot));

    wrongName_.cert = publish::IssueServerCertificate(root.get(), rootKey.get(), normal_.key.get(), {kWrongName},
                                                      kFaultCertDays);
    wrongName_.key = CopyKey(normal_.key.get());

    expired_.cert = bank::ReadCertificatePem(pkiDir / "server-expired.pem");
    expired_.key = bank::ReadPrivateKeyPem(pkiDir / "server-expired.key");
    bank::CheckOpenSsl(X509_check_private_key(expired_.cert.get(), expired_.key.get()) == 1,
                       "server-expired.key does not belong to server-expired.pem");
}

const TlsIdentity& TlsIdentities::For(TlsMode mode) const
{
    switch (mode) {
    case TlsMode::Untrusted:
        return untrusted_;
    case TlsMode::WrongName:
        return wrongName_;
    case TlsMode::Expired:
        return expired_;
    case TlsMode::Normal:
        break;
    }
    return normal_;
}

bool ConfigureServerContext(SSL_CTX& ctx, TlsSetup& setup)
{
    const TlsIdentity& normal = setup.identities.For(TlsMode::Normal);
    // The context default is the normal identity; SelectCertificate replaces it per connection.
    if (SSL_CTX_use_certificate(&ctx, normal.cert.get()) != 1 || SSL_CTX_use_PrivateKey(&ctx, normal.key.get()) != 1)
        return false;
    SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION);
    // Session cache and tickets are both turned off, so every connection does a full handshake and
    // passes through the certificate callback.
    SSL_CTX_set_session_cache_mode(&ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(&ctx, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_num_tickets(&ctx, 0);
    SSL_CTX_set_cert_cb(&ctx, SelectCertificate, &setup);
    return true;
}

TlsMode HandshakeMode(const SSL* ssl)
{
    const auto stored = reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, ModeIndex()));
    // Zero means no mode was stored; any other value is the mode plus one.
    return stored == 0 ? TlsMode::Normal : static_cast<TlsMode>(stored - 1);
}

} // namespace varden::bankserver
