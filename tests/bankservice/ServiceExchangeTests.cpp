// The exchanges with the certificate service: the picture from the demo bank,
// argument and transport failures, the flows' "not allowed" codes, and the
// renewal's signature over the service's text.
#include "bankservice/HttpsXMLDataProcess.h"

#include "core/Misc.h"
#include "engine/XMLDom.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "support/PlainListener.h"
#include "support/TraceCapture.h"
#include "support/UserMyStore.h"

#include <gtest/gtest.h>

#include <wincrypt.h>

#include <set>
#include <string>
#include <vector>

namespace {

const wchar_t kEbankBase[] = L"https://ebank.varden.test:9444";

std::string Reply(const std::string& fields)
{
    return PlainListener::OkResponse("<?xml version=\"1.0\" encoding=\"UTF-8\"?><response>" + fields +
                                     "</response>");
}

// The text of the field lpwName of a posted request document.
std::wstring PostedField(const std::string& request, LPCWSTR lpwName)
{
    // The posted body follows the blank line after the headers as AssistantMessage=, and the 21
    // skipped characters are exactly the four of "\r\n\r\n" plus the 17 of "AssistantMessage=".
    // Any read or parse failure gives an empty string, which the callers' comparisons then report.
    const size_t at = request.find("\r\n\r\nAssistantMessage=");
    if (at == std::string::npos) {
        return std::wstring();
    }
    std::string document;
    // The value is read as two hex digits per byte, so "3C3F" becomes "<?". The i + 1 < size bound
    // drops a trailing odd digit rather than reading past the end.
    for (size_t i = at + 21; i + 1 < request.size(); i += 2) {
        document.push_back(static_cast<char>(std::stoi(request.substr(i, 2), nullptr, 16)));
    }
    ComPtr<IXMLDOMDocument> dom;
    ComPtr<IXMLDOMNode> root;
    ComPtr<IXMLDOMNode> field;
    LPWSTR lpwText = NULL;
    // The chain stops at the first failing step, so a missing field, a malformed document or an
    // empty node all end in the same empty result.
    if (FAILED(LoadXMLDom(reinterpret_cast<const BYTE*>(document.data()), static_cast<DWORD>(document.size()),
                          dom.put())) ||
        FAILED(GetXMLRootNode(dom.get(), root.put())) || FAILED(FindChildNode(root.get(), lpwName, field.put())) ||
        FAILED(GetNodeValue(field.get(), &lpwText))) {
        return std::wstring();
    }
    std::wstring text = lpwText;
    // The node text comes back as a buffer the caller owns, so it is copied into the wstring
    // before being freed.
    FreeBuffer(lpwText);
    return text;
}

// A fresh GUID keeps container names and subject names distinct between runs, so leftovers from an
// earlier aborted run cannot be picked up. EXPECT rather than ASSERT lets the caller go on with an
// empty string.
std::wstring NewGuidText()
{
    std::wstring guid;
    EXPECT_EQ(S_OK, CreateGUIDStr(guid));
    return guid;
}

// A key pair of the system's provider and its self-signed certificate in the
// user's "MY" store, removed again at the end.
class StoredSigningKey {
public:
    // The defaults make the key in the AES-capable RSA provider. Tests that need the key where the
    // code under test looks for it pass the enhanced provider and PROV_RSA_FULL instead.
    explicit StoredSigningKey(const std::wstring& commonName, LPCWSTR lpwProvider = MS_ENH_RSA_AES_PROV_W,
                              DWORD dwProvType = PROV_RSA_AES)
        : m_container(L"varden-renew-" + NewGuidText()), m_provider(lpwProvider), m_dwProvType(dwProvType)
    {
        HCRYPTPROV hProv = 0;
        // CRYPT_NEWKEYSET fails if the container already exists, which the GUID in its name
        // avoids. Each failure path records a test failure and returns, leaving m_certificate
        // empty for the test's ASSERT to catch.
        if (!CryptAcquireContextW(&hProv, m_container.c_str(), lpwProvider, dwProvType, CRYPT_NEWKEYSET)) {
            ADD_FAILURE() << "CryptAcquireContext " << GetLastError();
            return;
        }
        // The provider handle is owned from here on, so the early returns below still release it.
        UniqueCryptProv prov(hProv);
        UniqueCryptKey key;
        // The upper 16 bits of the flags carry the key size, so 1024 << 16 asks for a 1024-bit
        // signature key. The tests later expect the value 1024 to come back as the request's key
        // length.
        if (!CryptGenKey(hProv, AT_SIGNATURE, (1024 << 16), key.put())) {
            ADD_FAILURE() << "CryptGenKey " << GetLastError();
            return;
        }
        const std::wstring subject = L"CN=" + commonName + L", OU=vrdb, O=Varden Test, C=CN";
        // The encoded name must fit in 512 bytes. A longer subject makes CertStrToNameW fail and
        // is reported as a failure.
        BYTE name[512] = {};
        DWORD cbName = sizeof(name);
        if (!CertStrToNameW(X509_ASN_ENCODING, subject.c_str(), CERT_X500_NAME_STR, NULL, name, &cbName, NULL)) {
            ADD_FAILURE() << "CertStrToName " << GetLastError();
            return;
        }
        CERT_NAME_BLOB nameBlob = {cbName, name};
        CRYPT_KEY_PROV_INFO provInfo = {};
        provInfo.pwszContainerName = const_cast<LPWSTR>(m_container.c_str());
        provInfo.pwszProvName = const_cast<LPWSTR>(lpwProvider);
        provInfo.dwProvType = dwProvType;
        provInfo.dwKeySpec = AT_SIGNATURE;
        // The provider info ties the certificate to the container and key spec just made. That
        // link is what later lets the private key be acquired from the certificate alone.
        m_certificate.reset(CertCreateSelfSignCertificate(hProv, &nameBlob, 0, &provInfo, NULL, NULL, NULL, NULL));
        if (!m_certificate) {
            ADD_FAILURE() << "CertCreateSelfSignCertificate " << GetLastError();
            return;
        }
        // The key-provider property is set on the context before it is added, so the copy placed
        // in "MY" carries the link to the container too.
        CertSetCertificateContextProperty(m_certificate.get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &provInfo);
        // CERT_STORE_ADD_REPLACE_EXISTING keeps a repeat add of the same certificate from failing.
        UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
        EXPECT_TRUE(store && CertAddCertificateContextToStore(store.get(), m_certificate.get(),
                                                              CERT_STORE_ADD_REPLACE_EXISTING, NULL));
    }
    ~StoredSigningKey()
    {
        // Cleanup runs in a fixed order: the store copy goes first, then the held context, and the
        // key container last. A failed constructor leaves m_certificate null, so the store search
        // is skipped.
        UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
        PCCERT_CONTEXT pFound = !store || !m_certificate
            ? NULL
            : CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, m_certificate.get(),
                                         NULL);
        if (pFound != NULL) {
            // CertDeleteCertificateFromStore also frees the context it is given, so pFound is not
            // freed again.
            CertDeleteCertificateFromStore(pFound);
        }
        if (m_certificate) {
            RemoveFromUserMyStore(m_certificate.get()->pbCertEncoded, m_certificate.get()->cbCertEncoded);
        }
        m_certificate.reset();
        HCRYPTPROV hProv = 0;
        // CRYPT_DELETEKEYSET removes the container and returns no usable handle, so hProv is not
        // released afterwards.
        CryptAcquireContextW(&hProv, m_container.c_str(), m_provider, m_dwProvType, CRYPT_DELETEKEYSET);
    }
    PCCERT_CONTEXT Certificate() const { return m_certificate.get(); }

private:
    // The container name is kept so the destructor can delete the same key set.
    std::wstring m_container;
    LPCWSTR m_provider;
    DWORD m_dwProvType;
    UniqueCertContext m_certificate;
};

