// Data signing against a real RSA key: a throw-away container of the
// system's RSA provider and a self-signed certificate that leads
// CryptAcquireCertificatePrivateKey to it. PKCS#1 v1.5 signatures are
// deterministic, so the two hashing modes can be compared byte for byte.
#include "bankservice/DataSigning.h"

#include "core/Misc.h"
#include "platform/Der.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/StringIds.h"
#include "platform/UIStrings.h"
#include "../support/TraceCapture.h"

#include <gtest/gtest.h>

#include <objbase.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

// Returns a fresh GUID as 36 characters without braces. StringFromGUID2 writes 38 characters plus
// a terminator into the 40-slot buffer, and the range from the second to the thirty-seventh
// character drops the opening and closing brace. Each container, common name and temporary file
// gets one, so runs and tests never share a name.
std::wstring NewGuidText()
{
    GUID guid = {};
    CoCreateGuid(&guid);
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return std::wstring(text + 1, text + 37);
}

// A key pair in its own container and a self-signed certificate for it. With
// a provider name that does not exist, the certificate points at a key that
// cannot be acquired.
class SigningKey {
public:
    // Always generates the key in the enhanced RSA AES provider. Only the provider name recorded
    // in the certificate follows the second argument. On any failing step it reports a test
    // failure and returns with no certificate, which is why every test asserts Certificate() is
    // not null before using it.
    explicit SigningKey(const std::wstring& commonName, LPCWSTR lpwProviderInCertificate = MS_ENH_RSA_AES_PROV_W)
        : m_container(L"varden-signing-" + NewGuidText()), m_commonName(commonName)
    {
        HCRYPTPROV hProv = 0;
        if (!CryptAcquireContextW(&hProv, m_container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_NEWKEYSET)) {
            ADD_FAILURE() << "CryptAcquireContext " << GetLastError();
            return;
        }
        UniqueCryptProv prov(hProv);
        UniqueCryptKey key;
        // The upper 16 bits of the flags carry the key length. A 1024-bit modulus is why the
        // signatures checked below are 128 bytes long.
        if (!CryptGenKey(hProv, AT_SIGNATURE, (1024 << 16) | CRYPT_EXPORTABLE, key.put())) {
            ADD_FAILURE() << "CryptGenKey " << GetLastError();
            return;
        }
        const std::wstring subject = L"CN=" + commonName;
        BYTE name[512] = {};
        DWORD cbName = sizeof(name);
        // On success cbName is cut down from the 512-byte capacity to the encoded length, and that
        // length goes into the name blob.
        if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, NULL, name, &cbName, NULL)) {
            ADD_FAILURE() << "CertStrToName " << GetLastError();
            return;
        }
        CERT_NAME_BLOB nameBlob = {cbName, name};
        CRYPT_KEY_PROV_INFO provInfo = {};
        // provInfo only borrows m_container's buffer and the caller's provider string. Both must
        // stay alive through the certificate calls below.
        provInfo.pwszContainerName = const_cast<LPWSTR>(m_container.c_str());
        provInfo.pwszProvName = const_cast<LPWSTR>(lpwProviderInCertificate);
        provInfo.dwProvType = PROV_RSA_AES;
        provInfo.dwKeySpec = AT_SIGNATURE;
        // Passing hProv signs the certificate with the key just generated. provInfo names the
        // container and key spec the certificate refers to.
        m_certificate.reset(CertCreateSelfSignCertificate(hProv, &nameBlob, 0, &provInfo, NULL, NULL, NULL, NULL));
        if (m_certificate.get() == NULL) {
            ADD_FAILURE() << "CertCreateSelfSignCertificate " << GetLastError();
            return;
        }
        // Storing the key-provider property is what CryptAcquireCertificatePrivateKey later
        // follows. With a provider name that does not exist, that lookup fails while the
        // certificate itself stays valid.
        CertSetCertificateContextProperty(m_certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo);
    }
    // Releases the certificate before deleting the container, so no context outlives the key it
    // points at. With CRYPT_DELETEKEYSET the call removes the whole container rather than opening
    // a handle.
    ~SigningKey()
    {
        m_certificate.reset();
        HCRYPTPROV hProv = 0;
        CryptAcquireContextW(&hProv, m_container.c_str(), MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_DELETEKEYSET);
    }
    PCCERT_CONTEXT Certificate() const { return m_certificate.get(); }
    const std::wstring& CommonName() const { return m_commonName; }

private:
    // Unique per instance, so parallel or repeated runs never reuse a key container.
    std::wstring m_container;
    std::wstring m_commonName;
    UniqueCertContext m_certificate;
};

