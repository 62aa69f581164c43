/*
 * Builds and keeps up the test PKI folder. A fixed table of certificate profiles, listed in
 * issuing order, drives InitTestPki. For each profile, Inspect checks whether the PEM certificate
 * and key already in the folder are a matching pair signed by the issuer chosen earlier in the
 * same run. Pairs that pass are kept, and the rest are issued anew with IssueCertificate. New
 * pairs are held in memory as PkiFile entries and written only after every profile has been
 * decided and no problem has refused the run. The root also goes out in DER, and
 * IssueServerCertificate reuses the same helpers for a caller's issuer and host names.
 */
#include "publish/Pki.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/FileIo.h"
#include "common/OpenSslError.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"

namespace varden::publish {
namespace {

using bank::CheckOpenSsl;
using bank::EvpPkeyPtr;
using bank::X509Ptr;

// RSA size of every generated key, for CAs and leaves alike.
constexpr unsigned kRsaBits = 2048;
constexpr int kRootDays = 3652; // ten years
constexpr int kLeafDays = 1826; // five years, inside the root's life
// BN_rand forces the top bit, so each serial is exactly 127 bits: 16 content bytes with a high
// byte from 0x40 to 0x7F, so the INTEGER is positive and needs no leading zero.
constexpr int kSerialBits = 127;

// One X509v3 extension as OpenSSL config text. Only the pointer is stored, so the text must
// outlive any profile or vector that holds it.
struct Extension {
    int nid;
    const char* value;
};

// fileStem names the .pem/.key pair and is the name other profiles use as issuerStem. An
// issuerStem must name a profile earlier in kProfiles, because InitTestPki looks it up with
// map::at, which throws for an issuer not yet decided.
struct CertProfile {
    const char* fileStem;
    const char* commonName;
    const char* organization; // empty: no O in the subject
    const char* issuerStem;   // nullptr: the certificate signs itself
    int validFromDays;        // both relative to now
    int validToDays;
    std::vector<Extension> extensions;
};

// Self-signed root: no pathlen limit and no authority key identifier.
const std::vector<Extension> kCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
};

// An intermediate CA under the root: it issues the customers' bank
// certificates and stands for the CA's intermediates in the certificate-chain
// document.
const std::vector<Extension> kIntermediateCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

// Copied into a std::string because Extension::value needs a NUL-terminated pointer. It is defined
// above the two vectors that take c_str() from it, so it is constructed before them.
const std::string kTemplateUsage(kTestTemplateSigningUsage);

// The template CA issues template signers and nothing else: no CA below it,
// and its own extended key usage allows template signing only.
const std::vector<Extension> kTemplateCaExtensions = {
    {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"},
    {NID_key_usage, "critical,keyCertSign,cRLSign"},
    {NID_ext_key_usage, kTemplateUsage.c_str()},
    {NID_subject_key_identifier, "hash"},
};

// The leaf under the template CA: not a CA, signs only, and carries the same template-signing
// usage as its issuer.
const std::vector<Extension> kTemplateSignerExtensions = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature"},
    {NID_ext_key_usage, kTemplateUsage.c_str()},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid:always"},
};

// In issuing order: every issuer comes before the certificates it signs.
const CertProfile kProfiles[] = {
    {"root", "Varden Test Root CA", "", nullptr, -1, kRootDays, kCaExtensions},
    {"template-ca", "Varden Template CA", "", nullptr, -1, kRootDays, kTemplateCaExtensions},
    {"template-signer", "Varden Template Signer", "", "template-ca", -1, kLeafDays, kTemplateSignerExtensions},
    {
        "code-signer", "Varden Test Code Signing", "Varden Bank Test", "root", -1, kLeafDays,
        {
            {NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature"},
            {NID_ext_key_usage, "codeSigning"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"},
        },
    },
    {
        "server", "localhost", "", "root", -1, kLeafDays,
        {
            {NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, "DNS:localhost,DNS:www.varden.test,DNS:ebank.varden.test,DNS:ca.varden.test"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"},
        },
    },
    {"bank-ca", "Varden Test Bank CA", "", "root", -1, kLeafDays, kIntermediateCaExtensions},
    // The bank's password service: the password control seals the typed
    // trade password to this certificate's key, the bank opens it.
    {
        "password", "Varden Test Password Service", "Varden Bank Test", "root", -1, kLeafDays,
        {
            {NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,keyEncipherment"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"},
        },
    },
    // Signers the program must refuse. The rogue signer carries the real
    // signer's name and usage; only its root tells it apart.
    {"rogue-root", "Varden Rogue Root CA", "", nullptr, -1, kRootDays, kCaExtensions},
    {"rogue-signer", "Varden Template Signer", "", "rogue-root", -1, kLeafDays, kTemplateSignerExtensions},
    // Valid from three years ago to two years ago.
    {"expired-signer", "Varden Expired Signer", "", "template-ca", -(3 * 365 + 1), -2 * 365,
     kTemplateSignerExtensions},
    // The demo bank's expired TLS server certificate: the real names and
    // root, valid from two years ago to a year ago.
    {
        "server-expired", "localhost", "", "root", -2 * 365, -365,
        {
            {NID_basic_constraints, "critical,CA:FALSE"},
            {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
            {NID_ext_key_usage, "serverAuth"},
            {NID_subject_alt_name, "DNS:localhost,DNS:www.varden.test,DNS:ebank.varden.test,DNS:ca.varden.test"},
            {NID_subject_key_identifier, "hash"},
            {NID_authority_key_identifier, "keyid:always"},
        },
    },
};

// The root also goes out in DER, for the tools that install it.
constexpr std::string_view kRootStem = "root";
// Belongs only to the root; TestPkiFiles and InitTestPki both attach it by comparing against
// kRootStem.
constexpr std::string_view kRootDer = "root.der";

// A subject key and its certificate, owned together; when this certificate issues others, this key
// signs them.
struct Issued {
    EvpPkeyPtr key;
    X509Ptr cert;
};

// One file waiting to be written; 0644 for certificates and the DER root, 0600 for private keys.
struct PkiFile {
    std::string name;
    bank::Bytes content;
    mode_t mode;
};

EvpPkeyPtr GenerateRsaKey()
{
    // EVP_RSA_gen returns null on failure, which CheckOpenSsl turns into an error.
    EvpPkeyPtr key(EVP_RSA_gen(kRsaBits));
    CheckOpenSsl(key != nullptr, "EVP_RSA_gen");
    return key;
}

void SetRandomSerial(X509* cert)
{
    bank::BignumPtr serial(BN_new());
    CheckOpenSsl(serial != nullptr, "BN_new");
    // Top bit set: never zero, always the same length, always positive.
    CheckOpenSsl(BN_rand(serial.get(), kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1, "BN_rand (serial)");
    // Writes into the serial INTEGER the certificate already owns, replacing its contents.
    CheckOpenSsl(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) != nullptr, "BN_to_ASN1_INTEGER");
}

void AddNameEntry(X509_NAME* name, int nid, const char* value)
{
    // Length -1 reads the value up to its NUL; loc -1 appends and set 0 starts a new RDN, so
    // entries appear in call order.
    CheckOpenSsl(X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8,
                                            reinterpret_cast<const unsigned char*>(value), -1, -1, 0) == 1,
                 std::string("X509_NAME_add_entry_by_NID ") + OBJ_nid2sn(nid));
}

// O comes before CN when present. For example, code-signer gets O=Varden Bank Test, CN=Varden Test
// Code Signing, while an empty organization leaves O out.
void SetSubject(X509* cert, const CertProfile& profile)
{
    X509_NAME* name = X509_get_subject_name(cert);
    if (*profile.organization != '\0')
        AddNameEntry(name, NID_organizationName, profile.organization);
    AddNameEntry(name, NID_commonName, profile.commonName);
}

void SetValidity(X509* cert, int fromDays, int toDays)
{
    // Both times are now plus the given days, with a zero-second offset. For expired-signer, -1096
    // and -730 give a window that closed two years ago.
    CheckOpenSsl(X509_time_adj_ex(X509_getm_notBefore(cert), fromDays, 0, nullptr) != nullptr,
                 "X509_time_adj_ex (notBefore)");
    CheckOpenSsl(X509_time_adj_ex(X509_getm_notAfter(cert), toDays, 0, nullptr) != nullptr,
                 "X509_time_adj_ex (notAfter)");
}

void AddExtension(X509* cert, X509* issuer, const Extension& extension)
{
    X509V3_CTX ctx;
    // Issuer and subject go into the context so that "hash" can hash the subject's public key and
    // "keyid:always" can read the issuer's subject key identifier.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    bank::X509ExtensionPtr ext(X509V3_EXT_nconf_nid(nullptr, &ctx, extension.nid, extension.value));
    CheckOpenSsl(ext != nullptr, std::string("X509V3_EXT_nconf_nid ") + OBJ_nid2sn(extension.nid));
    CheckOpenSsl(X509_add_ext(cert, ext.get(), -1) == 1, std::string("X509_add_ext ") + OBJ_nid2sn(extension.nid));
}

// Issues a certificate for `profile` signed by `issuer`; without an issuer
// the certificate signs itself.
Issued IssueCertificate(const CertProfile& profile, const Issued* issuer)
{
    // The key is generated first, so the public key is set before the extensions that hash it.
    Issued issued{GenerateRsaKey(), X509Ptr(X509_new())};
    X509* cert = issued.cert.get();
    CheckOpenSsl(cert != nullptr, "X509_new");
    // Self-signed case: the certificate is its own issuer and its own key signs it, so the issuer
    // name equals the subject name.
    X509* issuerCert = issuer ? issuer->cert.get() : cert;
    EVP_PKEY* issuerKey = issuer ? issuer->key.get() : issued.key.get();

    CheckOpenSsl(X509_set_version(cert, X509_VERSION_3) == 1, "X509_set_version");
    SetRandomSerial(cert);
    SetSubject(cert, profile);
    // Copied from the issuer's subject. SetSubject must run before this, or a self-signed
    // certificate would get an empty issuer name.
    CheckOpenSsl(X509_set_issuer_name(cert, X509_get_subject_name(issuerCert)) == 1, "X509_set_issuer_name");
    SetValidity(cert, profile.validFromDays, profile.validToDays);
    // Must come before AddExtension, since subjectKeyIdentifier "hash" reads this key.
    CheckOpenSsl(X509_set_pubkey(cert, issued.key.get()) == 1, "X509_set_pubkey");
    for (const Extension& extension : profile.extensions)
        AddExtension(cert, issuerCert, extension);
    // Signing comes last, since any field changed afterwards would break the signature.
    CheckOpenSsl(X509_sign(cert, issuerKey, EVP_sha256()) > 0, std::string("X509_sign ") + profile.fileStem);
    return issued;
}

bank::Bytes ToBytes(const std::string& text) { return bank::Bytes(text.begin(), text.end()); }

void AddPemPair(std::vector<PkiFile>& files, const char* stem, const Issued& issued)
{
    // The certificate is readable by all, the private key by its owner only.
    files.push_back({std::string(stem) + ".pem", ToBytes(bank::CertificateToPem(issued.cert.get())), 0644});
    files.push_back({std::string(stem) + ".key", ToBytes(bank::PrivateKeyToPkcs8Pem(issued.key.get())), 0600});
}

// The extended key usages a certificate carries, as dotted OIDs; empty when it
// has none.
std::set<std::string> UsagesOf(X509* cert)
{
    std::set<std::string> usages;
    // Returns a freshly decoded list that this function frees. Null covers both a missing
    // extension and one that fails to decode.
    auto* list = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
    if (list == nullptr)
        return usages;
    for (int i = 0; i < sk_ASN1_OBJECT_num(list); ++i) {
        char text[128] = {};
        // The last argument 1 forces dotted numbers, so short names and OIDs compare alike; for
        // example, serverAuth becomes 1.3.6.1.5.5.7.3.1.
        OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(list, i), 1);
        usages.insert(text);
    }
    EXTENDED_KEY_USAGE_free(list);
    return usages;
}

// The usages a profile asks for, written as short names or dotted OIDs.
std::set<std::string> UsagesOf(const CertProfile& profile)
{
    std::set<std::string> usages;
    for (const Extension& extension : profile.extensions) {
        if (extension.nid != NID_ext_key_usage)
            continue;
        // Splits the config text on commas. For example, "critical,codeSigning" yields "critical",
        // which is skipped, and "codeSigning", which is turned into its dotted OID to match
        // UsagesOf(X509*).
        std::string rest = extension.value;
        size_t start = 0;
        // The <= lets a trailing comma yield one empty word, which is skipped.
        while (start <= rest.size()) {
            const size_t end = rest.find(',', start);
            const std::string word = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (!word.empty() && word != "critical") {
                ASN1_OBJECT* object = OBJ_txt2obj(word.c_str(), 0);
                char text[128] = {};
                if (object != nullptr)
                    OBJ_obj2txt(text, sizeof(text), object, 1);
                ASN1_OBJECT_free(object);
                // A word OpenSSL cannot resolve is kept as written, so it never equals a
                // certificate's dotted OID and the pair is reported.
                usages.insert(text[0] != '\0' ? text : word);
            }
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    return usages;
}

// What a run found for one certificate of the set.
struct Found {
    Issued issued;          // both set when kept
    std::string problem;    // empty: kept or missing
};

// Loads the pair of `profile` and checks it against its issuer as kept.
Found Inspect(const std::filesystem::path& dir, const CertProfile& profile, const Issued* issuer,
              bool issuerRemade)
{
    Found found;
    const std::string pemName = std::string(profile.fileStem) + ".pem";
    const std::string keyName = std::string(profile.fileStem) + ".key";
    std::error_code error;
    // exists returns false on error, so an entry that cannot be checked is treated as absent.
    const bool hasPem = std::filesystem::exists(dir / pemName, error);
    const bool hasKey = std::filesystem::exists(dir / keyName, error);
    // Neither file is present: no problem, and the empty Found tells InitTestPki to issue this
    // profile.
    if (!hasPem && !hasKey)
        return found;
    if (!hasPem) {
        found.problem = keyName + ": a key without its certificate " + pemName;
        return found;
    }
    if (!hasKey) {
        found.problem = pemName + ": a certificate without its key " + keyName;
        return found;
    }
    try {
        found.issued.cert = bank::ReadCertificatePem(dir / pemName);
        found.issued.key = bank::ReadPrivateKeyPem(dir / keyName);
    } catch (const std::exception& readError) {
        // Empties the OpenSSL error queue so errors from the failed read do not linger into later
        // calls.
        bank::DrainOpenSslErrors();
        found.issued = {};
        found.problem = pemName + ": cannot be read (" + readError.what() + ")";
        return found;
    }
    if (X509_check_private_key(found.issued.cert.get(), found.issued.key.get()) != 1) {
        bank::DrainOpenSslErrors();
        found.problem = keyName + ": not the key of " + pemName;
    } else if (issuerRemade) {
        found.problem = pemName + ": issued by " + profile.issuerStem + ".pem, which is missing or made anew";
    } else {
        // A root is checked against its own public key.
        X509* issuerCert = issuer ? issuer->cert.get() : found.issued.cert.get();
        EVP_PKEY* issuerKey = X509_get0_pubkey(issuerCert);
        // X509_check_issued compares names and key identifiers; X509_verify then checks the
        // signature itself with the issuer's public key.
        const bool signedByIssuer = X509_check_issued(issuerCert, found.issued.cert.get()) == X509_V_OK &&
                                    issuerKey != nullptr && X509_verify(found.issued.cert.get(), issuerKey) == 1;
        bank::DrainOpenSslErrors();
        if (!signedByIssuer)
            found.problem = pemName + ": not signed by " + (issuer ? std::string(profile.issuerStem) : "itself") +
                            " as the set's " + profile.fileStem + " must be";
        else if (UsagesOf(found.issued.cert.get()) != UsagesOf(profile))
            // A set made before the certificate carried its present usages.
            found.problem = pemName + ": its extended key usages are not the ones the set's " + profile.fileStem +
                            " carries now";
    }
    // Any problem discards what was loaded, so the caller sees a null certificate and issues anew.
    if (!found.problem.empty())
        found.issued = {};
    return found;
}

bool SameBytes(const std::filesystem::path& path, const bank::Bytes& content)
{
    try {
        // Reads one byte more than expected, so a longer file compares unequal instead of matching
        // on its prefix. A read failure also counts as different.
        return bank::ReadFilePrefix(path, content.size() + 1) == content;
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

std::vector<std::string> TestPkiFiles()
{
    std::vector<std::string> names;
    // Order follows kProfiles, .pem then .key, with root.der right after the root's pair.
    for (const CertProfile& profile : kProfiles) {
        names.push_back(std::string(profile.fileStem) + ".pem");
        names.push_back(std::string(profile.fileStem) + ".key");
        if (profile.fileStem == kRootStem)
            names.emplace_back(kRootDer);
    }
    return names;
}

bool TestPkiComplete(const std::filesystem::path& dir)
{
    for (const std::string& name : TestPkiFiles()) {
        std::error_code error;
        // Only presence as regular files is checked, not whether they match. An error counts as
        // missing.
        if (!std::filesystem::is_regular_file(dir / name, error))
            return false;
    }
    return true;
}

bank::X509Ptr IssueServerCertificate(X509* issuerCert, EVP_PKEY* issuerKey, EVP_PKEY* subjectKey,
                                     const std::vector<std::string>& dnsNames, int validDays)
{
    // Guards front() below, whose name becomes the common name.
    if (dnsNames.empty())
        throw std::invalid_argument("a server certificate needs at least one name");
    X509Ptr cert(X509_new());
    CheckOpenSsl(cert != nullptr, "X509_new");
    CheckOpenSsl(X509_set_version(cert.get(), X509_VERSION_3) == 1, "X509_set_version");
    SetRandomSerial(cert.get());
    AddNameEntry(X509_get_subject_name(cert.get()), NID_commonName, dnsNames.front().c_str());
    CheckOpenSsl(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) == 1, "X509_set_issuer_name");
    // Starts a day before now, like the -1 of the profiles.
    SetValidity(cert.get(), -1, validDays);
    CheckOpenSsl(X509_set_pubkey(cert.get(), subjectKey) == 1, "X509_set_pubkey");
    std::string altNames;
    for (const std::string& name : dnsNames)
        altNames += (altNames.empty() ? "DNS:" : ",DNS:") + name;
    // Holds altNames.c_str(), so altNames must outlive this vector.
    const std::vector<Extension> extensions = {
        {NID_basic_constraints, "critical,CA:FALSE"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "serverAuth"},
        {NID_subject_alt_name, altNames.c_str()},
        {NID_subject_key_identifier, "hash"},
        {NID_authority_key_identifier, "keyid:always"},
    };
    for (const Extension& extension : extensions)
        AddExtension(cert.get(), issuerCert, extension);
    CheckOpenSsl(X509_sign(cert.get(), issuerKey, EVP_sha256()) > 0, "X509_sign (server certificate)");
    return cert;
}

PkiInitResult InitTestPki(const std::filesystem::path& dir, bool force)
{
    PkiInitResult result;
    std::filesystem::create_directories(dir);
    // Two builds starting at once must not each write half a set.
    const bank::DirectoryLock lock(dir);

    // Decide for every certificate, in issuing order, whether it stays; a
    // certificate whose issuer is made anew cannot stay.
    std::map<std::string, Issued> issued;
    // Whether each stem got a new key this run; later profiles read it through issuerRemade.
    std::map<std::string, bool> remade;
    std::vector<std::string> problems;
    std::vector<PkiFile> files;
    for (const CertProfile& profile : kProfiles) {
        // at() throws if the issuer has not been decided yet, which the order of kProfiles rules
        // out.
        const Issued* issuer = profile.issuerStem ? &issued.at(profile.issuerStem) : nullptr;
        const bool issuerRemade = profile.issuerStem && remade.at(profile.issuerStem);
        Found found = Inspect(dir, profile, issuer, issuerRemade);
        // Kept only with no problem and a loaded certificate. A missing pair has neither, so it is
        // issued anew without being reported.
        const bool keep = found.problem.empty() && found.issued.cert != nullptr;
        if (!found.problem.empty())
            problems.push_back(found.problem);
        if (keep) {
            issued[profile.fileStem] = std::move(found.issued);
            result.kept.push_back(dir / (std::string(profile.fileStem) + ".pem"));
            result.kept.push_back(dir / (std::string(profile.fileStem) + ".key"));
        } else {
            // The new pair also goes into the map, so later profiles under this stem are signed
            // with the new key. Without force, these files are built but never written once a
            // problem exists.
            Issued& made = issued[profile.fileStem] = IssueCertificate(profile, issuer);
            AddPemPair(files, profile.fileStem, made);
        }
        // Recorded for both outcomes, so every later child finds its issuer with at().
        remade[profile.fileStem] = !keep;
        if (profile.fileStem == kRootStem) {
            // DER of whichever root is in the map, kept or new.
            const bank::Bytes der = bank::CertificateToDer(issued.at(profile.fileStem).cert.get());
            std::error_code error;
            // A root.der that differs from a kept root.pem is a problem. A missing root.der is
            // not; it is simply written.
            if (keep && std::filesystem::exists(dir / kRootDer, error) && !SameBytes(dir / kRootDer, der))
                problems.push_back(std::string(kRootDer) + ": not the certificate of root.pem");
            // With a new root the DER is always rewritten; with a kept root, only when the file is
            // missing or differs.
            if (!keep || !SameBytes(dir / kRootDer, der))
                files.push_back({std::string(kRootDer), der, 0644});
            else
                result.kept.push_back(dir / kRootDer);
        }
    }
    // The refusal comes before any write, so the folder is untouched.
    if (!problems.empty() && !force) {
        std::string message = dir.string() + " holds a test PKI that cannot be completed without replacing "
                              "part of it; nothing was changed:";
        for (const std::string& problem : problems)
            message += "\n  " + problem;
        message += "\n'pki init --force' makes these anew, with what they issued, and keeps the rest";
        throw PkiInitRefused(message, problems);
    }
    // Nothing to write means every profile was kept and root.der already matched.
    if (files.empty()) {
        result.alreadyComplete = true;
        return result;
    }
    for (const PkiFile& file : files) {
        // Each file is written atomically in issuing order, so written lists files as they were
        // made.
        bank::WriteFileAtomic(dir / file.name, file.content, file.mode);
        result.written.push_back(dir / file.name);
    }
    return result;
}

} // namespace varden::publish