std::vector<BYTE> DecodeBase64(const std::wstring& text)
{
    // Each wide character is cut to one byte. That is enough for Base64 text, which is plain
    // ASCII.
    const std::string narrow(text.begin(), text.end());
    std::vector<BYTE> bytes;
    EXPECT_EQ(S_OK, Base64DecodeEx(narrow.data(), narrow.size(), bytes));
    return bytes;
}

// The request inside a posted `p10`: its subject and public key.
struct PostedRequest {
    std::wstring subject;
    // It stays 0 when the public key could not be decoded, so a check for 1024 also catches a
    // failed decode.
    DWORD dwKeyLength = 0;
    // These are the raw bytes of the subject Name element, header included.
    std::vector<BYTE> subjectDer;
};

// One DER element at pb (within cb bytes): its whole length, and where its
// content starts; false when it does not fit.
bool DerElementAt(const BYTE* pb, size_t cb, size_t* pcbWhole, size_t* pcbHeader)
{
    // Two bytes are the least an element can have: one tag byte and one length byte.
    if (cb < 2) {
        return false;
    }
    size_t cbLength = pb[1];
    size_t cbHeader = 2;
    // In the long form, the low seven bits count the length bytes that follow. For example, 30 82
    // 01 0A gives two length bytes, a length of 0x010A = 266, a header of 4 and a whole of 270. In
    // the short form, 02 01 00 gives a length of 1, a header of 2 and a whole of 3.
    if (cbLength & 0x80) {
        const size_t cLengthBytes = cbLength & 0x7F;
        // A zero count, which is the indefinite form, is refused. More than four bytes could
        // overflow the accumulated length.
        if (cLengthBytes == 0 || cLengthBytes > 4 || cb < 2 + cLengthBytes) {
            return false;
        }
        cbLength = 0;
        for (size_t i = 0; i < cLengthBytes; ++i) {
            cbLength = (cbLength << 8) | pb[2 + i];
        }
        cbHeader += cLengthBytes;
    }
    // Both the header and the content must lie within cb, so a truncated buffer is reported as
    // false rather than read past.
    if (cbHeader + cbLength > cb) {
        return false;
    }
    *pcbWhole = cbHeader + cbLength;
    *pcbHeader = cbHeader;
    return true;
}