// Deterministic bytes, so equal sizes give equal data. The i / 251 term keeps the i * 7 sequence
// from repeating every 256 bytes. For example, i = 1 gives 7, i = 37 gives 259 & 0xFF = 3, and i =
// 251 gives (1757 + 1) & 0xFF = 222. Pattern(100) is a prefix of Pattern(101).
Bytes Pattern(size_t cb)
{
    Bytes data(cb);
    for (size_t i = 0; i < cb; ++i) {
        data[i] = static_cast<BYTE>((i * 7 + i / 251) & 0xFF);
    }
    return data;
}

// Wraps CalculateHashandSign and returns its signature in CryptoAPI byte order. When phr is given,
// the status is handed back for the test to judge; otherwise S_OK is expected. A NULL output
// buffer yields an empty vector.
Bytes Sign(PCCERT_CONTEXT pCertificate, ALG_ID alg, const Bytes& data, BOOL bSinglePass, HRESULT* phr = nullptr)
{
    BYTE* pb = NULL;
    DWORD cb = 0;
    const HRESULT hr = CalculateHashandSign(pCertificate, alg, data.data(), static_cast<DWORD>(data.size()), &pb,
                                            &cb, bSinglePass);
    if (phr != nullptr) {
        *phr = hr;
    } else {
        EXPECT_EQ(S_OK, hr);
    }
    // The bytes are copied out before the owner frees the buffer at scope end. The owner also
    // takes a NULL pointer when signing failed.
    UniqueBuffer<BYTE> owner(pb);
    return pb != NULL ? Bytes(pb, pb + cb) : Bytes();
}

