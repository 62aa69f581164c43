// File digests, the certificate chain check and the executable signature
// check, against files made by openssl and osslsigncode (see
// filetrust/make_fixtures.py).
#include "core/FileTrust.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include "FileTrustFixtures.h"
#include "VardenProfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The tests compare results against these exact HRESULTs, so the verifiers are expected to pass
// the trust codes through unchanged rather than map them to a generic failure.
constexpr HRESULT kNoSignature = static_cast<HRESULT>(0x800B0100);   // TRUST_E_NOSIGNATURE
constexpr HRESULT kBadDigest = static_cast<HRESULT>(0x80096010);     // TRUST_E_BAD_DIGEST
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
// A refused signer name is expected as plain E_FAIL; the trace-step checks further down are what
// show which name was looked at and refused.
constexpr HRESULT kNameNotAccepted = E_FAIL;

// Fixture and PkiFile join a bare file name onto one of two compile-time folder macros with a
// single backslash; neither checks that the file exists.
std::wstring Fixture(const wchar_t* lpwName) { return std::wstring(FILETRUST_FIXTURE_DIR) + L"\\" + lpwName; }
std::wstring PkiFile(const wchar_t* lpwName) { return std::wstring(FILETRUST_PKI_DIR) + L"\\" + lpwName; }

// A certificate from a PEM file, in a memory store of its own together with
// the certificates of the other files (so a chain can find them there).
UniqueCertContext LoadCertificate(const std::wstring& path, const std::vector<std::wstring>& companions = {})
{
    // Each call opens a new in-memory store, so the only other certificates sitting beside the
    // loaded one are the companions passed to this call, never ones left over from an earlier
    // case.
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, NULL));
    if (!store) {
        ADD_FAILURE() << "CertOpenStore";
        return UniqueCertContext();
    }
    // add reads a PEM file, turns its base64 body into DER and adds it to the store; when ppAdded
    // is non-null it receives a context the caller must release. It returns false, after recording
    // a test failure, on a read or decode error.
    auto add = [&](const std::wstring& file, PCCERT_CONTEXT* ppAdded) -> bool {
        BYTE* pbPem = NULL;
        DWORD cbPem = 0;
        if (FAILED(ReadFileSimple(file.c_str(), &pbPem, &cbPem))) {
            ADD_FAILURE() << "cannot read the certificate file";
            return false;
        }
        // ReadFileSimple hands back an allocated buffer; wrapping it here frees it on every return
        // path of the lambda.
        UniqueBuffer<BYTE> pem(pbPem);
        DWORD cbDer = 0;
        // With a null output buffer this first call only writes the needed DER size into cbDer;
        // the second call below fills a vector of exactly that size.
        if (!CryptStringToBinaryA(reinterpret_cast<LPCSTR>(pem.get()), cbPem, CRYPT_STRING_BASE64HEADER, NULL, &cbDer,
                                  NULL, NULL)) {
            ADD_FAILURE() << "not a PEM certificate";
            return false;
        }
        std::vector<BYTE> der(cbDer);
        CryptStringToBinaryA(reinterpret_cast<LPCSTR>(pem.get()), cbPem, CRYPT_STRING_BASE64HEADER, der.data(), &cbDer,
                             NULL, NULL);
        // CERT_STORE_ADD_ALWAYS adds the certificate even when an equal one is already in the
        // store, instead of merging or refusing it.
        return CertAddEncodedCertificateToStore(store.get(), X509_ASN_ENCODING, der.data(), cbDer,
                                                CERT_STORE_ADD_ALWAYS, ppAdded) != FALSE;
    };
    // Companions are added first with a null out-pointer, so their contexts are not kept; they are
    // only there for chain building to find in the same store.
    for (const std::wstring& companion : companions) {
        add(companion, NULL);
    }
    PCCERT_CONTEXT pCertificate = NULL;
    // EXPECT rather than ASSERT because this helper returns a value; on failure pCertificate stays
    // null and the returned empty context is what the callers' ASSERT_TRUE catches.
    EXPECT_TRUE(add(path, &pCertificate));
    return UniqueCertContext(pCertificate);
}