// The request's CertificationRequestInfo read by hand: SEQUENCE { version,
// subject, subjectPublicKeyInfo, [0] attributes }.
PostedRequest DecodePostedRequest(const std::string& request)
{
    PostedRequest decoded;
    const std::vector<BYTE> der = DecodeBase64(PostedField(request, L"p10"));
    CERT_SIGNED_CONTENT_INFO* pSigned = NULL;
    DWORD cbSigned = 0;
    // X509_CERT decodes the outer signed wrapper shared by certificates and certificate requests,
    // yielding the to-be-signed bytes of the PKCS#10 request.
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT, der.data(), static_cast<DWORD>(der.size()),
                             CRYPT_DECODE_ALLOC_FLAG, NULL, &pSigned, &cbSigned)) {
        ADD_FAILURE() << "not a signed request: " << std::hex << GetLastError();
        return decoded;
    }
    // The to-be-signed bytes are copied before LocalFree releases the decoded block that they
    // point into.
    const std::vector<BYTE> info(pSigned->ToBeSigned.pbData, pSigned->ToBeSigned.pbData + pSigned->ToBeSigned.cbData);
    LocalFree(pSigned);
    size_t cbWhole = 0;
    size_t cbHeader = 0;
    if (!DerElementAt(info.data(), info.size(), &cbWhole, &cbHeader)) {
        ADD_FAILURE() << "bad request info";
        return decoded;
    }
    // Only the header of the outer SEQUENCE is skipped, so 'at' now points at its first child, the
    // version.
    size_t at = cbHeader;
    // version
    if (!DerElementAt(info.data() + at, info.size() - at, &cbWhole, &cbHeader)) {
        // Later failures return silently with fields left empty or zero. The callers' expectations
        // on subject and key length then report the mismatch.
        return decoded;
    }
    at += cbWhole;
    if (!DerElementAt(info.data() + at, info.size() - at, &cbWhole, &cbHeader)) {
        return decoded;
    }
    decoded.subjectDer.assign(info.begin() + static_cast<ptrdiff_t>(at),
                              info.begin() + static_cast<ptrdiff_t>(at + cbWhole));
    CERT_NAME_BLOB name = {static_cast<DWORD>(cbWhole), const_cast<BYTE*>(info.data() + at)};
    wchar_t wszName[512] = {};
    // CERT_X500_NAME_STR gives the "CN=..., O=..., C=..." form that the tests compare against.
    // Names longer than 511 characters are cut to the buffer.
    CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, wszName, 512);
    decoded.subject = wszName;
    at += cbWhole;
    if (!DerElementAt(info.data() + at, info.size() - at, &cbWhole, &cbHeader)) {
        return decoded;
    }
    CERT_PUBLIC_KEY_INFO* pKey = NULL;
    DWORD cbKey = 0;
    // Only the SubjectPublicKeyInfo element itself, cbWhole bytes long, is decoded, not the
    // attributes that follow it.
    if (CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, info.data() + at, static_cast<DWORD>(cbWhole),
                            CRYPT_DECODE_ALLOC_FLAG, NULL, &pKey, &cbKey)) {
        decoded.dwKeyLength = CertGetPublicKeyLength(X509_ASN_ENCODING, pKey);
        LocalFree(pKey);
    }
    return decoded;
}

// Deletes a container that a request was made in.
void DeleteContainer(const std::wstring& container)
{
    HCRYPTPROV hProv = 0;
    // Tests call this even when the call under test failed. An empty name is skipped so no default
    // container is touched.
    if (!container.empty()) {
        // It uses the same provider and type that the tests pass to the calls under test, so the
        // container is looked for where it was made.
        CryptAcquireContextW(&hProv, container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
    }
}

// The names of the provider's containers for the current user.
std::set<std::string> Containers()
{
    std::set<std::string> names;
    HCRYPTPROV hProv = 0;
    // A verify context is enough to list containers and creates no key set of its own.
    if (!CryptAcquireContextW(&hProv, NULL, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return names;
    }
    char name[1024] = {};
    // Listing starts with CRYPT_FIRST and continues with flag 0. The first failing call, normally
    // the end of the list, ends the loop.
    DWORD flags = CRYPT_FIRST;
    for (;;) {
        DWORD cb = sizeof(name);
        if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &cb, flags)) {
            break;
        }
        names.insert(name);
        flags = 0;
    }
    CryptReleaseContext(hProv, 0);
    // The tests compare two such snapshots, taken before and after a call, to prove that a call
    // left no key pair behind.
    return names;
}

std::string Base64Text(const std::string& text)
{
    std::string base64;
    EXPECT_EQ(S_OK, Base64EncodeEx(reinterpret_cast<const BYTE*>(text.data()), text.size(), base64));
    return base64;
}

}  // namespace