// The signature (CryptoAPI order) checked with the certificate's public key.
bool VerifiesWithCertificate(PCCERT_CONTEXT pCertificate, ALG_ID alg, const Bytes& data, const Bytes& signature)
{
    // A throw-away verify-only context is enough, because the public key is imported from the
    // certificate's SubjectPublicKeyInfo. The && chain stops at the first failing call, so any
    // failure reads as "does not verify".
    UniqueCryptProv prov;
    if (!CryptAcquireContextW(prov.put(), NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    UniqueCryptKey key;
    if (!CryptImportPublicKeyInfo(prov.get(), X509_ASN_ENCODING, &pCertificate->pCertInfo->SubjectPublicKeyInfo,
                                  key.put())) {
        return false;
    }
    UniqueCryptHash hash;
    return CryptCreateHash(prov.get(), alg, 0, 0, hash.put()) &&
           CryptHashData(hash.get(), data.data(), static_cast<DWORD>(data.size()), 0) &&
           CryptVerifySignatureW(hash.get(), signature.data(), static_cast<DWORD>(signature.size()), key.get(), NULL,
                                 0);
}

// A decode failure records a test failure but still returns whatever was decoded, so the caller's
// later checks also fail instead of crashing.
Bytes DecodeBase64(LPCSTR lpText)
{
    Bytes der;
    EXPECT_EQ(S_OK, Base64DecodeEx(lpText, strlen(lpText), der));
    return der;
}

// Signs through SignBinaryData and returns the DER behind its Base64 text. The count must equal
// strlen, so the reported count excludes the terminator. An empty result means nothing was handed
// out.
Bytes SignedMessage(PCCERT_CONTEXT pCertificate, const Bytes& data, ALG_ID alg, DWORD dwOptions)
{
    LPSTR lpPKCS7 = NULL;
    DWORD cch = 0;
    EXPECT_EQ(S_OK, SignBinaryData(&lpPKCS7, pCertificate, data.data(), static_cast<DWORD>(data.size()), alg,
                                   dwOptions, &cch));
    UniqueBuffer<char> owner(lpPKCS7);
    if (lpPKCS7 == NULL) {
        return Bytes();
    }
    EXPECT_EQ(strlen(lpPKCS7), cch);
    return DecodeBase64(lpPKCS7);
}

// Uses the two-call pattern: the first call asks for the size, the second fills the buffer. The
// resize keeps only the length the second call reports. Either failure yields an empty vector,
// which a test then sees as a mismatch.
Bytes MessageParam(HCRYPTMSG hMsg, DWORD dwParam, DWORD dwIndex = 0)
{
    DWORD cb = 0;
    if (!CryptMsgGetParam(hMsg, dwParam, dwIndex, NULL, &cb)) {
        return Bytes();
    }
    Bytes value(cb);
    if (!CryptMsgGetParam(hMsg, dwParam, dwIndex, value.data(), &cb)) {
        return Bytes();
    }
    value.resize(cb);
    return value;
}

// ---- the algorithm table ------------------------------------------------------

struct AlgorithmCase {
    // The hash algorithm passed to the signing functions.
    ALG_ID alg;
    // The digest algorithm OID the code must report for alg.
    const char* digest;
    // The signature algorithm OID the code must report. For CALG_SHA1 this is the plain RSA OID,
    // while the other rows carry combined hash-with-RSA OIDs.
    const char* signature;
};
// One row per accepted hash. The OID, signing and signed-message tests all loop over it, so adding
// a row extends all of them.
const AlgorithmCase kAlgorithmCases[] = {
    {CALG_MD5, "1.2.840.113549.2.5", "1.2.840.113549.1.1.4"},
    {CALG_SHA1, "1.3.14.3.2.26", "1.2.840.113549.1.1.1"},
    {CALG_SHA_256, "2.16.840.1.101.3.4.2.1", "1.2.840.113549.1.1.11"},
    {CALG_SHA_384, "2.16.840.1.101.3.4.2.2", "1.2.840.113549.1.1.12"},
    {CALG_SHA_512, "2.16.840.1.101.3.4.2.3", "1.2.840.113549.1.1.13"},
};

// Hashes that CryptoAPI knows but the signed message does not take, and
// values that are no hash at all.
const ALG_ID kRefusedAlgorithms[] = {CALG_MD2, CALG_MD4, CALG_SSL3_SHAMD5, CALG_MAC, CALG_HMAC,
                                     CALG_RSA_SIGN, 0, 0x800F, 0xFFFFFFFF};

// ASSERT on the status ends the loop at the first refused row. The OID checks only record failures
// and let the loop go on.
TEST(GetAlgorithmIdentifiers, GivesTheOidsOfTheFiveHashes)
{
    for (const AlgorithmCase& c : kAlgorithmCases) {
        SCOPED_TRACE(c.digest);
        LPCSTR lpDigest = NULL;
        LPCSTR lpSignature = NULL;
        ASSERT_EQ(S_OK, GetAlgorithmIdentifiers(c.alg, &lpDigest, &lpSignature));
        EXPECT_STREQ(c.digest, lpDigest);
        EXPECT_STREQ(c.signature, lpSignature);
    }
}

// The "untouched" sentinels show that a refused algorithm leaves the outputs as they were; only
// the digest pointer is compared. After the loop, a NULL signature output is refused with
// E_INVALIDARG even for an accepted algorithm.
TEST(GetAlgorithmIdentifiers, RefusesEveryOtherAlgorithm)
{
    for (ALG_ID alg : kRefusedAlgorithms) {
        SCOPED_TRACE(alg);
        LPCSTR lpDigest = "untouched";
        LPCSTR lpSignature = "untouched";
        EXPECT_EQ(NTE_BAD_ALGID, GetAlgorithmIdentifiers(alg, &lpDigest, &lpSignature));
        EXPECT_STREQ("untouched", lpDigest);
    }
    LPCSTR lpDigest = NULL;
    EXPECT_EQ(E_INVALIDARG, GetAlgorithmIdentifiers(CALG_SHA1, &lpDigest, NULL));
}

// ---- hashing and signing in the key's provider ------------------------------

TEST(CalculateHash, MatchesTheKnownDigests)
{
    // The well-known digests of the three-byte text abc. Matching them shows that the hash is
    // computed over exactly the given bytes.
    const Bytes abc = {'a', 'b', 'c'};
    struct Case { ALG_ID alg; const char* hex; };
    const Case cases[] = {
        {CALG_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {CALG_SHA_256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {CALG_MD5, "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hex);
        BYTE* pb = NULL;
        DWORD cb = 0;
        ASSERT_EQ(S_OK, CalculateHash(0, c.alg, abc.data(), 3, &pb, &cb));
        UniqueBuffer<BYTE> owner(pb);
        std::wstring hex;
        // The expected strings are lowercase ASCII widened character by character. Equality
        // therefore also pins the hex output to lowercase with no separators.
        ASSERT_EQ(S_OK, ConvertHexDataToString(pb, cb, hex));
        EXPECT_EQ(std::wstring(c.hex, c.hex + strlen(c.hex)), hex);
    }
    // The outputs are preset to non-null sentinels. A NULL output pointer, or NULL data with a
    // nonzero length, must be refused before anything is written.
    BYTE* pb = reinterpret_cast<BYTE*>(1);
    DWORD cb = 5;
    EXPECT_EQ(E_INVALIDARG, CalculateHash(0, CALG_SHA1, abc.data(), 3, NULL, &cb));
    EXPECT_EQ(E_INVALIDARG, CalculateHash(0, CALG_SHA1, NULL, 3, &pb, &cb));
}

// Signing in pieces and in a single pass must give the same 128-byte signature. Checking it
// against the certificate's public key shows it is in CryptoAPI byte order. The size 0 row shows
// that empty input still signs.
TEST(CalculateHashandSign, PiecesAndSinglePassGiveTheSameValidSignature)
{
    SigningKey key(L"Varden Signing Test " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    // Sizes around the 4,096-byte pieces, and nothing at all.
    const size_t sizes[] = {0, 1, 4095, 4096, 4097, 3 * 4096 + 17};
    for (size_t cb : sizes) {
        SCOPED_TRACE(cb);
        const Bytes data = Pattern(cb);
        const Bytes pieces = Sign(key.Certificate(), CALG_SHA_256, data, FALSE);
        const Bytes once = Sign(key.Certificate(), CALG_SHA_256, data, TRUE);
        ASSERT_EQ(128u, pieces.size());
        EXPECT_EQ(pieces, once);
        EXPECT_TRUE(VerifiesWithCertificate(key.Certificate(), CALG_SHA_256, data, pieces));
    }
    // Another text, another signature.
    EXPECT_NE(Sign(key.Certificate(), CALG_SHA1, Pattern(100), FALSE),
              Sign(key.Certificate(), CALG_SHA1, Pattern(101), FALSE));
}

// 5000 bytes spans more than one 4,096-byte piece. Each hash in the table must be usable on the
// key's own provider and give a signature the certificate's public key accepts.
TEST(CalculateHashandSign, EachHashOfTheTableSignsOnTheKeysProvider)
{
    SigningKey key(L"Varden Signing Test " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    const Bytes data = Pattern(5000);
    for (const AlgorithmCase& c : kAlgorithmCases) {
        SCOPED_TRACE(c.digest);
        EXPECT_TRUE(VerifiesWithCertificate(key.Certificate(), c.alg, data, Sign(key.Certificate(), c.alg, data, FALSE)));
    }
}

// First, an accepted hash shows the failure comes from acquiring the key: the traced step carries
// the same code that was returned. Then each refused value must fail with NTE_BAD_ALGID after the
// "Check hash algorithm" step and before any key acquisition. A new capture per iteration keeps
// the records apart.
TEST(CalculateHashandSign, RefusesAnAlgorithmOutsideTheTableBeforeTouchingTheKey)
{
    // A certificate whose key provider does not exist: acquiring its key fails.
    SigningKey key(L"Varden Signing Test " + NewGuidText(), L"Varden No Such Provider");
    ASSERT_NE(nullptr, key.Certificate());
    const Bytes data = Pattern(10);
    {
        TraceCapture capture;
        HRESULT hr = S_OK;
        EXPECT_TRUE(Sign(key.Certificate(), CALG_SHA1, data, FALSE, &hr).empty());
        EXPECT_LT(hr, 0);
        TraceRecord record = {};
        ASSERT_TRUE(capture.FindStep(L"CryptAcquireCertificatePrivateKey", &record));
        EXPECT_EQ(hr, record.code);
    }
    for (ALG_ID alg : kRefusedAlgorithms) {
        SCOPED_TRACE(alg);
        TraceCapture capture;
        HRESULT hr = S_OK;
        EXPECT_TRUE(Sign(key.Certificate(), alg, data, FALSE, &hr).empty());
        EXPECT_EQ(NTE_BAD_ALGID, hr);
        EXPECT_TRUE(capture.FindStep(L"Check hash algorithm"));
        EXPECT_FALSE(capture.FindStep(L"CryptAcquireCertificatePrivateKey"));
    }
}

// ---- the PKCS#7 SignedData ------------------------------------------------------

TEST(SignBinaryData, MessageCarriesOidsCertificateContentAndAVerifyingSignature)
{
    // With options 0 the message must carry the content, the signer's certificate, a version 1
    // signer info naming the table's OIDs, no authenticated attributes, and the certificate's
    // serial number. Both a manual check and CryptoAPI's own verification must accept the
    // signature.
    SigningKey key(L"Varden Signing Test " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    const Bytes data = Pattern(9000);
    for (const AlgorithmCase& c : kAlgorithmCases) {
        SCOPED_TRACE(c.digest);
        const Bytes der = SignedMessage(key.Certificate(), data, c.alg, 0);
        ASSERT_FALSE(der.empty());
        UniqueCryptMsg msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, NULL, NULL));
        ASSERT_TRUE(CryptMsgUpdate(msg.get(), der.data(), static_cast<DWORD>(der.size()), TRUE)) << GetLastError();

        const Bytes type = MessageParam(msg.get(), CMSG_TYPE_PARAM);
        // The message type parameter is a single DWORD, so any other size means a malformed
        // answer.
        ASSERT_EQ(sizeof(DWORD), type.size());
        EXPECT_EQ(static_cast<DWORD>(CMSG_SIGNED), *reinterpret_cast<const DWORD*>(type.data()));
        EXPECT_EQ(data, MessageParam(msg.get(), CMSG_CONTENT_PARAM));
        EXPECT_EQ(Bytes(key.Certificate()->pbCertEncoded,
                        key.Certificate()->pbCertEncoded + key.Certificate()->cbCertEncoded),
                  MessageParam(msg.get(), CMSG_CERT_PARAM));

        const Bytes signerBytes = MessageParam(msg.get(), CMSG_SIGNER_INFO_PARAM);
        ASSERT_FALSE(signerBytes.empty());
        // The signer info structure's pointers lead into the same buffer. signerBytes must outlive
        // pSigner and the strings read through it.
        const auto* pSigner = reinterpret_cast<const CMSG_SIGNER_INFO*>(signerBytes.data());
        EXPECT_EQ(1u, pSigner->dwVersion);
        EXPECT_STREQ(c.digest, pSigner->HashAlgorithm.pszObjId);
        EXPECT_STREQ(c.signature, pSigner->HashEncryptionAlgorithm.pszObjId);
        EXPECT_EQ(0u, pSigner->AuthAttrs.cAttr);
        EXPECT_TRUE(CertCompareIntegerBlob(const_cast<CRYPT_INTEGER_BLOB*>(&pSigner->SerialNumber),
                                           &key.Certificate()->pCertInfo->SerialNumber));
        // In the message the signature is most significant byte first.
        Bytes signature(pSigner->EncryptedHash.pbData, pSigner->EncryptedHash.pbData + pSigner->EncryptedHash.cbData);
        // Reversing turns the message's big-endian value back into the little-endian order
        // CryptVerifySignature expects.
        std::reverse(signature.begin(), signature.end());
        EXPECT_TRUE(VerifiesWithCertificate(key.Certificate(), c.alg, data, signature));

        // This verifies against the content and signer info inside the message, independently of
        // the hand check above.
        EXPECT_TRUE(CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, key.Certificate()->pCertInfo))
            << std::hex << GetLastError();
    }
}

// With SIGN_DATA_DETACHED the message holds no content, so verification needs the original bytes
// supplied separately. Flipping one bit at index 17 must make it fail.
TEST(SignBinaryData, DetachedMessageVerifiesAgainstItsContentOnly)
{
    SigningKey key(L"Varden Signing Test " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    const Bytes data = Pattern(300);
    const Bytes der = SignedMessage(key.Certificate(), data, CALG_SHA_256, SIGN_DATA_DETACHED | SIGN_DATA_SINGLE_PASS);
    ASSERT_FALSE(der.empty());

    // Only the size and encoding are set. With no certificate callback, the signer's certificate
    // is looked up among those carried in the message.
    CRYPT_VERIFY_MESSAGE_PARA para = {sizeof(para), X509_ASN_ENCODING | PKCS_7_ASN_ENCODING};
    const BYTE* rgpb[] = {data.data()};
    DWORD rgcb[] = {static_cast<DWORD>(data.size())};
    EXPECT_TRUE(CryptVerifyDetachedMessageSignature(&para, 0, der.data(), static_cast<DWORD>(der.size()), 1, rgpb,
                                                    rgcb, NULL))
        << std::hex << GetLastError();
    Bytes tampered = data;
    tampered[17] ^= 1;
    rgpb[0] = tampered.data();
    EXPECT_FALSE(CryptVerifyDetachedMessageSignature(&para, 0, der.data(), static_cast<DWORD>(der.size()), 1, rgpb,
                                                     rgcb, NULL));
    // The same message attached is longer by the content.
    const Bytes attached = SignedMessage(key.Certificate(), data, CALG_SHA_256, 0);
    // The attached form adds the content plus its DER headers, so it is strictly longer than the
    // detached form plus the data.
    EXPECT_GT(attached.size(), der.size() + data.size());
}

// EncapsulatePKCS7 gets a SHA-1 signature already made by Sign, in CryptoAPI order, and reads the
// content from a file instead of a buffer. The message still verifying shows the function puts the
// signature into the message's byte order.
TEST(EncapsulatePKCS7, TakesTheContentFromAFileAndNamesAMissingOne)
{
    SigningKey key(L"Varden Signing Test " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    wchar_t wszTemp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, wszTemp);
    const std::wstring path = std::wstring(wszTemp) + L"varden-sign-" + NewGuidText() + L".bin";
    const Bytes data = Pattern(6000);
    {
        // CREATE_NEW fails on an existing file; the GUID in the name avoids that. The handle is
        // closed before signing, so the file can be read.
        HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD cb = 0;
        WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &cb, NULL);
        CloseHandle(h);
    }
    const Bytes signature = Sign(key.Certificate(), CALG_SHA1, data, FALSE);
    LPSTR lpPKCS7 = NULL;
    ASSERT_EQ(S_OK, EncapsulatePKCS7(key.Certificate(), "1.3.14.3.2.26", "1.2.840.113549.1.1.1", signature.data(),
                                     static_cast<DWORD>(signature.size()), NULL, 0, path.c_str(), NULL, &lpPKCS7,
                                     NULL));
    UniqueBuffer<char> owner(lpPKCS7);
    // Deleting the file here lets the second call below, with the same path, hit a missing file.
    DeleteFileW(path.c_str());
    const Bytes der = DecodeBase64(lpPKCS7);
    UniqueCryptMsg msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, NULL, NULL));
    ASSERT_TRUE(CryptMsgUpdate(msg.get(), der.data(), static_cast<DWORD>(der.size()), TRUE));
    EXPECT_EQ(data, MessageParam(msg.get(), CMSG_CONTENT_PARAM));
    EXPECT_TRUE(CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, key.Certificate()->pCertInfo));

    TraceCapture capture;
    // The sentinel shows that the output pointer is reset to null when the file cannot be read.
    LPSTR lpMissing = reinterpret_cast<LPSTR>(1);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              EncapsulatePKCS7(key.Certificate(), "1.3.14.3.2.26", "1.2.840.113549.1.1.1", signature.data(),
                               static_cast<DWORD>(signature.size()), NULL, 0, path.c_str(), NULL, &lpMissing, NULL));
    EXPECT_EQ(nullptr, lpMissing);
    EXPECT_TRUE(capture.FindStep(L"ReadFileSimple"));
}

// Checks the outer DER layers of a SHA-1 message. Its 200 bytes of content plus the certificate
// take every length past 255, so each header uses the 0x82 form with two length bytes.
TEST(EncapsulatePKCS7, OuterLayersAreSignedDataAroundVersionOne)
{
    SigningKey key(L"Varden Signing Test " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    const Bytes der = SignedMessage(key.Certificate(), Pattern(200), CALG_SHA1, 0);
    ASSERT_GT(der.size(), 40u);
    // ContentInfo SEQUENCE, long length, OID 1.2.840.113549.1.7.2, [0], SignedData SEQUENCE, INTEGER 1, SET.
    const BYTE signedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
    EXPECT_EQ(DER_TAG_SEQUENCE, der[0]);
    ASSERT_EQ(0x82, der[1]);
    // The total is the four header bytes plus the encoded length. For example, length bytes 0x03
    // 0x1A give 794 + 4 = 798 bytes.
    EXPECT_EQ(der.size(), 4u + ((der[2] << 8) | der[3]));
    EXPECT_EQ(0, memcmp(der.data() + 4, signedDataOid, sizeof(signedDataOid)));
    // The [0] wrapper starts right after the 11-byte OID, at offset 15. Each step of 4 then skips
    // a tag, 0x82 and two length bytes: SEQUENCE at 19, version at 23.
    size_t at = 4 + sizeof(signedDataOid);
    EXPECT_EQ(DER_TAG_CONTEXT_0, der[at]);
    at += 4;
    EXPECT_EQ(DER_TAG_SEQUENCE, der[at]);
    at += 4;
    // The version is INTEGER 1, followed by the SET of digest algorithms.
    const BYTE version[] = {0x02, 0x01, 0x01, DER_TAG_SET};
    EXPECT_EQ(0, memcmp(der.data() + at, version, sizeof(version)));
}

// With an unreachable key, SignBinaryData must fail with the acquisition step's own code and reset
// the output pointer from its sentinel to null. A refused hash gives NTE_BAD_ALGID, and a NULL
// certificate gives E_INVALIDARG.
TEST(SignBinaryData, FailsWithTheKeysErrorAndHandsOutNothing)
{
    SigningKey key(L"Varden Signing Test " + NewGuidText(), L"Varden No Such Provider");
    ASSERT_NE(nullptr, key.Certificate());
    const Bytes data = Pattern(10);
    LPSTR lpPKCS7 = reinterpret_cast<LPSTR>(1);
    TraceCapture capture;
    const HRESULT hr = SignBinaryData(&lpPKCS7, key.Certificate(), data.data(), 10, CALG_SHA1, 0);
    EXPECT_LT(hr, 0);
    EXPECT_EQ(nullptr, lpPKCS7);
    TraceRecord record = {};
    ASSERT_TRUE(capture.FindStep(L"CryptAcquireCertificatePrivateKey", &record));
    EXPECT_EQ(hr, record.code);
    EXPECT_EQ(NTE_BAD_ALGID, SignBinaryData(&lpPKCS7, key.Certificate(), data.data(), 10, CALG_MD2, 0));
    EXPECT_EQ(E_INVALIDARG, SignBinaryData(&lpPKCS7, NULL, data.data(), 10, CALG_SHA1, 0));
}

// ---- the test text and "Cert Verify" -----------------------------------------------

TEST(SignRandomData, TestTextIsTheSimplifiedChineseEntryAsCodePage936)
{
    // The text must hold the ASCII parts and not the English labels. MB_ERR_INVALID_CHARS makes
    // decoding fail on any byte sequence that code page 936 rejects. The 511-character limit keeps
    // the zeroed last slot as a terminator for the comparison.
    std::string text;
    ASSERT_EQ(S_OK, GetSignTestText(text));
    EXPECT_NE(std::string::npos, text.find("AcNo=0000000000000001~|~"));
    EXPECT_NE(std::string::npos, text.find("none=bankno=000000~|~"));
    EXPECT_EQ(std::string::npos, text.find("Test AccountTo"));  // the labels are Chinese
    wchar_t wszBack[512] = {};
    const int cch = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        wszBack, 511);
    ASSERT_GT(cch, 0);
    EXPECT_STREQ(L"\u6d4b\u8bd5\u6536\u6b3e\u8d26\u6237=AcNo=0000000000000001~|~"   // 测试收款账户
                 L"\u6d4b\u8bd5\u4ed8\u6b3e\u8d26\u6237=AcNo2=0000000000000000~|~"  // 测试付款账户
                 L"none=lmtpayeracctype=00~|~none=bankno=000000~|~",
                 wszBack);
    // Each of the 12 Chinese characters takes two bytes, so the text is exactly 12 bytes longer
    // than the decoded character count.
    EXPECT_GT(text.size(), static_cast<size_t>(cch));  // double-byte characters
}

// Puts the key's certificate into the current user's "MY" store while it
// lives. The store writes on close, so no context is kept open meanwhile.
class StoredCertificate {
public:
    // The duplicated context is kept only to find the stored copy again. The store is opened just
    // for the add and closes at the end of the constructor.
    explicit StoredCertificate(PCCERT_CONTEXT pCertificate) : m_certificate(CertDuplicateCertificateContext(pCertificate))
    {
        UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
        EXPECT_TRUE(store.get() != NULL && CertAddCertificateContextToStore(store.get(), pCertificate,
                                                                           CERT_STORE_ADD_REPLACE_EXISTING, NULL));
    }
    ~StoredCertificate()
    {
        // CERT_FIND_EXISTING matches the certificate's encoding. CertDeleteCertificateFromStore
        // also frees pFound, so it is not released again.
        UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
        PCCERT_CONTEXT pFound = store.get() == NULL ? NULL
            : CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, m_certificate.get(), NULL);
        if (pFound != NULL) {
            CertDeleteCertificateFromStore(pFound);
        }
    }

private:
    UniqueCertContext m_certificate;
};

