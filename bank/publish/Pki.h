// The test PKI: a root CA and the certificates it issues (template signer,
// code signer, TLS server for localhost and the varden.test hosts), written as
// PEM files that the builds, the demo bank and the tests share. Beside them
// stand signers that the program must refuse: a look-alike template signer
// under a root of its own (rogue-root, rogue-signer) and a template signer of
// the test root whose validity ended long ago (expired-signer), and the demo
// bank's expired TLS server certificate (server-expired).
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/OpenSslPtr.h"

namespace varden::publish {

// Every file of a complete set.
inline constexpr std::array<std::string_view, 17> kTestPkiFiles = {
    "root.pem",           "root.key",           "root.der",           "template-signer.pem",
    "template-signer.key", "code-signer.pem",   "code-signer.key",    "server.pem",
    "server.key",         "rogue-root.pem",     "rogue-root.key",     "rogue-signer.pem",
    "rogue-signer.key",   "expired-signer.pem", "expired-signer.key",
    "server-expired.pem", "server-expired.key",
};

struct PkiInitResult {
    bool alreadyComplete = false;              // nothing was written
    std::vector<std::filesystem::path> written; // in the order written
};

// True when every file of the set is present in `dir`.
bool TestPkiComplete(const std::filesystem::path& dir);

// Creates `dir` if needed and writes a fresh set into it, unless it already
// holds a complete one, which is left untouched. An incomplete set is removed
// first, so an interrupted run never leaves a complete but mixed set. Runs on
// the same folder are serialised by a lock on the folder.
PkiInitResult InitTestPki(const std::filesystem::path& dir);

// A TLS server certificate for `dnsNames` (the first is also the common
// name) and `subjectKey`, issued by `issuerCert` with `issuerKey`, valid
// from a day ago for `validDays` days. The demo bank makes its deliberately
// bad certificates with it (another root, another name).
bank::X509Ptr IssueServerCertificate(X509* issuerCert, EVP_PKEY* issuerKey, EVP_PKEY* subjectKey,
                                     const std::vector<std::string>& dnsNames, int validDays = 365);

} // namespace varden::publish