TEST(SubmitRetrieveCertificateRequest, NewRsaRequestForTheApplySubjectWithTheSMSCode)
{
    PlainListener bank(Reply("<code>2000</code><cert>MIICissued==</cert>"), true);
    std::wstring keyAlgorithm;
    std::wstring container;
    std::string cert;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    // The URL is the listener's own, with an empty path, so the exchange goes to the local fake
    // service.
    const HRESULT hr = SubmitRetrieveCertificateRequest(bank.Url(L"http", L"").c_str(), MS_ENHANCED_PROV_W, L"S1",
                                                        L"AB12", L"SN1", L"7391", keyAlgorithm, container, cert,
                                                        wszMessage);
    // The container is deleted before the ASSERT, so a failed status still leaves no key pair
    // behind.
    DeleteContainer(container);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(L"RSA", keyAlgorithm);
    EXPECT_FALSE(container.empty());
    EXPECT_EQ("MIICissued==", cert);
    const std::vector<std::string> posted = bank.Requests();
    // The retrieve flow makes exactly one post, and its type, DownLoadCode and sessionId fields
    // come from the arguments.
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ(L"5013", PostedField(posted[0], L"type"));
    EXPECT_EQ(L"7391", PostedField(posted[0], L"DownLoadCode"));
    EXPECT_EQ(L"S1", PostedField(posted[0], L"sessionId"));
    const PostedRequest request = DecodePostedRequest(posted[0]);
    // None of the arguments carry this name, so the subject of the retrieve flow's request does
    // not come from the caller.
    EXPECT_EQ(L"CN=Varden@CertificateApply, O=CFCA TEST CA, C=CN", request.subject);
    EXPECT_EQ(1024u, request.dwKeyLength);
}

TEST(SubmitRetrieveCertificateRequest, ServiceErrorCarriesItsMessage)
{
    PlainListener bank(Reply("<code>ER08</code><message>wrong SMS code</message>"));
    const std::set<std::string> before = Containers();
    std::wstring keyAlgorithm;
    std::wstring container;
    // The non-empty starting value shows that a refused call does not write cert.
    std::string cert = "before";
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    EXPECT_EQ(SERVICE_E_RESPONSE_CODE,
              SubmitRetrieveCertificateRequest(bank.Url(L"http", L"").c_str(), MS_ENHANCED_PROV_W, L"S1", L"AB12",
                                               L"SN1", L"0000", keyAlgorithm, container, cert, wszMessage));
    // The service's <message> text is copied into the caller's buffer along with the error code.
    EXPECT_STREQ(L"wrong SMS code", wszMessage);
    EXPECT_EQ("before", cert);
    EXPECT_TRUE(container.empty());
    // The key pair made for the refused request is gone again.
    EXPECT_EQ(before, Containers());
}

TEST(SubmitRetrieveCertificateRequest, NoCertificateInTheReplyLeavesNoKeyPair)
{
    // A reply of one character is no certificate: the page reports it, and
    // the container made for the request goes.
    PlainListener bank(Reply("<code>2000</code><cert>M</cert>"), true);
    const std::set<std::string> before = Containers();
    std::wstring keyAlgorithm;
    std::wstring container;
    std::string cert;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    // The call still reports success and passes the text through as cert, yet clears the container
    // and deletes its key pair.
    EXPECT_EQ(S_OK, SubmitRetrieveCertificateRequest(bank.Url(L"http", L"").c_str(), MS_ENHANCED_PROV_W, L"S1",
                                                     L"AB12", L"SN1", L"7391", keyAlgorithm, container, cert,
                                                     wszMessage));
    EXPECT_EQ("M", cert);
    EXPECT_TRUE(container.empty());
    EXPECT_EQ(before, Containers());
}

TEST(SubmitRenewCertificateRequest, SignsThenRequestsWithTheOldSubjectAndKeyLength)
{
    // The unique common name lets the renewal find only this test's certificate in "MY".
    const std::wstring cn = L"Renew " + NewGuidText();
    // The enhanced provider matches the one passed to the renewal, which makes its key there.
    StoredSigningKey key(cn, MS_ENHANCED_PROV_W, PROV_RSA_FULL);
    ASSERT_TRUE(key.Certificate() != NULL);
    // One reply that carries every field of 5011, 5012 and 5013.
    PlainListener bank(Reply("<code>2000</code><result>1</result><Source>" + Base64Text("renew-text") +
                             "</Source><DownLoadCode>DL-77</DownLoadCode><cert>MIICrenewed==</cert>"),
                       true);
    std::wstring keyAlgorithm;
    std::wstring container;
    std::string cert;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    // Note the argument order differs from the retrieve call: the URL comes first, then AB12, S1,
    // the common name, the serial and the provider.
    const HRESULT hr = SubmitRenewCertificateRequest(bank.Url(L"http", L"").c_str(), L"AB12", L"S1", cn.c_str(),
                                                     L"SN1", MS_ENHANCED_PROV_W, keyAlgorithm, container, cert,
                                                     wszMessage);
    // The container is removed before the status is asserted, so no key pair is left even when the
    // call fails.
    DeleteContainer(container);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ(L"RSA", keyAlgorithm);
    EXPECT_EQ("MIICrenewed==", cert);
    const std::vector<std::string> posted = bank.Requests();
    // Renewal makes three posts in order, 5011, 5012 and 5013, and the last one carries the
    // DownLoadCode given back by the service.
    ASSERT_EQ(3u, posted.size());
    EXPECT_EQ(L"5011", PostedField(posted[0], L"type"));
    EXPECT_EQ(L"5012", PostedField(posted[1], L"type"));
    EXPECT_EQ(L"5013", PostedField(posted[2], L"type"));
    EXPECT_EQ(L"DL-77", PostedField(posted[2], L"DownLoadCode"));
    const PostedRequest request = DecodePostedRequest(posted[2]);
    // The same names in the same order (the request writes its own string
    // types, so the bytes may differ).
    EXPECT_EQ(L"CN=" + cn + L", OU=vrdb, O=Varden Test, C=CN", request.subject);
    // The new request keeps the old certificate's 1024-bit key length.
    EXPECT_EQ(1024u, request.dwKeyLength);
}