// SignRandomData must find the certificate by common name in the user's "MY" store and sign the
// test text with SHA-1. Members are destroyed in reverse order, so the stored copy goes before the
// key container is deleted.
TEST(SignRandomData, SignsTheTestTextWithTheCertificateOfTheName)
{
    SigningKey key(L"Varden Cert Verify " + NewGuidText());
    ASSERT_NE(nullptr, key.Certificate());
    StoredCertificate stored(key.Certificate());
    LPSTR lpPKCS7 = NULL;
    ASSERT_EQ(S_OK, SignRandomData(key.CommonName().c_str(), NULL, &lpPKCS7));
    UniqueBuffer<char> owner(lpPKCS7);
    const Bytes der = DecodeBase64(lpPKCS7);
    UniqueCryptMsg msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, NULL, NULL));
    ASSERT_TRUE(CryptMsgUpdate(msg.get(), der.data(), static_cast<DWORD>(der.size()), TRUE));
    std::string text;
    ASSERT_EQ(S_OK, GetSignTestText(text));
    EXPECT_EQ(Bytes(text.begin(), text.end()), MessageParam(msg.get(), CMSG_CONTENT_PARAM));
    const Bytes signerBytes = MessageParam(msg.get(), CMSG_SIGNER_INFO_PARAM);
    ASSERT_FALSE(signerBytes.empty());
    EXPECT_STREQ("1.3.14.3.2.26", reinterpret_cast<const CMSG_SIGNER_INFO*>(signerBytes.data())->HashAlgorithm.pszObjId);
    EXPECT_TRUE(CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, key.Certificate()->pCertInfo));

    // Only the outcome asked for.
    EXPECT_EQ(S_OK, SignRandomData(key.CommonName().c_str(), NULL));
}

