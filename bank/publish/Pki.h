// The test PKI: a root CA and the certificates it issues (code signer, TLS
// server for localhost and the varden.test hosts, the intermediate bank CA
// that issues customers' certificates, the password service whose key opens
// the sealed trade passwords), a template CA of its own
// that issues template signers only (the program's template-signer anchor in
// the test profile), written as PEM files that the builds, the demo bank and
// the tests share. Beside them stand certificates that the program must
// refuse: a look-alike template signer under a root of its own (rogue-root,
// rogue-signer), a template signer whose validity ended long ago
// (expired-signer), and the demo bank's expired TLS server certificate
// (server-expired).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/OpenSslPtr.h"

namespace varden::publish {

// The extended key usage that marks a template signer in the test profile.
// It lies under the private-enterprise arc set aside for examples and
// documentation; a release deployment names an OID under the bank's own arc.
inline constexpr std::string_view kTestTemplateSigningUsage = "1.3.6.1.4.1.32473.1.1";

// Every file of a complete set, in the order they are made.
std::vector<std::string> TestPkiFiles();

struct PkiInitResult {
    bool alreadyComplete = false;                 // nothing was written
    std::vector<std::filesystem::path> kept;      // files that were there and stay
    std::vector<std::filesystem::path> written;   // in the order written
};

// A folder whose set cannot be completed without replacing files that are
// there: a certificate without its key (or the reverse), a file that does
// not read, a certificate that its issuer in the set did not sign. Nothing
// was changed. problems() names each file and why.
class PkiInitRefused : public std::runtime_error {
public:
    PkiInitRefused(const std::string& message, std::vector<std::string> problems)
        : std::runtime_error(message), problems_(std::move(problems)) {}
    const std::vector<std::string>& problems() const { return problems_; }

private:
    std::vector<std::string> problems_;
};

// True when every file of the set is present in `dir`.
bool TestPkiComplete(const std::filesystem::path& dir);

// Creates `dir` if needed and makes what is missing of the set, keeping every
// certificate and key that is there and consistent: a missing certificate is
// issued by the issuer already in the folder, so a folder that holds a whole
// set is left untouched and an older set gains only its new members. When
// something there is inconsistent (see PkiInitRefused) the run refuses and
// changes nothing, unless `force`: then each inconsistent certificate is made
// anew with a new key, and so is every certificate that a re-made issuer
// signs. Runs on the same folder are serialised by a lock on the folder.
PkiInitResult InitTestPki(const std::filesystem::path& dir, bool force = false);

// A TLS server certificate for `dnsNames` (the first is also the common
// name) and `subjectKey`, issued by `issuerCert` with `issuerKey`, valid
// from a day ago for `validDays` days. The demo bank makes its deliberately
// bad certificates with it (another root, another name).
bank::X509Ptr IssueServerCertificate(X509* issuerCert, EVP_PKEY* issuerKey, EVP_PKEY* subjectKey,
                                     const std::vector<std::string>& dnsNames, int validDays = 365);

} // namespace varden::publish
