// The test PKI as its users see it: chains that verify against root.pem,
// the names and usages each certificate must carry, and a second run that
// changes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <tuple>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "TestSupport.h"
#include "common/OpenSslPtr.h"
#include "common/Pem.h"
#include "publish/Pki.h"

namespace {

using namespace varden::bank;
using namespace varden::testing;
using varden::publish::InitTestPki;

constexpr long kDay = 24 * 60 * 60;

X509Ptr LoadCert(const std::filesystem::path& path)
{
    const Bytes pem = ReadBytes(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return X509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

EvpPkeyPtr LoadKey(const std::filesystem::path& path)
{
    const Bytes pem = ReadBytes(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string NameEntry(X509_NAME* name, int nid)
{
    const int index = X509_NAME_get_index_by_NID(name, nid, -1);
    if (index < 0)
        return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                       static_cast<std::size_t>(ASN1_STRING_length(data)));
}

// -1: extension absent, else 0 or 1.
int Critical(X509* cert, int nid)
{
    const int index = X509_get_ext_by_NID(cert, nid, -1);
    return index < 0 ? -1 : X509_EXTENSION_get_critical(X509_get_ext(cert, index));
}

// Verifies `leaf` with a store that trusts only `root`; returns the
// verification error (X509_V_OK on success).
int VerifyAgainst(X509* root, X509* leaf, int purpose = 0)
{
    X509StorePtr store(X509_STORE_new());
    EXPECT_EQ(1, X509_STORE_add_cert(store.get(), root));
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    EXPECT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr));
    if (purpose != 0) {
        EXPECT_EQ(1, X509_STORE_CTX_set_purpose(ctx.get(), purpose));
    }
    if (X509_verify_cert(ctx.get()) == 1)
        return X509_V_OK;
    const int error = X509_STORE_CTX_get_error(ctx.get());
    return error == X509_V_OK ? X509_V_ERR_UNSPECIFIED : error;
}

// Seconds from now to `time` (negative in the past).
long SecondsFromNow(const ASN1_TIME* time)
{
    int days = 0, seconds = 0;
    EXPECT_EQ(1, ASN1_TIME_diff(&days, &seconds, nullptr, time));
    return days * kDay + seconds;
}

std::vector<std::string> DnsNames(X509* cert)
{
    std::vector<std::string> names;
    using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, OpenSslDeleter<GENERAL_NAMES_free>>;
    GeneralNamesPtr san(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    for (int i = 0; san && i < sk_GENERAL_NAME_num(san.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(san.get(), i);
        EXPECT_EQ(GEN_DNS, name->type);
        if (name->type == GEN_DNS)
            names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                               static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
    return names;
}

struct FileStamp {
    Bytes content;
    std::filesystem::file_time_type written;
    std::uintmax_t inode;
    bool operator==(const FileStamp&) const = default;
};

std::map<std::string, FileStamp> Snapshot(const std::filesystem::path& dir)
{
    std::map<std::string, FileStamp> files;
    for (const std::string& name : ListDir(dir)) {
        struct stat st{};
        EXPECT_EQ(0, ::stat((dir / name).c_str(), &st));
        files[name] = {ReadBytes(dir / name), std::filesystem::last_write_time(dir / name), st.st_ino};
    }
    return files;
}

const std::vector<std::string> kAllFiles = {
    "bank-ca.key",     "bank-ca.pem",
    "code-signer.key", "code-signer.pem", "expired-signer.key", "expired-signer.pem",
    "password.key",    "password.pem",
    "rogue-root.key",  "rogue-root.pem",  "rogue-signer.key",   "rogue-signer.pem",
    "root.der",        "root.key",        "root.pem",           "server-expired.key",
    "server-expired.pem", "server.key",   "server.pem",         "template-ca.key",
    "template-ca.pem", "template-signer.key",
    "template-signer.pem",
};

// Every certificate of the set with the stem of its issuer.
const std::pair<const char*, const char*> kIssuers[] = {
    {"root", "root"},
    {"template-ca", "template-ca"},
    {"template-signer", "template-ca"},
    {"code-signer", "root"},
    {"server", "root"},
    {"bank-ca", "root"},
    {"password", "root"},
    {"rogue-root", "rogue-root"},
    {"rogue-signer", "rogue-root"},
    {"expired-signer", "template-ca"},
    {"server-expired", "root"},
};

const std::string kTemplateUsage(varden::publish::kTestTemplateSigningUsage);

// The extended key usages of `cert` as dotted OIDs; empty without the
// extension.
std::vector<std::string> ExtendedUsages(X509* cert)
{
    std::vector<std::string> usages;
    using UsagesPtr = std::unique_ptr<EXTENDED_KEY_USAGE, OpenSslDeleter<EXTENDED_KEY_USAGE_free>>;
    UsagesPtr eku(static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
    for (int i = 0; eku && i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
        char text[128] = {};
        OBJ_obj2txt(text, sizeof(text), sk_ASN1_OBJECT_value(eku.get(), i), 1);
        usages.emplace_back(text);
    }
    return usages;
}

// One PKI for the read-only checks; key generation takes a moment.
class TestPki : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new TempDir;
        result_ = new varden::publish::PkiInitResult(InitTestPki(dir_->path() / "pki"));
    }
    static void TearDownTestSuite()
    {
        delete result_;
        delete dir_;
    }
    static std::filesystem::path File(const std::string& name) { return dir_->path() / "pki" / name; }
    static X509Ptr Cert(const std::string& stem) { return LoadCert(File(stem + ".pem")); }

    static TempDir* dir_;
    static varden::publish::PkiInitResult* result_;
};

TempDir* TestPki::dir_ = nullptr;
varden::publish::PkiInitResult* TestPki::result_ = nullptr;

TEST_F(TestPki, WritesTheWholeSetIntoANewFolder)
{
    EXPECT_FALSE(result_->alreadyComplete);
    EXPECT_EQ(kAllFiles, ListDir(dir_->path() / "pki"));
    EXPECT_EQ(kAllFiles.size(), result_->written.size());
}

TEST_F(TestPki, LeavesVerifyAgainstTheRootAlone)
{
    const X509Ptr root = Cert("root");
    ASSERT_TRUE(root);
    EXPECT_EQ(X509_V_OK, VerifyAgainst(root.get(), root.get()));
    const std::tuple<const char*, const char*, int> leaves[] = {
        {"template-signer", "template-ca", 0},
        {"code-signer", "root", 0},
        {"server", "root", X509_PURPOSE_SSL_SERVER},
    };
    for (const auto& [stem, anchor, purpose] : leaves) {
        SCOPED_TRACE(stem);
        const X509Ptr leaf = Cert(stem);
        ASSERT_TRUE(leaf);
        EXPECT_EQ(X509_V_OK, VerifyAgainst(Cert(anchor).get(), leaf.get(), purpose));
        // A leaf is no anchor for another leaf.
        EXPECT_NE(X509_V_OK, VerifyAgainst(leaf.get(), Cert("server").get()));
    }
}

// The signers kept for negative tests fail for one reason each.
TEST_F(TestPki, RogueAndExpiredSignersFailForTheirOneReason)
{
    struct NegativeCase {
        const char* stem;
        const char* anchor;
        int error;
    };
    const NegativeCase cases[] = {
        {"rogue-signer", "template-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"rogue-signer", "rogue-root", X509_V_OK},
        {"rogue-root", "template-ca", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
        {"template-signer", "rogue-root", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        // The template CA and the root each vouch for their own certificates only.
        {"template-signer", "root", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"code-signer", "template-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"server", "template-ca", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"expired-signer", "template-ca", X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const NegativeCase& c : cases) {
        SCOPED_TRACE(std::string(c.stem) + " against " + c.anchor);
        EXPECT_EQ(c.error, VerifyAgainst(Cert(c.anchor).get(), Cert(c.stem).get()));
    }
    // Apart from its dates the expired signer is a good one.
    X509StorePtr store(X509_STORE_new());
    X509_STORE_add_cert(store.get(), Cert("template-ca").get());
    X509_STORE_set_flags(store.get(), X509_V_FLAG_NO_CHECK_TIME);
    X509StoreCtxPtr ctx(X509_STORE_CTX_new());
    const X509Ptr expired = Cert("expired-signer");
    ASSERT_EQ(1, X509_STORE_CTX_init(ctx.get(), store.get(), expired.get(), nullptr));
    EXPECT_EQ(1, X509_verify_cert(ctx.get()));
}

TEST_F(TestPki, SubjectsAndIssuers)
{
    struct SubjectCase {
        const char* stem;
        const char* commonName;
        const char* organization;
    };
    const SubjectCase cases[] = {
        {"root", "Varden Test Root CA", ""},
        {"template-ca", "Varden Template CA", ""},
        {"template-signer", "Varden Template Signer", ""},
        {"code-signer", "Varden Test Code Signing", "Varden Bank Test"},
        {"server", "localhost", ""},
        {"bank-ca", "Varden Test Bank CA", ""},
        {"password", "Varden Test Password Service", "Varden Bank Test"},
        {"rogue-root", "Varden Rogue Root CA", ""},
        {"rogue-signer", "Varden Template Signer", ""},
        {"expired-signer", "Varden Expired Signer", ""},
        {"server-expired", "localhost", ""},
    };
    ASSERT_EQ(std::size(kIssuers), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const SubjectCase& c = cases[i];
        SCOPED_TRACE(c.stem);
        ASSERT_STREQ(c.stem, kIssuers[i].first);
        const X509Ptr cert = Cert(c.stem);
        const X509Ptr issuer = Cert(kIssuers[i].second);
        EXPECT_EQ(c.commonName, NameEntry(X509_get_subject_name(cert.get()), NID_commonName));
        EXPECT_EQ(c.organization, NameEntry(X509_get_subject_name(cert.get()), NID_organizationName));
        EXPECT_EQ(0, X509_NAME_cmp(X509_get_subject_name(issuer.get()), X509_get_issuer_name(cert.get())));
        EXPECT_EQ(2, X509_get_version(cert.get())); // v3
        EXPECT_EQ(NID_sha256WithRSAEncryption, X509_get_signature_nid(cert.get()));
    }
}

TEST_F(TestPki, RootsAreCriticalCasForCertificatesAndCrls)
{
    for (const char* stem : {"root", "template-ca", "rogue-root"}) {
        SCOPED_TRACE(stem);
        const X509Ptr root = Cert(stem);
        EXPECT_EQ(1, Critical(root.get(), NID_basic_constraints));
        EXPECT_EQ(1, X509_check_ca(root.get()));
        EXPECT_EQ(1, Critical(root.get(), NID_key_usage));
        EXPECT_EQ(static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN), X509_get_key_usage(root.get()));
        EXPECT_NE(nullptr, X509_get0_subject_key_id(root.get()));
    }
}

// The template-signing usage is what tells a template signer apart: only
// the template CA and its signers (and the look-alike) carry it.
TEST_F(TestPki, LeafUsages)
{
    struct UsageCase {
        const char* stem;
        uint32_t keyUsage;
        std::vector<std::string> extendedKeyUsages;
        const char* issuer;
    };
    const UsageCase cases[] = {
        {"template-signer", KU_DIGITAL_SIGNATURE, {kTemplateUsage}, "template-ca"},
        {"code-signer", KU_DIGITAL_SIGNATURE, {"1.3.6.1.5.5.7.3.3"}, "root"},
        {"server", KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT, {"1.3.6.1.5.5.7.3.1"}, "root"},
        {"password", KU_KEY_ENCIPHERMENT, {}, "root"},
        {"rogue-signer", KU_DIGITAL_SIGNATURE, {kTemplateUsage}, "rogue-root"},
        {"expired-signer", KU_DIGITAL_SIGNATURE, {kTemplateUsage}, "template-ca"},
    };
    for (const UsageCase& c : cases) {
        SCOPED_TRACE(c.stem);
        const X509Ptr root = Cert(c.issuer);
        const X509Ptr cert = Cert(c.stem);
        EXPECT_EQ(0, X509_check_ca(cert.get()));
        EXPECT_EQ(c.keyUsage, X509_get_key_usage(cert.get()));
        EXPECT_EQ(c.extendedKeyUsages, ExtendedUsages(cert.get()));
        EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(root.get()), X509_get0_authority_key_id(cert.get())));
    }
}

TEST_F(TestPki, TemplateCaIssuesTemplateSignersOnly)
{
    const X509Ptr ca = Cert("template-ca");
    EXPECT_EQ(std::vector<std::string>{kTemplateUsage}, ExtendedUsages(ca.get()));
    EXPECT_EQ(0, X509_get_pathlen(ca.get())) << "no CA below it";
    EXPECT_TRUE(ExtendedUsages(Cert("root").get()).empty());
}

TEST_F(TestPki, BankCaIsAnIntermediateOfTheRoot)
{
    const X509Ptr root = Cert("root");
    const X509Ptr ca = Cert("bank-ca");
    EXPECT_EQ(1, X509_check_ca(ca.get()));
    EXPECT_EQ(0, X509_get_pathlen(ca.get())) << "no CA below it";
    EXPECT_EQ(static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN), X509_get_key_usage(ca.get()));
    EXPECT_TRUE(ExtendedUsages(ca.get()).empty());
    EXPECT_EQ(0, ASN1_OCTET_STRING_cmp(X509_get0_subject_key_id(root.get()), X509_get0_authority_key_id(ca.get())));
}

TEST_F(TestPki, ServerNamesCoverTheLocalHosts)
{
    const X509Ptr server = Cert("server");
    EXPECT_EQ((std::vector<std::string>{"localhost", "www.varden.test", "ebank.varden.test", "ca.varden.test"}),
              DnsNames(server.get()));
    for (const char* host : {"localhost", "www.varden.test", "ebank.varden.test", "ca.varden.test"}) {
        SCOPED_TRACE(host);
        EXPECT_EQ(1, X509_check_host(server.get(), host, 0, 0, nullptr));
    }
    for (const char* host : {"varden.test", "evil.varden.test", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        EXPECT_NE(1, X509_check_host(server.get(), host, 0, 0, nullptr));
    }
}

TEST_F(TestPki, ValidityStartsADayAgoAndLeavesEndBeforeTheRoot)
{
    for (const char* stem :
         {"root", "template-ca", "template-signer", "code-signer", "server", "bank-ca", "password", "rogue-root",
          "rogue-signer"}) {
        SCOPED_TRACE(stem);
        const X509Ptr cert = Cert(stem);
        const std::string name(stem);
        const X509Ptr root =
            Cert(name.starts_with("rogue") ? "rogue-root" : name.starts_with("template") ? "template-ca" : "root");
        EXPECT_NEAR(-kDay, SecondsFromNow(X509_get0_notBefore(cert.get())), 300);
        EXPECT_LE(SecondsFromNow(X509_get0_notAfter(cert.get())), SecondsFromNow(X509_get0_notAfter(root.get())));
        const long rootLife = SecondsFromNow(X509_get0_notAfter(root.get()));
        EXPECT_GE(rootLife, 3650 * kDay);
        EXPECT_LE(rootLife, 3653 * kDay);
    }
}

TEST_F(TestPki, ExpiredSignerWasValidFromThreeToTwoYearsAgo)
{
    const X509Ptr cert = Cert("expired-signer");
    EXPECT_NEAR(-(3 * 365 + 1) * kDay, SecondsFromNow(X509_get0_notBefore(cert.get())), 300);
    EXPECT_NEAR(-2 * 365 * kDay, SecondsFromNow(X509_get0_notAfter(cert.get())), 300);
}

// The demo bank's expired server certificate differs from the good one in
// its dates alone: same names, same root, same usage.
TEST_F(TestPki, ExpiredServerCertificateFailsOnlyForItsDates)
{
    const X509Ptr expired = Cert("server-expired");
    EXPECT_EQ(DnsNames(Cert("server").get()), DnsNames(expired.get()));
    EXPECT_EQ(X509_V_ERR_CERT_HAS_EXPIRED, VerifyAgainst(Cert("root").get(), expired.get()));
    EXPECT_NEAR(-2 * 365 * kDay, SecondsFromNow(X509_get0_notBefore(expired.get())), 300);
    EXPECT_NEAR(-365 * kDay, SecondsFromNow(X509_get0_notAfter(expired.get())), 300);
    EXPECT_EQ(1, X509_check_host(expired.get(), "ebank.varden.test", 0, 0, nullptr));
    EXPECT_NE(0u, X509_get_extended_key_usage(expired.get()) & XKU_SSL_SERVER);
}

TEST_F(TestPki, SerialsArePositiveLargeAndDistinct)
{
    std::set<std::string> serials;
    for (const auto& [stem, issuer] : kIssuers) {
        SCOPED_TRACE(stem);
        const X509Ptr cert = Cert(stem);
        BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
        EXPECT_FALSE(BN_is_negative(serial.get()));
        EXPECT_GE(BN_num_bits(serial.get()), 64);
        char* hex = BN_bn2hex(serial.get());
        serials.insert(hex);
        OPENSSL_free(hex);
    }
    EXPECT_EQ(std::size(kIssuers), serials.size());
}

TEST_F(TestPki, KeysArePkcs8Rsa2048MatchingTheirCertificates)
{
    for (const auto& [stem, issuer] : kIssuers) {
        SCOPED_TRACE(stem);
        const Bytes pem = ReadBytes(File(std::string(stem) + ".key"));
        EXPECT_EQ("-----BEGIN PRIVATE KEY-----", std::string(pem.begin(), pem.begin() + 27));
        const EvpPkeyPtr key = LoadKey(File(std::string(stem) + ".key"));
        ASSERT_TRUE(key);
        EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "RSA"));
        EXPECT_EQ(2048, EVP_PKEY_get_bits(key.get()));
        EXPECT_EQ(1, X509_check_private_key(Cert(stem).get(), key.get()));
        // Private keys are readable by their owner only.
        const auto perms = std::filesystem::status(File(std::string(stem) + ".key")).permissions();
        EXPECT_EQ(std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                  perms & std::filesystem::perms::all);
    }
}

TEST_F(TestPki, RootDerIsTheRootCertificate)
{
    const Bytes der = ReadBytes(File("root.der"));
    const unsigned char* in = der.data();
    const X509Ptr fromDer(d2i_X509(nullptr, &in, static_cast<long>(der.size())));
    ASSERT_TRUE(fromDer);
    EXPECT_EQ(der.data() + der.size(), in);
    EXPECT_EQ(0, X509_cmp(fromDer.get(), Cert("root").get()));
}

// --- runs on a folder that already holds something -----------------------

TEST(PkiInit, SecondRunLeavesACompleteSetUntouched)
{
    TempDir dir;
    InitTestPki(dir.path());
    const auto before = Snapshot(dir.path());
    const varden::publish::PkiInitResult again = InitTestPki(dir.path());
    EXPECT_TRUE(again.alreadyComplete);
    EXPECT_TRUE(again.written.empty());
    EXPECT_TRUE(before == Snapshot(dir.path()));
}

// Whether the certificate `stem` of `dir` was signed by its issuer there.
bool IssuedInSet(const std::filesystem::path& dir, const std::string& stem, const std::string& issuer)
{
    const X509Ptr cert = LoadCert(dir / (stem + ".pem"));
    const X509Ptr issuerCert = LoadCert(dir / (issuer + ".pem"));
    return cert && issuerCert && X509_check_issued(issuerCert.get(), cert.get()) == X509_V_OK &&
           X509_verify(cert.get(), X509_get0_pubkey(issuerCert.get())) == 1 &&
           X509_check_private_key(cert.get(), LoadKey(dir / (stem + ".key")).get()) == 1;
}

std::vector<std::string> Names(const std::vector<std::filesystem::path>& paths)
{
    std::vector<std::string> names;
    for (const auto& path : paths)
        names.push_back(path.filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Files that are missing are made from the issuers in the folder; every
// other file stays as it was, byte for byte and inode for inode.
TEST(PkiInit, MakesOnlyWhatIsMissingAndKeepsTheRest)
{
    const std::vector<std::vector<std::string>> removedCases = {
        {"server.key", "server.pem"},
        {"root.der"},
        // A set written before the negative-test signers existed.
        {"rogue-root.pem", "rogue-root.key", "rogue-signer.pem", "rogue-signer.key", "expired-signer.pem",
         "expired-signer.key"},
        // A set written before the password service's key existed.
        {"password.pem", "password.key"},
    };
    for (const auto& removed : removedCases) {
        SCOPED_TRACE(::testing::PrintToString(removed));
        TempDir dir;
        InitTestPki(dir.path());
        for (const std::string& name : removed)
            std::filesystem::remove(dir / name);
        WriteBytes(dir / "unrelated.txt", ToBytes("kept"));
        auto before = Snapshot(dir.path());

        const varden::publish::PkiInitResult result = InitTestPki(dir.path());
        EXPECT_FALSE(result.alreadyComplete);
        std::vector<std::string> sortedRemoved = removed;
        std::sort(sortedRemoved.begin(), sortedRemoved.end());
        EXPECT_EQ(sortedRemoved, Names(result.written));
        EXPECT_EQ(kAllFiles.size() - removed.size(), result.kept.size());

        auto after = Snapshot(dir.path());
        for (const std::string& name : removed)
            after.erase(name);
        EXPECT_TRUE(before == after) << "kept files are untouched";
        for (const auto& [stem, issuer] : kIssuers) {
            SCOPED_TRACE(stem);
            EXPECT_TRUE(IssuedInSet(dir.path(), stem, issuer));
        }
        EXPECT_EQ(ReadBytes(dir / "root.der"), CertificateToDer(LoadCert(dir / "root.pem").get()));
    }
}

// A folder whose files do not fit together is refused with the file named
// and left alone; --force makes those files (and what they issued) anew and
// keeps the rest.
TEST(PkiInit, InconsistentSetIsRefusedUnlessForced)
{
    struct Case {
        const char* why;
        std::function<void(const std::filesystem::path&)> damage;
        const char* named;                 // in the refusal
        std::vector<std::string> remade;   // stems made anew by --force
    };
    const auto remove = [](std::vector<std::string> names) {
        return [names](const std::filesystem::path& dir) {
            for (const std::string& name : names)
                std::filesystem::remove(dir / name);
        };
    };
    const Case cases[] = {
        {"a certificate without its key", remove({"server.key"}), "server.pem", {"server"}},
        {"a key without its certificate", remove({"code-signer.pem"}), "code-signer.key", {"code-signer"}},
        {"the root gone, its certificates there", remove({"root.pem", "root.key"}), "code-signer.pem",
         {"root", "code-signer", "server", "bank-ca", "password", "server-expired"}},
        {"a template signer of an older layout, issued by the root",
         [](const std::filesystem::path& dir) {
             // What an older set held: the template signer under the test root.
             const X509Ptr root = LoadCert(dir / "root.pem");
             const EvpPkeyPtr rootKey = LoadKey(dir / "root.key");
             const EvpPkeyPtr key = LoadKey(dir / "template-signer.key");
             const X509Ptr cert = varden::publish::IssueServerCertificate(root.get(), rootKey.get(), key.get(),
                                                                         {"Varden Template Signer"});
             WriteBytes(dir / "template-signer.pem", ToBytes(CertificateToPem(cert.get())));
         },
         "template-signer.pem", {"template-signer"}},
        {"a rogue signer made before signers carried the template usage",
         [](const std::filesystem::path& dir) {
             const X509Ptr root = LoadCert(dir / "rogue-root.pem");
             const EvpPkeyPtr rootKey = LoadKey(dir / "rogue-root.key");
             const EvpPkeyPtr key = LoadKey(dir / "rogue-signer.key");
             const X509Ptr cert = varden::publish::IssueServerCertificate(root.get(), rootKey.get(), key.get(),
                                                                         {"Varden Template Signer"});
             WriteBytes(dir / "rogue-signer.pem", ToBytes(CertificateToPem(cert.get())));
         },
         "rogue-signer.pem", {"rogue-signer"}},
        {"a certificate that does not read",
         [](const std::filesystem::path& dir) { WriteBytes(dir / "template-ca.pem", ToBytes("not a certificate")); },
         "template-ca.pem", {"template-ca", "template-signer", "expired-signer"}},
        {"a key that is not the certificate's",
         [](const std::filesystem::path& dir) {
             std::filesystem::copy_file(dir / "server.key", dir / "code-signer.key",
                                        std::filesystem::copy_options::overwrite_existing);
         },
         "code-signer.key", {"code-signer"}},
        {"root.der that is not root.pem",
         [](const std::filesystem::path& dir) {
             WriteBytes(dir / "root.der", CertificateToDer(LoadCert(dir / "rogue-root.pem").get()));
         },
         "root.der", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        InitTestPki(dir.path());
        c.damage(dir.path());
        const auto damaged = Snapshot(dir.path());

        try {
            InitTestPki(dir.path());
            ADD_FAILURE() << "not refused";
        } catch (const varden::publish::PkiInitRefused& refused) {
            EXPECT_NE(std::string::npos, std::string(refused.what()).find(c.named)) << refused.what();
            EXPECT_NE(std::string::npos, std::string(refused.what()).find("--force")) << refused.what();
        }
        EXPECT_TRUE(damaged == Snapshot(dir.path())) << "a refused run changes nothing";

        const varden::publish::PkiInitResult forced = InitTestPki(dir.path(), /*force=*/true);
        for (const auto& [stem, issuer] : kIssuers) {
            SCOPED_TRACE(stem);
            EXPECT_TRUE(IssuedInSet(dir.path(), stem, issuer));
            const bool remade = std::find(c.remade.begin(), c.remade.end(), stem) != c.remade.end();
            const auto kept = std::find(forced.kept.begin(), forced.kept.end(), dir / (std::string(stem) + ".pem"));
            EXPECT_EQ(!remade, kept != forced.kept.end());
            if (!remade) {
                EXPECT_EQ(damaged.at(std::string(stem) + ".pem"), Snapshot(dir.path()).at(std::string(stem) + ".pem"));
            }
        }
        EXPECT_EQ(ReadBytes(dir / "root.der"), CertificateToDer(LoadCert(dir / "root.pem").get()));
        EXPECT_TRUE(InitTestPki(dir.path()).alreadyComplete) << "the forced set is whole";
    }
}

TEST(PkiInit, FolderPathThatIsAFileIsAnError)
{
    TempDir dir;
    WriteBytes(dir / "taken", ToBytes("x"));
    EXPECT_THROW(InitTestPki(dir / "taken"), std::exception);
    EXPECT_EQ(ToBytes("x"), ReadBytes(dir / "taken"));
}

} // namespace