// Chain keeps the order of the file list, so index 0 is the leaf, matching the leaf-first order
// WinVerifyTrustBySelf is tested to give; each certificate gets its own store with no companions.
std::vector<UniqueCertContext> Chain(std::initializer_list<std::wstring> files)
{
    std::vector<UniqueCertContext> chain;
    for (const std::wstring& file : files) {
        chain.push_back(LoadCertificate(file));
    }
    return chain;
}

// The path of the running test program, which the executable tests expect to be signed by the
// build's own code signer.
std::wstring OwnPath()
{
    wchar_t wszPath[MAX_PATH] = {};
    GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    return wszPath;
}

}  // namespace

// ---- CalculateFileHashValue --------------------------------------------------

struct DigestCase {
    // Only "" and "abc" are used: an empty string selects the temp file "empty", any other text
    // selects "abc".
    const char* content;  // null: the fixture hash.bin
    ALG_ID algId;
    // Expected digest, lower-case hex with no separators.
    const wchar_t* digest;
};

TEST(CalculateFileHashValue, GivesKnownDigestsAsLowerCaseHex)
{
    // The text cases are the well-known digests of the empty string and "abc"; the null cases
    // compare a fixture file against digests supplied by macros.
    const DigestCase cases[] = {
        {"", CALG_SHA1, L"da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", CALG_SHA1, L"a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abc", CALG_MD5, L"900150983cd24fb0d6963f7d28e17f72"},
        {"abc", CALG_SHA_256, L"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {nullptr, CALG_SHA1, FILETRUST_HASH_BIN_SHA1},
        {nullptr, CALG_MD5, FILETRUST_HASH_BIN_MD5},
        {nullptr, CALG_SHA_256, FILETRUST_HASH_BIN_SHA256},
    };
    TempDir dir;
    dir.WriteBytes(L"empty", "");
    dir.WriteBytes(L"abc", "abc");
    for (const auto& c : cases) {
        const std::wstring path =
            c.content == nullptr ? Fixture(L"hash.bin") : dir.File(c.content[0] == '\0' ? L"empty" : L"abc");
        SCOPED_TRACE(testing::Message() << (c.content ? c.content : "hash.bin") << " alg 0x" << std::hex << c.algId);
        // Starting from "stale" shows the string overload replaces the output instead of appending
        // to it.
        std::wstring digest = L"stale";
        ASSERT_EQ(S_OK, CalculateFileHashValue(path.c_str(), c.algId, digest));
        EXPECT_EQ(c.digest, digest);

        // The pointer overload allocates the string, which the caller frees with FreeBuffer; both
        // overloads must give the same text for the same file.
        LPWSTR lpwDigest = NULL;
        ASSERT_EQ(S_OK, CalculateFileHashValue(path.c_str(), c.algId, &lpwDigest));
        ASSERT_NE(nullptr, lpwDigest);
        EXPECT_STREQ(c.digest, lpwDigest);
        FreeBuffer(lpwDigest);
    }
}

TEST(CalculateFileHashValue, ReadsAFileThatOthersHaveOpenForReading)
{
    TempDir dir;
    dir.WriteBytes(L"abc", "abc");
    // Another handle holds the file with read access and read-only sharing, so the digest code
    // must open it asking only for read access and allowing read sharing, or the open would fail
    // with a sharing violation.
    UniqueFile reader(CreateFileW(dir.File(L"abc").c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0,
                                  NULL));
    ASSERT_TRUE(reader);
    std::wstring digest;
    EXPECT_EQ(S_OK, CalculateFileHashValue(dir.File(L"abc").c_str(), CALG_SHA1, digest));
    EXPECT_EQ(L"a9993e364706816aba3e25717850c26c9cd0d89d", digest);
}

TEST(CalculateFileHashValue, FailsWithoutADigest)
{
    TempDir dir;
    dir.WriteBytes(L"abc", "abc");
    struct Case {
        std::wstring path;
        ALG_ID algId;
        HRESULT want;
    };
    // A missing file, an empty path and a cipher algorithm must all fail with their own codes
    // rather than a generic one.
    const Case cases[] = {
        {dir.File(L"missing"), CALG_SHA1, kFileNotFound},
        {L"", CALG_SHA1, E_INVALIDARG},
        {dir.File(L"abc"), CALG_RC4, NTE_BAD_ALGID},  // a cipher, not a hash
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "alg 0x" << std::hex << c.algId);
        // The out-pointer starts as a non-null junk value to show each failure sets it back to
        // null.
        LPWSTR lpwDigest = reinterpret_cast<LPWSTR>(1);
        EXPECT_EQ(c.want, CalculateFileHashValue(c.path.c_str(), c.algId, &lpwDigest));
        EXPECT_EQ(nullptr, lpwDigest);
    }
}