// A NULL and an empty name are refused by one check whose trace names both conditions. A name no
// stored certificate has gives CRYPT_E_NOT_FOUND after an empty match set. The NULL certificate
// overload is refused as well.
TEST(SignRandomData, NeedsANameAndACertificate)
{
    TraceCapture capture;
    EXPECT_EQ(E_INVALIDARG, SignRandomData(static_cast<LPCWSTR>(NULL), NULL));
    EXPECT_EQ(E_INVALIDARG, SignRandomData(L"", NULL));
    EXPECT_TRUE(capture.FindStep(L"lpwSubjectCN == NULL || 0 == wcslen(lpwSubjectCN)"));
    const std::wstring nobody = L"Varden Nobody " + NewGuidText();
    EXPECT_EQ(CRYPT_E_NOT_FOUND, SignRandomData(nobody.c_str(), NULL));
    EXPECT_TRUE(capture.FindStep(L"vtrSigntCertificateSet Size is 0!"));
    EXPECT_EQ(E_INVALIDARG, SignRandomData(static_cast<PCCERT_CONTEXT>(NULL)));
}

// ---- the SM2 signature value ----------------------------------------------------

Bytes Raw(BYTE firstR, BYTE firstS)
{
    // Builds a 64-byte value of r followed by s, holding bytes 1 to 64, then replaces the first
    // byte of each half. For example, Raw(0x80, 0x34) gives raw[0] = 0x80 and raw[32] = 0x34.
    Bytes raw(64);
    for (size_t i = 0; i < 64; ++i) {
        raw[i] = static_cast<BYTE>(i + 1);
    }
    raw[0] = firstR;
    raw[32] = firstS;
    return raw;
}