// Whether the certificate is in the user's "MY" store, read through a fresh
// store handle, and its private key still signs what its public key verifies.
bool InMyStoreAndSigning(PCCERT_CONTEXT pCertificate)
{
    // A store handle opened anew here reads what is really stored now, not a copy held by the
    // test.
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
    if (!store) {
        return false;
    }
    UniqueCertContext found(
        CertFindCertificateInStore(store.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, pCertificate, NULL));
    if (!found) {
        ADD_FAILURE() << "not in MY";
        return false;
    }
    HCRYPTPROV hProv = 0;
    DWORD dwSpec = 0;
    BOOL bFree = FALSE;
    // The private key is reached through the certificate's key-provider property. bFree reports
    // whether the handle is the caller's to release.
    if (!CryptAcquireCertificatePrivateKey(found.get(), 0, NULL, &hProv, &dwSpec, &bFree)) {
        ADD_FAILURE() << "no private key: " << std::hex << GetLastError();
        return false;
    }
    // sizeof(data) counts the terminating NUL, so both signing and verifying hash the same 14
    // bytes.
    const BYTE data[] = "transfer 1.00";
    // 512 bytes hold a signature from a key of up to 4096 bits. cbSignature is set to the real
    // length by the signing call.
    std::vector<BYTE> signature(512);
    DWORD cbSignature = static_cast<DWORD>(signature.size());
    bool bSigned = false;
    {
        UniqueCryptHash hash;
        bSigned = CryptCreateHash(hProv, CALG_SHA1, 0, 0, hash.put()) &&
                  CryptHashData(hash.get(), data, sizeof(data), 0) &&
                  CryptSignHashW(hash.get(), dwSpec, NULL, 0, signature.data(), &cbSignature);
    }
    if (bFree) {
        CryptReleaseContext(hProv, 0);
    }
    if (!bSigned) {
        ADD_FAILURE() << "signing failed: " << std::hex << GetLastError();
        return false;
    }
    HCRYPTPROV hVerify = 0;
    // Verification is done with a fresh verify context that holds only the public key taken from
    // the certificate, so a pass shows that the private key and the certificate still match.
    if (!CryptAcquireContextW(&hVerify, NULL, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        return false;
    }
    UniqueCryptProv verifier(hVerify);
    UniqueCryptKey publicKey;
    UniqueCryptHash hash;
    return CryptImportPublicKeyInfo(hVerify, X509_ASN_ENCODING, &found.get()->pCertInfo->SubjectPublicKeyInfo,
                                    publicKey.put()) &&
           CryptCreateHash(hVerify, CALG_SHA1, 0, 0, hash.put()) && CryptHashData(hash.get(), data, sizeof(data), 0) &&
           CryptVerifySignatureW(hash.get(), signature.data(), cbSignature, publicKey.get(), NULL, 0);
}

// The container the renewal made its new key pair in, as its trace names it.
std::wstring TracedContainer(const TraceCapture& capture)
{
    const std::wstring marker = L"SubmitRenewCertificateRequest - Container: ";
    for (const TraceRecord& record : capture.Records()) {
        // rfind(marker, 0) == 0 is a prefix test. The first record that starts with the marker
        // supplies the name.
        if (record.text.rfind(marker, 0) == 0) {
            return record.text.substr(marker.size());
        }
    }
    return std::wstring();
}

TEST(SubmitRenewCertificateRequest, ARefusedCertificateRequestKeepsTheOldCertificateAndNoNewKeyPair)
{
    const std::wstring cn = L"Renew " + NewGuidText();
    StoredSigningKey key(cn, MS_ENHANCED_PROV_W, PROV_RSA_FULL);
    ASSERT_TRUE(key.Certificate() != NULL);
    // The old certificate is checked to work before the call, so the check after the call shows
    // that the call left it working.
    ASSERT_TRUE(InMyStoreAndSigning(key.Certificate()));
    // 5011 and 5012 agree, 5013 is refused.
    const std::vector<std::string> replies = {
        Reply("<code>2000</code><result>1</result><Source>" + Base64Text("renew-text") + "</Source>"),
        Reply("<code>2000</code><result>1</result><DownLoadCode>DL-78</DownLoadCode>"),
        Reply("<code>ER12</code><message>the request is refused</message>"),
    };
    // The listener answers the three posts in turn with the three replies.
    PlainListener bank(replies, true);
    std::wstring keyAlgorithm;
    std::wstring container;
    std::string cert = "before";
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    // The capture is made before the call so it records the trace line that names the container.
    TraceCapture capture;
    EXPECT_EQ(SERVICE_E_RESPONSE_CODE,
              SubmitRenewCertificateRequest(bank.Url(L"http", L"").c_str(), L"AB12", L"S1", cn.c_str(), L"SN1",
                                            MS_ENHANCED_PROV_W, keyAlgorithm, container, cert, wszMessage));
    EXPECT_STREQ(L"the request is refused", wszMessage);
    const std::vector<std::string> posted = bank.Requests();
    ASSERT_EQ(3u, posted.size());
    EXPECT_EQ(L"5013", PostedField(posted[2], L"type"));
    EXPECT_EQ(L"DL-78", PostedField(posted[2], L"DownLoadCode"));

    // Nothing changed: no certificate handed out, the new key pair gone, the
    // old certificate still in "MY" and still signing.
    EXPECT_EQ("before", cert);
    EXPECT_TRUE(container.empty()) << "no container handed out";
    const std::wstring made = TracedContainer(capture);
    // The container's name is known only from the trace, since a refused call hands back an empty
    // container.
    ASSERT_FALSE(made.empty()) << "the request was made in a container";
    HCRYPTPROV hProv = 0;
    // Flags of 0 open an existing container only. A success means the key pair was left behind.
    EXPECT_FALSE(CryptAcquireContextW(&hProv, made.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0))
        << "the refused request's key pair is still there";
    // If the container was still there, the test cleans it up so later runs start clean.
    if (hProv != 0) {
        CryptReleaseContext(hProv, 0);
        DeleteContainer(made);
    }
    EXPECT_TRUE(InMyStoreAndSigning(key.Certificate()));
}

TEST(SubmitRenewCertificateRequest, NotAllowedEndsTheFlow)
{
    struct Case {
        const char* label;
        std::string reply;
        int wantPosts;
    };
    // Both cases send a Source element, so the flow can only stop on the result value or on the
    // certificate search.
    const std::string source = "<Source>" + Base64Text("t") + "</Source>";
    const Case cases[] = {
        {"5011 refuses", Reply("<code>2000</code><result>2</result>" + source), 1},
        // The certificate is not in the store: 5012 is never sent.
        {"no certificate", Reply("<code>2000</code><result>1</result>" + source), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own listener, so the count of connections is per case.
        PlainListener bank(c.reply);
        std::wstring keyAlgorithm;
        std::wstring container;
        std::string cert;
        // "No Such Name" matches no certificate in "MY", so in the second case the flow stops
        // after 5011 is allowed. The NULL message buffer is accepted.
        const HRESULT hr = SubmitRenewCertificateRequest(bank.Url(L"http", L"").c_str(), L"AB12", L"S1",
                                                         L"No Such Name", L"SN1", MS_ENHANCED_PROV_W, keyAlgorithm,
                                                         container, cert, NULL);
        EXPECT_EQ(c.wantPosts, bank.Connections());
        // A result of 2 gives SERVICE_E_RENEW_NOT_ALLOWED. A result of 1 with no matching
        // certificate gives CRYPT_E_NOT_FOUND.
        EXPECT_EQ(std::string(c.label) == "5011 refuses" ? SERVICE_E_RENEW_NOT_ALLOWED : CRYPT_E_NOT_FOUND, hr);
        EXPECT_TRUE(container.empty());
    }
}

TEST(GetIdentifyingCode, PictureAndSessionFromTheDemoBank)
{
    // This test needs the server at kEbankBase to be running. It does not use a local listener.
    Picture picture;
    std::wstring session;
    ASSERT_EQ(S_OK, GetIdentifyingCode(kEbankBase, picture, session)) << "is the demo bank running?";
    EXPECT_FALSE(session.empty());
    EXPECT_TRUE(picture.Bitmap);
    EXPECT_GT(picture.Width, 0);
    EXPECT_GT(picture.Height, 0);
    // At least two bytes of picture data must come back, not just the decoded bitmap.
    ASSERT_GE(picture.Data.size(), 2u);
    // A second request opens another session.
    Picture second;
    std::wstring secondSession;
    ASSERT_EQ(S_OK, GetIdentifyingCode(kEbankBase, second, secondSession));
    EXPECT_NE(session, secondSession);
}

TEST(ServiceExchanges, MissingArgumentsAndLongURLsSendNothing)
{
    // Every call below should fail before any connection, which the final Connections() check
    // proves.
    PlainListener bank(Reply("<code>2000</code><result>1</result>"));
    const std::wstring base = bank.Url(L"http", L"");
    const std::wstring service = base + SERVICE_PATH;
    BOOL bAllowed = FALSE;
    std::wstring text;
    Picture picture;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    // Each call lacks one required argument, either an empty base or a NULL or empty string in a
    // different position.
    EXPECT_EQ(E_INVALIDARG, GetIdentifyingCode(L"", picture, text));
    EXPECT_EQ(E_INVALIDARG, CheckKeyRetrieveRequest(service.c_str(), L"SN", NULL, L"S", &bAllowed, NULL, NULL));
    EXPECT_EQ(E_INVALIDARG,
              CheckCertRetrieveRequest(service.c_str(), L"S", L"A", L"ID", L"CARD", L"", L"SN", &bAllowed, NULL, NULL));
    EXPECT_EQ(E_INVALIDARG, SubmitSMSCodeRequest(base.c_str(), L"A", L"S", NULL, L"ID", L"CARD", L"PW", wszMessage));
    EXPECT_EQ(E_INVALIDARG, CheckKeyRenewRequest(service.c_str(), L"SN", L"A", L"S", NULL, text, NULL, NULL));
    DWORD dwKeyLength = 0;
    std::wstring code;
    EXPECT_EQ(E_INVALIDARG, CheckCertRenewRequest(service.c_str(), L"S", L"A", L"SN", NULL, L"CSP", L"src",
                                                  &bAllowed, &dwKeyLength, text, code, NULL, NULL));
    // The service URL does not fit its 520 characters.
    const std::wstring longBase = base + L"/" + std::wstring(520 - base.size() - 16, L'x');
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER), GetIdentifyingCode(longBase.c_str(), picture, text));
    EXPECT_EQ(0, bank.Connections());
}