// ---- GetCertificateCN and ValidateCertificate ----------------------------------

TEST(GetCertificateCN, GivesTheSubjectsCommonName)
{
    // The common name comes back without any "CN=" prefix; a certificate whose subject has no CN
    // gives CRYPT_E_NOT_FOUND and a null out-pointer.
    UniqueCertContext signer = LoadCertificate(PkiFile(L"code-signer.pem"));
    LPWSTR lpwName = NULL;
    ASSERT_EQ(S_OK, GetCertificateCN(signer.get(), &lpwName));
    EXPECT_STREQ(L"Varden Test Code Signing", lpwName);
    FreeBuffer(lpwName);

    UniqueCertContext nameless = LoadCertificate(Fixture(L"no-cn.pem"));
    lpwName = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(CRYPT_E_NOT_FOUND, GetCertificateCN(nameless.get(), &lpwName));
    EXPECT_EQ(nullptr, lpwName);
}

// One ValidateCertificate case: companions go into the certificate's own store, and dwFlags
// chooses which checks run.
struct ValidateCase {
    const char* name;
    std::wstring certificate;
    std::vector<std::wstring> companions;  // in the certificate's own store
    DWORD dwFlags;
    HRESULT want;
};

TEST(ValidateCertificate, ChecksWhatTheFlagsAsk)
{
    // The flags decide the outcome: the expired signer fails with VALIDATE_CERT_TIME but passes
    // with VALIDATE_CERT_SIGNER_CHECKS alone, and the rogue signer passes when only the time check
    // is asked, so chain trust is judged only when a flag asks for it.
    const ValidateCase cases[] = {
        {"code signer, all checks", PkiFile(L"code-signer.pem"), {}, 0xF, S_OK},
        {"test root itself", PkiFile(L"root.pem"), {}, 0xF, S_OK},
        {"expired signer, time", Fixture(L"expired-accepted.pem"), {}, VALIDATE_CERT_TIME,
         VARDEN_E_CERT_NOT_TIME_VALID},
        {"expired signer, signer checks", Fixture(L"expired-accepted.pem"), {}, VALIDATE_CERT_SIGNER_CHECKS, S_OK},
        // The rogue root is found (it is in the certificate's store) but
        // nobody trusts it: refused even though the chain is whole.
        {"rogue signer with its root", PkiFile(L"rogue-signer.pem"), {PkiFile(L"rogue-root.pem")},
         VALIDATE_CERT_SIGNER_CHECKS, VARDEN_E_CERT_CHAIN_PARTIAL},
        {"rogue root alone", PkiFile(L"rogue-root.pem"), {}, VALIDATE_CERT_COMPLETE, VARDEN_E_CERT_CHAIN_PARTIAL},
        {"rogue signer without its root", PkiFile(L"rogue-signer.pem"), {}, VALIDATE_CERT_COMPLETE,
         VARDEN_E_CERT_CHAIN_PARTIAL},
        {"rogue signer, no chain check asked", PkiFile(L"rogue-signer.pem"), {}, VALIDATE_CERT_TIME, S_OK},
        {"forged issuer signature", Fixture(L"forged.pem"), {}, VALIDATE_CERT_SIGNATURE,
         VARDEN_E_CERT_NOT_SIGNATURE_VALID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueCertContext certificate = LoadCertificate(c.certificate, c.companions);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(c.want, ValidateCertificate(certificate.get(), c.dwFlags));
    }
    // A null certificate is refused with E_INVALIDARG even when every check is requested.
    EXPECT_EQ(E_INVALIDARG, ValidateCertificate(NULL, 0xF));
}

// ---- The signer rule ---------------------------------------------------------------

constexpr HRESULT kWrongUsage = static_cast<HRESULT>(0x800B0110);   // CERT_E_WRONG_USAGE
// The chain is given leaf first; either accepted name may match, and an empty string names
// nothing.
constexpr HRESULT kNoSigner = static_cast<HRESULT>(0x80096002);     // TRUST_E_NO_SIGNER_CERT

struct NamesCase {
    const char* name;
    std::vector<std::wstring> chain;
    const wchar_t* accepted1;
    const wchar_t* accepted2;
    HRESULT want;
};

TEST(CheckSignerChainNames, TheSignersWholeNameAndUsageDecide)
{
    const std::wstring root = PkiFile(L"root.pem");
    // The table shows the rules: the leaf's whole name is compared ignoring letter case, with
    // "CN=" optional; a trailing space, a part or an extension of the name never matches; naming
    // the issuer accepts nothing; a matching name on a certificate without code-signing usage
    // gives the wrong-usage code; and a matching name under the rogue root still fails for the
    // chain.
    const NamesCase cases[] = {
        {"signer accepted", {PkiFile(L"code-signer.pem"), root}, L"CN=Varden Test Code Signing", L"", S_OK},
        {"by the second name", {PkiFile(L"code-signer.pem"), root}, L"CN=Someone Else", L"CN=Varden Test Code Signing",
         S_OK},
        {"letter case ignored", {PkiFile(L"code-signer.pem")}, L"x", L"cn=VARDEN TEST CODE SIGNING", S_OK},
        {"name without the CN= prefix", {PkiFile(L"code-signer.pem")}, L"Varden Test Code Signing", L"", S_OK},
        // Look-alikes under the trusted root: a part of the name, or more.
        {"a word of the name", {Fixture(L"lookalike-word.pem"), root}, L"CN=Varden Test Code Signing",
         L"CN=Varden Test Code Signing", kNameNotAccepted},
        {"accepted name is a part of the signer's",
         {Fixture(L"lookalike-word.pem"), root}, L"CN=Varden Test Code Signing Ltd", L"", kNameNotAccepted},
        {"signer's name with a space more", {PkiFile(L"code-signer.pem")}, L"CN=Varden Test Code Signing ", L"",
         kNameNotAccepted},
        // Only the signer's certificate is named: naming its issuer accepts
        // nothing it issued.
        {"the issuer named", {PkiFile(L"code-signer.pem"), root}, L"CN=Varden Test Root CA", L"", kNameNotAccepted},
        {"another signer of the root", {Fixture(L"other-signer.pem"), root}, L"CN=Varden Test Code Signing", L"",
         kNameNotAccepted},
        // The accepted name, but not a code-signing certificate.
        {"serverAuth only", {Fixture(L"server-usage.pem"), root}, L"CN=Varden Test Code Signing", L"", kWrongUsage},
        {"no extended key usage", {Fixture(L"no-usage.pem"), root}, L"CN=Varden Test Code Signing", L"",
         kWrongUsage},
        {"accepted name, untrusted root", {Fixture(L"rogue-accepted.pem"), PkiFile(L"rogue-root.pem")},
         L"CN=Varden Test Code Signing", L"CN=Varden Rogue Root CA", VARDEN_E_CERT_CHAIN_PARTIAL},
        {"nameless certificate", {Fixture(L"no-cn.pem"), root}, L"CN=Varden Test Root CA", L"", CRYPT_E_NOT_FOUND},
        {"empty accepted names", {PkiFile(L"code-signer.pem")}, L"", L"CN=", kNameNotAccepted},
        {"empty chain", {}, L"CN=Varden Test Code Signing", L"", kNoSigner},
    };
    // Each case builds its chain from separate stores through LoadCertificate, so no certificate
    // can find another through a shared store.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<UniqueCertContext> chain;
        for (const std::wstring& file : c.chain) {
            chain.push_back(LoadCertificate(file));
        }
        EXPECT_EQ(c.want, CheckSignerChainNames(chain, c.accepted1, c.accepted2));
    }
}