Bytes Integer(const Bytes& raw, size_t offset, bool pad)
{
    // Builds the expected INTEGER for one 32-byte half. pad adds a zero byte (length 33) so a set
    // top bit is not read as a sign. No leading zero is ever stripped, so the length never drops
    // below 32.
    Bytes out = {0x02, static_cast<BYTE>(pad ? 33 : 32)};
    if (pad) {
        out.push_back(0x00);
    }
    out.insert(out.end(), raw.begin() + offset, raw.begin() + offset + 32);
    return out;
}

// Joins byte vectors in the given order; used to build the expected nested encodings.
Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Type 256 must give just the two INTEGERs, 512 and 2 a SEQUENCE around them, and 1024 an OCTET
// STRING around that SEQUENCE. With r padded, that is 35 + 34 = 69 bytes of integers, 71 of
// sequence and 73 of octets. All stay under 128, so single-byte lengths suffice.
TEST(SM2EncodeRawSignature, EncodesEachTypeWithTheRightIntegerWidths)
{
    struct Case {
        BYTE firstR, firstS;
        bool padR, padS;
    };
    const Case halves[] = {
        {0x12, 0x34, false, false},
        {0x80, 0x34, true, false},   // top bit set: a zero byte in front
        {0x12, 0xFF, false, true},
        {0x00, 0x00, false, false},  // a leading zero byte stays
        {0x00, 0x80, false, true},
    };
    for (const Case& h : halves) {
        const Bytes raw = Raw(h.firstR, h.firstS);
        const Bytes integers = Concat({Integer(raw, 0, h.padR), Integer(raw, 32, h.padS)});
        Bytes sequence = Concat({{0x30, static_cast<BYTE>(integers.size())}, integers});
        Bytes octets = Concat({{0x04, static_cast<BYTE>(sequence.size())}, sequence});
        const struct { DWORD type; const Bytes& want; } types[] = {
            {256, integers}, {512, sequence}, {2, sequence}, {1024, octets}};
        for (const auto& t : types) {
            SCOPED_TRACE(testing::Message() << "r[0]=" << int(h.firstR) << " s[0]=" << int(h.firstS) << " type "
                                            << t.type);
            BYTE* pb = NULL;
            DWORD cb = 0;
            ASSERT_EQ(S_OK, SM2EncodeRawSignature(raw.data(), 64, t.type, &pb, &cb));
            UniqueBuffer<BYTE> owner(pb);
            EXPECT_EQ(t.want, Bytes(pb, pb + cb));
        }
    }
}