// Whatever went wrong on the way, the caller learns "cannot connect".
TEST(ServiceExchanges, TransportFailuresAreReportedAsCannotConnect)
{
    // A 500 status with an empty body is a transport failure here, not a service reply.
    PlainListener failing("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    PlainListener closed;  // stopped below: nothing listens on its port any more
    const std::wstring failingBase = failing.Url(L"http", L"");
    const std::wstring failingService = failingBase + SERVICE_PATH;
    BOOL bAllowed = FALSE;
    std::wstring text;
    Picture picture;
    wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
    EXPECT_EQ(SERVICE_E_CANNOT_CONNECT, GetIdentifyingCode(failingBase.c_str(), picture, text));
    EXPECT_EQ(SERVICE_E_CANNOT_CONNECT,
              CheckKeyRetrieveRequest(failingService.c_str(), L"SN", L"A", L"S", &bAllowed, NULL, NULL));
    EXPECT_EQ(SERVICE_E_CANNOT_CONNECT,
              SubmitSMSCodeRequest(failingBase.c_str(), L"A", L"S", L"SN", L"ID", L"CARD", L"PW", wszMessage));
    EXPECT_EQ(SERVICE_E_CANNOT_CONNECT,
              CheckKeyRenewRequest(failingService.c_str(), L"SN", L"A", L"S", &bAllowed, text, NULL, NULL));
    // Nothing is expected to listen on port 1 of the loopback address, so the connection itself
    // fails. That failure is reported with the same code as the 500 status.
    EXPECT_EQ(SERVICE_E_CANNOT_CONNECT,
              SubmitSMSCodeRequest(L"http://127.0.0.1:1", L"A", L"S", L"SN", L"ID", L"CARD", L"PW", wszMessage));
}

TEST(SubmitSMSCodeRequest, NotAllowedAndServiceErrors)
{
    struct Case {
        const char* label;
        std::string reply;
        // The codes are stored as DWORD because values above 0x7FFFFFFF could not brace-initialise
        // a signed HRESULT. They are cast back at the comparison.
        DWORD want;
        const wchar_t* wantMessage;
    };
    const Case cases[] = {
        {"allowed", Reply("<code>2000</code><result>1</result>"), S_OK, L""},
        {"not allowed", Reply("<code>2000</code><result>2</result>"), 0x80070032, L""},
        {"result 0", Reply("<code>2000</code><result>0</result>"), 0xA0001A32, L""},
        {"service error", Reply("<code>ER07</code><message>identity does not match</message>"), 0x80072F78,
         L"identity does not match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        PlainListener bank(c.reply);
        wchar_t wszMessage[SERVICE_ERROR_MESSAGE_CHARS] = {};
        EXPECT_EQ(static_cast<HRESULT>(c.want),
                  SubmitSMSCodeRequest(bank.Url(L"http", L"").c_str(), L"AB12", L"S1", L"SN1", L"ID1", L"CARD1",
                                       L"PW1", wszMessage));
        EXPECT_STREQ(c.wantMessage, wszMessage);
        // A refusal of 5001 ends the flow before 5002.
        EXPECT_EQ(c.want == S_OK ? 2 : 1, bank.Connections());
    }
}

TEST(CheckCertRenewRequest, SignsTheSourceWithTheCertificateOfTheExactName)
{
    const std::wstring cn = L"Renew " + NewGuidText();
    StoredSigningKey key(cn);
    // Both certificates are real and both sit in "MY", so the exact-name choice is tested against
    // a true rival.
    StoredSigningKey longer(cn + L"2");  // a longer name that the listing's substring match also finds
    ASSERT_TRUE(key.Certificate() != NULL && longer.Certificate() != NULL);
    // The service URL here already includes SERVICE_PATH, as CheckCertRenewRequest is given the
    // full service address.
    PlainListener bank(Reply("<code>2000</code><result>1</result><DownLoadCode>DL-5512</DownLoadCode>"), true);
    const std::wstring service = bank.Url(L"http", SERVICE_PATH);
    // The non-ASCII character checks that the source is signed as UTF-8 and not as UTF-16 text.
    const std::wstring source = L"renew \u4e2d 20261213";

    BOOL bAllowed = FALSE;
    DWORD dwKeyLength = 0;
    std::wstring subjectDN;
    std::wstring downLoadCode;
    ASSERT_EQ(S_OK, CheckCertRenewRequest(service.c_str(), L"S1", L"AB12", L"SN1", cn.c_str(), MS_ENH_RSA_AES_PROV_W,
                                          source.c_str(), &bAllowed, &dwKeyLength, subjectDN, downLoadCode, NULL,
                                          NULL));
    EXPECT_TRUE(bAllowed);
    // The key length comes from the chosen certificate's 1024-bit key, and the DN contains its CN
    // and OU.
    EXPECT_EQ(1024u, dwKeyLength);
    EXPECT_EQ(L"DL-5512", downLoadCode);
    EXPECT_NE(std::wstring::npos, subjectDN.find(L"CN=" + cn + L","));
    EXPECT_NE(std::wstring::npos, subjectDN.find(L"OU=vrdb"));

    const std::vector<std::string> posted = bank.Requests();
    ASSERT_EQ(1u, posted.size());
    // Cert: the chosen certificate (not the one with the longer name).
    const std::vector<BYTE> cert = DecodeBase64(PostedField(posted[0], L"Cert"));
    EXPECT_EQ(std::vector<BYTE>(key.Certificate()->pbCertEncoded,
                                key.Certificate()->pbCertEncoded + key.Certificate()->cbCertEncoded),
              cert);
    // Signature: SignedData carrying the source's UTF-8 bytes, SHA-1, verified by the certificate's key.
    const std::vector<BYTE> der = DecodeBase64(PostedField(posted[0], L"Signature"));
    // The Signature field is decoded as a PKCS#7 message, fed in one final update.
    UniqueCryptMsg msg(CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, NULL, NULL));
    ASSERT_TRUE(CryptMsgUpdate(msg.get(), der.data(), static_cast<DWORD>(der.size()), TRUE));
    DWORD cbContent = 0;
    // Each parameter is read in two steps, first its size with a NULL buffer and then its data.
    ASSERT_TRUE(CryptMsgGetParam(msg.get(), CMSG_CONTENT_PARAM, 0, NULL, &cbContent));
    std::vector<BYTE> content(cbContent);
    ASSERT_TRUE(CryptMsgGetParam(msg.get(), CMSG_CONTENT_PARAM, 0, content.data(), &cbContent));
    // The UTF-8 encoding of U+4E2D is E4 B8 AD, which is what the signed content must hold.
    EXPECT_EQ(std::string("renew \xE4\xB8\xAD 20261213"), std::string(content.begin(), content.begin() + cbContent));
    DWORD cbSigner = 0;
    ASSERT_TRUE(CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, NULL, &cbSigner));
    std::vector<BYTE> signer(cbSigner);
    ASSERT_TRUE(CryptMsgGetParam(msg.get(), CMSG_SIGNER_INFO_PARAM, 0, signer.data(), &cbSigner));
    EXPECT_STREQ("1.3.14.3.2.26", reinterpret_cast<const CMSG_SIGNER_INFO*>(signer.data())->HashAlgorithm.pszObjId);
    // Verifying against the chosen certificate's info shows that it was that certificate's key
    // which signed.
    EXPECT_TRUE(CryptMsgControl(msg.get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, key.Certificate()->pCertInfo));
    EXPECT_EQ(L"SN1", PostedField(posted[0], L"serialNo"));
}