TEST(CheckSignerChainNames, TracesTheSignersNameAndTheRefusal)
{
    TraceCapture capture;
    // The look-alike leaf's CN is "Signing"; the trace must log that CN and the refused name
    // check, but never the root's CN, which shows only the leaf is read.
    std::vector<UniqueCertContext> chain = Chain({Fixture(L"lookalike-word.pem"), PkiFile(L"root.pem")});
    EXPECT_EQ(kNameNotAccepted, CheckSignerChainNames(chain, L"CN=Varden Test Code Signing", L""));
    EXPECT_TRUE(capture.FindStep(L"CN: Signing"));
    EXPECT_FALSE(capture.FindStep(L"CN: Varden Test Root CA")) << "the issuer is not looked at";
    EXPECT_TRUE(capture.FindStep(L"CheckSignerChainNames - Check signer name"));
}

// Only an extended key usage extension that lists the exact OID passes: a certificate without the
// extension is refused, and so is a mere prefix of a listed OID.
TEST(CheckCertificateUsage, TheExtensionMustListTheUsage)
{
    struct Case {
        const char* name;
        std::wstring certificate;
        LPCSTR usage;
        HRESULT want;
    };
    const Case cases[] = {
        {"code signer, code signing", PkiFile(L"code-signer.pem"), szOID_PKIX_KP_CODE_SIGNING, S_OK},
        {"server, code signing", PkiFile(L"server.pem"), szOID_PKIX_KP_CODE_SIGNING, kWrongUsage},
        {"server, server auth", PkiFile(L"server.pem"), szOID_PKIX_KP_SERVER_AUTH, S_OK},
        {"template signer, its usage", PkiFile(L"template-signer.pem"), VARDEN_TEMPLATE_SIGNER_USAGE, S_OK},
        {"template signer, code signing", PkiFile(L"template-signer.pem"), szOID_PKIX_KP_CODE_SIGNING, kWrongUsage},
        // No extension means "any usage" to some; here it means none.
        {"root without the extension", PkiFile(L"root.pem"), szOID_PKIX_KP_CODE_SIGNING, kWrongUsage},
        {"a prefix of a listed usage", PkiFile(L"code-signer.pem"), "1.3.6.1.5.5.7.3", kWrongUsage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UniqueCertContext certificate = LoadCertificate(c.certificate);
        ASSERT_TRUE(certificate);
        EXPECT_EQ(c.want, CheckCertificateUsage(certificate.get(), c.usage));
    }
    // A null certificate is an invalid argument rather than a wrong-usage result.
    EXPECT_EQ(E_INVALIDARG, CheckCertificateUsage(NULL, szOID_PKIX_KP_CODE_SIGNING));
}

// ---- Executable signatures -------------------------------------------------------

TEST(LoadWintrustLibrary, LoadsTheSystemFoldersCopy)
{
    // The module returned by LoadWintrustLibrary is owned by the test and released by
    // UniqueLibrary; the path comparison ignores case, so only a copy in another folder fails.
    HMODULE hModule = NULL;
    ASSERT_EQ(S_OK, LoadWintrustLibrary(&hModule));
    UniqueLibrary library(hModule);
    wchar_t wszModule[MAX_PATH] = {};
    wchar_t wszSystem[MAX_PATH] = {};
    ASSERT_NE(0u, GetModuleFileNameW(hModule, wszModule, MAX_PATH));
    ASSERT_NE(0u, GetSystemDirectoryW(wszSystem, MAX_PATH));
    const std::wstring expected = std::wstring(wszSystem) + L"\\wintrust.dll";
    EXPECT_EQ(0, _wcsicmp(expected.c_str(), wszModule)) << "loaded from " << testing::PrintToString(std::wstring(wszModule));
}

TEST(WinVerifyTrustBySelf, GivesTheSignersChainLeafFirst)
{
    // WinVerifyTrustBySelf takes the already loaded wintrust module and fills the chain leaf
    // first: index 0 is the code signer and index 1 the test root, two entries in all.
    HMODULE hModule = NULL;
    ASSERT_EQ(S_OK, LoadWintrustLibrary(&hModule));
    UniqueLibrary library(hModule);
    std::vector<UniqueCertContext> chain;
    ASSERT_EQ(S_OK, WinVerifyTrustBySelf(hModule, Fixture(L"signed.exe").c_str(), chain));
    ASSERT_EQ(2u, chain.size());
    std::vector<std::wstring> names;
    for (const auto& certificate : chain) {
        LPWSTR lpwName = NULL;
        ASSERT_EQ(S_OK, GetCertificateCN(certificate.get(), &lpwName));
        names.push_back(lpwName);
        FreeBuffer(lpwName);
    }
    EXPECT_EQ(L"Varden Test Code Signing", names[0]);
    EXPECT_EQ(L"Varden Test Root CA", names[1]);

    // The same vector, still holding two certificates, is passed again, so the unsigned file's
    // error code must come back with the vector emptied.
    EXPECT_EQ(kNoSignature, WinVerifyTrustBySelf(hModule, Fixture(L"unsigned.exe").c_str(), chain));
    EXPECT_TRUE(chain.empty());
}

struct ExecutableCase {
    const char* name;
    std::wstring path;
    HRESULT want;
};

TEST(VerifyExecutableFileSignedCertValidation, AcceptsOnlyOurSignerUnderATrustedRoot)
{
    // An expired signer with a name that is not accepted is refused for the name, while an expired
    // signer with the accepted name is refused for its time; a file changed after signing fails on
    // its digest before any name is judged.
    const ExecutableCase cases[] = {
        {"this test program (signed by the build)", OwnPath(), S_OK},
        {"signed by the code signer", Fixture(L"signed.exe"), S_OK},
        {"unsigned", Fixture(L"unsigned.exe"), kNoSignature},
        {"changed after signing", Fixture(L"tampered.exe"), kBadDigest},
        {"expired template signer", Fixture(L"expired.exe"), kNameNotAccepted},
        {"another signer of the test root", Fixture(L"other.exe"), kNameNotAccepted},
        {"signer of the rogue root", Fixture(L"rogue.exe"), kNameNotAccepted},
        // Look-alike names and the accepted name on the wrong certificate,
        // all issued by the trusted test root.
        {"\"Signing\", a word of the accepted name", Fixture(L"lookalike-word.exe"), kNameNotAccepted},
        {"\"Test Code Signing\", a part of it", Fixture(L"lookalike-part.exe"), kNameNotAccepted},
        {"the accepted name and more", Fixture(L"lookalike-longer.exe"), kNameNotAccepted},
        {"accepted name, serverAuth certificate", Fixture(L"server-usage.exe"), kWrongUsage},
        {"accepted name, no extended key usage", Fixture(L"no-usage.exe"), kWrongUsage},
        // An accepted name is not enough: the chain must end at a trusted root.
        {"accepted name under the rogue root", Fixture(L"rogue-accepted.exe"), VARDEN_E_CERT_CHAIN_PARTIAL},
        // Without a time stamp an expired signer is refused, as on Windows.
        {"accepted name, expired, no time stamp", Fixture(L"expired-accepted.exe"), VARDEN_E_CERT_NOT_TIME_VALID},
        {"missing file", Fixture(L"missing.exe"), kFileNotFound},
        {"empty path", L"", E_INVALIDARG},
    };
    // Each case calls the whole check on a path, loading wintrust, verifying the file and judging
    // its signer, with no state carried between cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.want, VerifyExecutableFileSignedCertValidation(c.path.c_str()));
    }
}

// The names come from the deployment: the build's own programs are signed by
// the profile's code signer, and a signer outside the profile is refused even
// though the same root issued it.
TEST(VerifyExecutableFileSignedCertValidation, UsesTheDeploymentsSignerNames)
{
    // The first accepted name comes from the deployment profile and is compared ignoring case; the
    // capture keeps steps from both calls below, so the own program's CN, the wintrust loading
    // step and the other signer's CN are all found in it.
    EXPECT_EQ(0, _wcsicmp(L"CN=Varden Test Code Signing", GetAcceptedSignerName1()));
    TraceCapture capture;
    EXPECT_EQ(S_OK, VerifyExecutableFileSignedCertValidation(OwnPath().c_str()));
    EXPECT_TRUE(capture.FindStep(L"CN: Varden Test Code Signing"));
    EXPECT_TRUE(capture.FindStep(L"VerifyExecutableFileSignedCertValidation - LoadWintrustDllLibrary"));
    EXPECT_EQ(kNameNotAccepted, VerifyExecutableFileSignedCertValidation(Fixture(L"other.exe").c_str()));
    EXPECT_TRUE(capture.FindStep(L"CN: Varden Other Signer"));
}