// A size other than 64 is refused by the size check before the type is looked at, as the row with
// 0 bytes and type 256 shows. Unknown types give E_INVALIDARG. Either way the outputs are reset to
// null and 0, and the traced step carries the returned code.
TEST(SM2EncodeRawSignature, RefusesOtherSizesAndTypes)
{
    const Bytes raw(65, 0x11);
    struct Case { DWORD cb; DWORD type; HRESULT want; const wchar_t* step; };
    const Case cases[] = {
        {65, 512, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"Check SM2 raw signature size"},
        {63, 512, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"Check SM2 raw signature size"},
        {0, 256, HRESULT_FROM_WIN32(ERROR_INVALID_DATA), L"Check SM2 raw signature size"},
        {64, 0, E_INVALIDARG, L"Invalid SM2 signature encoded type"},
        {64, 1, E_INVALIDARG, L"Invalid SM2 signature encoded type"},
        {64, 513, E_INVALIDARG, L"Invalid SM2 signature encoded type"},
        {64, 2048, E_INVALIDARG, L"Invalid SM2 signature encoded type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cb << " bytes, type " << c.type);
        TraceCapture capture;
        BYTE* pb = reinterpret_cast<BYTE*>(1);
        DWORD cb = 7;
        EXPECT_EQ(c.want, SM2EncodeRawSignature(raw.data(), c.cb, c.type, &pb, &cb));
        EXPECT_EQ(nullptr, pb);
        EXPECT_EQ(0u, cb);
        TraceRecord record = {};
        ASSERT_TRUE(capture.FindStep(c.step, &record));
        EXPECT_EQ(c.want, record.code);
    }
    // ERROR_INVALID_DATA is 13, so the HRESULT is the Win32 facility prefix 0x8007 with 0x000D in
    // the low word.
    EXPECT_EQ(0x8007000D, static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)));
}

}  // namespace