TEST(CheckCertRenewRequest, UnknownNameOrProviderSendsNothing)
{
    const std::wstring cn = L"Renew " + NewGuidText();
    StoredSigningKey key(cn);
    PlainListener bank(Reply("<code>2000</code><result>1</result><DownLoadCode>X</DownLoadCode>"));
    const std::wstring service = bank.Url(L"http", SERVICE_PATH);
    BOOL bAllowed = FALSE;
    DWORD dwKeyLength = 0;
    std::wstring subjectDN;
    std::wstring code;
    // A prefix of the name is another name.
    EXPECT_EQ(CRYPT_E_NOT_FOUND,
              CheckCertRenewRequest(service.c_str(), L"S", L"A", L"SN", cn.substr(0, cn.size() - 2).c_str(),
                                    MS_ENH_RSA_AES_PROV_W, L"src", &bAllowed, &dwKeyLength, subjectDN, code, NULL,
                                    NULL));
    // The key is not in this provider.
    EXPECT_EQ(CRYPT_E_NOT_FOUND,
              CheckCertRenewRequest(service.c_str(), L"S", L"A", L"SN", cn.c_str(), L"Varden Other CSP", L"src",
                                    &bAllowed, &dwKeyLength, subjectDN, code, NULL, NULL));
    // Both failures happen before any request is sent.
    EXPECT_EQ(0, bank.Connections());
    // dwKeyLength is not written when the certificate is not found.
    EXPECT_EQ(0u, dwKeyLength);
}
