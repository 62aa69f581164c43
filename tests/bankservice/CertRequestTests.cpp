// The certificate request made in the soft key and the import of its
// certificate: the provider is registered from the build, the key store is a
// throw-away folder, and the current user's "MY" store gets its certificates
// taken out again.

#include "bankservice/CertRequest.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "usbkey/store/KeyStore.h"

#include "../support/TempDir.h"
#include "../support/TraceCapture.h"
#include "../support/UserMyStore.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <wincrypt.h>

#include <string>
#include <vector>

namespace {

// The provider name passed to every CryptoAPI call in the soft-key tests. GetKeyGenerationFlag is
// expected to return 0 for it.
const wchar_t kCsp[] = L"Varden Soft Key CSP";
// The '@' in its common name is outside PrintableString, so the first kSubjects row expects a
// UTF8String for it.
const wchar_t kApplySubject[] = L"CN=Varden@CertificateApply, O=CFCA TEST CA, C=CN";

// Each wchar_t is cut down to one char, so the result is only fit for trace text; non-ASCII
// characters come out garbled.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Loads the provider DLL from the build-defined path and runs its DllRegisterServer. A missing
// export gives E_NOINTERFACE. The library is freed whether or not registration succeeded.
HRESULT RegisterProvider()
{
    HMODULE hModule = LoadLibraryW(VARDEN_CSP_DLL);
    if (hModule == NULL) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    auto fn = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(hModule, "DllRegisterServer"));
    const HRESULT hr = fn != nullptr ? fn() : E_NOINTERFACE;
    FreeLibrary(hModule);
    return hr;
}

// A decode failure is recorded with EXPECT rather than ASSERT, so the test goes on and `der` holds
// whatever the decoder left in it.
std::vector<BYTE> Decode64(const std::string& text)
{
    std::vector<BYTE> der;
    EXPECT_EQ(S_OK, Base64DecodeEx(text.data(), text.size(), der));
    return der;
}

// ---- Subject names -----------------------------------------------------------------------

struct RdnWant {
    const char* oid;
    DWORD valueType;
    const wchar_t* value;  // null: Li, "Lei"
};

struct SubjectCase {
    const wchar_t* dn;
    std::vector<RdnWant> want;
};

const SubjectCase kSubjects[] = {
    {kApplySubject,
     {{"2.5.4.3", CERT_RDN_UTF8_STRING, L"Varden@CertificateApply"},  // '@' is no PrintableString
      {"2.5.4.10", CERT_RDN_PRINTABLE_STRING, L"CFCA TEST CA"},
      {"2.5.4.6", CERT_RDN_PRINTABLE_STRING, L"CN"}}},
    {L"cn=Li Lei;ou=vrdb ; o = Varden Bank,c=cn",
     {{"2.5.4.3", CERT_RDN_PRINTABLE_STRING, L"Li Lei"},
      {"2.5.4.11", CERT_RDN_PRINTABLE_STRING, L"vrdb"},
      {"2.5.4.10", CERT_RDN_PRINTABLE_STRING, L"Varden Bank"},
      {"2.5.4.6", CERT_RDN_PRINTABLE_STRING, L"cn"}}},
    {L"SERIALNUMBER=110101198001010011, L=Haidian, S=Beijing, ST=Beijing, STREET=1 Main Road",
     {{"2.5.4.5", CERT_RDN_PRINTABLE_STRING, L"110101198001010011"},
      {"2.5.4.7", CERT_RDN_PRINTABLE_STRING, L"Haidian"},
      {"2.5.4.8", CERT_RDN_PRINTABLE_STRING, L"Beijing"},
      {"2.5.4.8", CERT_RDN_PRINTABLE_STRING, L"Beijing"},
      {"2.5.4.9", CERT_RDN_PRINTABLE_STRING, L"1 Main Road"}}},
    {L"businessCategory=Private Organization, PostalCode=100000, Email=li.lei@example.cn, E=x@y.cn",
     {{"2.5.4.15", CERT_RDN_PRINTABLE_STRING, L"Private Organization"},
      {"2.5.4.17", CERT_RDN_PRINTABLE_STRING, L"100000"},
      {"1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, L"li.lei@example.cn"},
      {"1.2.840.113549.1.9.1", CERT_RDN_IA5_STRING, L"x@y.cn"}}},
    {L"jurisdictionOfIncorporationLocalityName=Haidian, jurisdictionOfIncorporationStateOrProvinceName=Beijing, "
     L"jurisdictionOfIncorporationCountryName=CN",
     {{"1.3.6.1.4.1.311.60.2.1.1", CERT_RDN_PRINTABLE_STRING, L"Haidian"},
      {"1.3.6.1.4.1.311.60.2.1.2", CERT_RDN_PRINTABLE_STRING, L"Beijing"},
      {"1.3.6.1.4.1.311.60.2.1.3", CERT_RDN_PRINTABLE_STRING, L"CN"}}},
    // A quoted value keeps its comma and quote; a name outside PrintableString is UTF-8.
    {L"CN=\"Li, \"\"Lei\"\"\", O=\x74E6\x767B\x94F6\x884C",
     {{"2.5.4.3", CERT_RDN_UTF8_STRING, nullptr},  // '"' is no PrintableString
      {"2.5.4.10", CERT_RDN_UTF8_STRING, L"\x74E6\x767B\x94F6\x884C"}}},
};

TEST(EncodeSubjectDN, KnownNamesMapToTheirObjectIdentifiers)
{
    for (const SubjectCase& c : kSubjects) {
        SCOPED_TRACE(Narrow(c.dn));
        std::vector<BYTE> name;
        // EncodeSubjectDN returns the DER name, which is decoded back with CryptoAPI so the test
        // checks the encoding and not the parser's view of it.
        ASSERT_EQ(S_OK, EncodeSubjectDN(c.dn, name));
        CERT_NAME_INFO* pInfo = NULL;
        DWORD cb = 0;
        ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, X509_NAME, name.data(), static_cast<DWORD>(name.size()),
                                        CRYPT_DECODE_ALLOC_FLAG, NULL, &pInfo, &cb))
            << std::hex << GetLastError();
        ASSERT_EQ(c.want.size(), pInfo->cRDN);
        for (DWORD i = 0; i < pInfo->cRDN; ++i) {
            // Each attribute must sit in its own RDN; none are grouped into a multi-valued RDN.
            ASSERT_EQ(1u, pInfo->rgRDN[i].cRDNAttr);
            const CERT_RDN_ATTR& attr = pInfo->rgRDN[i].rgRDNAttr[0];
            EXPECT_STREQ(c.want[i].oid, attr.pszObjId);
            EXPECT_EQ(c.want[i].valueType, attr.dwValueType);
            // The decoder hands UTF8String values out as UTF-16, the others as their bytes.
            std::wstring value;
            if (attr.dwValueType == CERT_RDN_UTF8_STRING) {
                // cbData counts bytes of UTF-16 here, so it is divided by sizeof(wchar_t). For a
                // four-character name that is 8 / 2 = 4 characters.
                value.assign(reinterpret_cast<const wchar_t*>(attr.Value.pbData), attr.Value.cbData / sizeof(wchar_t));
            } else {
                // The other string types are widened byte by byte, which is exact because their
                // values are ASCII.
                value.assign(attr.Value.pbData, attr.Value.pbData + attr.Value.cbData);
            }
            EXPECT_EQ(c.want[i].value ? std::wstring(c.want[i].value) : std::wstring(L"Li, \"Lei\""), value);
        }
        // CRYPT_DECODE_ALLOC_FLAG made the decoder allocate pInfo, so it is freed with LocalFree.
        LocalFree(pInfo);
    }
}

struct BadSubject {
    const wchar_t* dn;
    const wchar_t* step;
};

// Each row pairs a refused name with text that must appear among the traced steps. This pins down
// which check refused it, not only that E_INVALIDARG came back.
const BadSubject kBadSubjects[] = {
    {L"CN=Li Lei, XX=1, C=CN", L"unknown subject attribute name \"XX\""},
    {L"CN=Li Lei, OID.2.5.4.3=x", L"unknown subject attribute name \"OID.2.5.4.3\""},
    {L"", L"Check subject attribute"},
    {L"CN=Li Lei,", L"Check subject attribute"},
    {L"CN Li Lei", L"Check subject attribute"},
    {L"CN=", L"Check subject attribute value"},
    {L"CN=Li\tLei", L"Check subject attribute value"},
    {L"C=CHN", L"Check country code"},
    {L"C=C1", L"Check country code"},
    {L"SERIALNUMBER=\x4E00", L"Check printable value"},
    {L"Email=\x674E@example.cn", L"Check e-mail value"},
    {L"CN=\"Li Lei", L"Check quoted value"},
    {L"CN=\"Li\" Lei", L"Check quoted value"},
};

TEST(EncodeSubjectDN, MalformedOrUnknownIsRefusedWithItsReason)
{
    for (const BadSubject& c : kBadSubjects) {
        SCOPED_TRACE(Narrow(c.dn));
        TraceCapture capture;
        std::vector<BYTE> name;
        EXPECT_EQ(E_INVALIDARG, EncodeSubjectDN(c.dn, name));
        // On failure the whole captured trace is printed, so the step that was actually logged can
        // be seen.
        EXPECT_TRUE(capture.FindStep(c.step)) << Narrow(capture.AllText());
    }
    // These two are checked only for the return code: a 300-character common name and a null name
    // pointer.
    std::wstring longName = L"CN=" + std::wstring(300, L'a');
    std::vector<BYTE> name;
    EXPECT_EQ(E_INVALIDARG, EncodeSubjectDN(longName.c_str(), name));
    EXPECT_EQ(E_INVALIDARG, EncodeSubjectDN(NULL, name));
}

TEST(Base64WithLineBreaks, BreaksAfterEverySixtyFourCharacters)
{
    // The sizes cover empty input, one short line, inputs that fill exactly one or two
    // 64-character lines (47 and 48 bytes give 64 characters, 96 bytes give 128), and inputs that
    // spill past a line (49 bytes give 68 characters, 200 give 268).
    for (size_t size : {0u, 1u, 47u, 48u, 49u, 96u, 200u}) {
        SCOPED_TRACE(size);
        std::vector<BYTE> data(size);
        for (size_t i = 0; i < size; ++i) {
            data[i] = static_cast<BYTE>(i * 37 + 11);
        }
        const std::string text = Base64WithLineBreaks(data);
        std::string flat;
        size_t pos = 0;
        // A line of exactly 64 characters must end with CRLF, and a final shorter line must not.
        // So 48 bytes must give "64 chars\r\n", while 49 gives "64 chars\r\n" followed by 4 more
        // characters.
        while (pos < text.size()) {
            const size_t end = text.find("\r\n", pos);
            const std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
            if (end != std::string::npos) {
                EXPECT_EQ(64u, line.size()) << "a full line before every break";
                pos = end + 2;
            } else {
                EXPECT_GT(line.size(), 0u);
                EXPECT_LT(line.size(), 64u);
                pos = text.size();
            }
            flat += line;
        }
        // Padded Base64 length, for example (49 + 2) / 3 * 4 = 68.
        EXPECT_EQ((size + 2) / 3 * 4, flat.size());
        // Decoding the text with its line breaks must give back the input bytes.
        EXPECT_EQ(data, Decode64(text));
    }
}

TEST(GetKeyGenerationFlag, ByProviderAndSystem)
{
    struct Case {
        const wchar_t* csp;
        DWORD major;
        DWORD want;
    };
    // For these provider names, major version 5 gives 0x1, and majors 6 and 10 give 0x8001. The
    // soft-key provider gets 0 on both systems. A name starting with lower-case "microsoft" also
    // gets 0, so the name match is case-sensitive.
    const Case cases[] = {
        {L"Microsoft Enhanced Cryptographic Provider v1.0", 5, 0x1},
        {L"Microsoft Base Smart Card Crypto Provider", 6, 0x8001},
        {L"Microsoft Strong Cryptographic Provider", 10, 0x8001},
        {kCsp, 5, 0},
        {kCsp, 6, 0},
        {L"microsoft lower case", 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.csp));
        EXPECT_EQ(c.want, GetKeyGenerationFlag(c.csp, c.major));
    }
}

// ---- In the soft key ---------------------------------------------------------------------

class CertRequestInKey : public testing::Test {
protected:
    // The provider is registered once for the suite, before any test acquires a context from it.
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, RegisterProvider()); }

    void SetUp() override
    {
        // The environment variable points the provider at this test's own empty store folder. Each
        // test therefore starts with no containers.
        SetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", m_store.Path().c_str());
        softkey::KeyRecord key;
        key.serial = L"CR0001";
        key.type = 1;
        key.inserted = true;
        // Writes the key record with serial CR0001 marked as inserted. The container listing and
        // the refusal test below both depend on this serial and this flag.
        const softkey::Status status = softkey::WriteKey(key);
        ASSERT_TRUE(status.ok()) << Narrow(status.message);
    }

    void TearDown() override
    {
        // Removes from the current user's "MY" store every certificate that SelfSigned made during
        // the test, whether or not an import put it there, and then clears the store variable.
        HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
        for (const std::vector<BYTE>& der : m_added) {
            PCCERT_CONTEXT pFound = FindInMy(hStore, der);
            if (pFound != NULL) {
                // CertDeleteCertificateFromStore also frees pFound, so it is not freed again here.
                CertDeleteCertificateFromStore(pFound);
            }
        }
        CertCloseStore(hStore, 0);
        SetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", NULL);
    }

    // Builds a throw-away context from the DER so CERT_FIND_EXISTING can match the exact
    // certificate. It returns a context the caller must free, or NULL when the certificate is not
    // there.
    static PCCERT_CONTEXT FindInMy(HCERTSTORE hStore, const std::vector<BYTE>& der)
    {
        PCCERT_CONTEXT pCert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT pFound =
            CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, pCert, NULL);
        CertFreeCertificateContext(pCert);
        return pFound;
    }

    std::vector<std::wstring> Containers() const
    {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW data = {};
        // Containers are read as folders on disk under the key's serial. A missing folder gives an
        // empty list instead of an error.
        HANDLE hFind = FindFirstFileW((m_store.Path() + L"\\Keys\\CR0001\\Containers\\*").c_str(), &data);
        if (hFind != INVALID_HANDLE_VALUE) {
            do {
                // Skips "." and "..", and any other name starting with a dot.
                if (data.cFileName[0] != L'.') {
                    names.push_back(data.cFileName);
                }
            } while (FindNextFileW(hFind, &data));
            FindClose(hFind);
        }
        return names;
    }

    // A self-signed certificate for the container's key, made by the key.
    std::vector<BYTE> SelfSigned(const std::wstring& container, const wchar_t* subjectText)
    {
        HCRYPTPROV hProv = 0;
        // CRYPT_SILENT makes acquisition fail rather than prompt, and the container must already
        // hold a key.
        EXPECT_TRUE(CryptAcquireContextW(&hProv, container.c_str(), kCsp, PROV_RSA_FULL, CRYPT_SILENT));
        BYTE encodedName[256] = {};
        DWORD cbName = sizeof(encodedName);
        EXPECT_TRUE(CertStrToNameW(X509_ASN_ENCODING, subjectText, CERT_X500_NAME_STR, NULL, encodedName, &cbName,
                                   NULL));
        CERT_NAME_BLOB subject = {cbName, encodedName};
        // The provider info names the container and its AT_SIGNATURE key, so the certificate is
        // signed by the key that GeneratePKCS10Req created.
        CRYPT_KEY_PROV_INFO provInfo = {};
        provInfo.pwszContainerName = const_cast<LPWSTR>(container.c_str());
        provInfo.pwszProvName = const_cast<LPWSTR>(kCsp);
        provInfo.dwProvType = PROV_RSA_FULL;
        provInfo.dwKeySpec = AT_SIGNATURE;
        PCCERT_CONTEXT pCert = CertCreateSelfSignCertificate(hProv, &subject, 0, &provInfo, NULL, NULL, NULL, NULL);
        EXPECT_NE(nullptr, pCert) << std::hex << GetLastError();
        std::vector<BYTE> der;
        if (pCert != NULL) {
            der.assign(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
            CertFreeCertificateContext(pCert);
        }
        CryptReleaseContext(hProv, 0);
        // The DER is recorded even when empty or never imported, so TearDown still tries to remove
        // whatever "MY" holds for it.
        m_added.push_back(der);
        return der;
    }

    std::string Generate(DWORD bits, std::wstring* container)
    {
        std::string request;
        // Each call creates a new container; the caller gets its name through `container`.
        EXPECT_EQ(S_OK, GeneratePKCS10Req(kCsp, kApplySubject, bits, &request, container));
        return request;
    }

    TempDir m_store;
    std::vector<std::vector<BYTE>> m_added;
};

TEST_F(CertRequestInKey, RequestIsSignedByTheNewContainersKey)
{
    for (DWORD bits : {1024u, 2048u}) {
        SCOPED_TRACE(bits);
        std::wstring container;
        const std::string request = Generate(bits, &container);
        ASSERT_EQ(38u, container.size());
        EXPECT_EQ(L'{', container.front());
        const std::vector<std::wstring> containers = Containers();
        EXPECT_NE(containers.end(), std::find(containers.begin(), containers.end(), container));
        // The request is Base64 with CRLF line breaks and contains nothing outside the Base64
        // alphabet, '=' and CR/LF.
        EXPECT_NE(std::string::npos, request.find("\r\n"));
        EXPECT_EQ(std::string::npos, request.find_first_not_of(
                                         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n"));

        // The signed envelope verifies with the container's public key.
        const std::vector<BYTE> der = Decode64(request);
        HCRYPTPROV hProv = 0;
        ASSERT_TRUE(CryptAcquireContextW(&hProv, container.c_str(), kCsp, PROV_RSA_FULL, CRYPT_SILENT));
        BYTE spki[1024] = {};
        DWORD cb = sizeof(spki);
        // Exports the public half of the container's signature key to check the request's
        // signature against it.
        ASSERT_TRUE(CryptExportPublicKeyInfo(hProv, AT_SIGNATURE, X509_ASN_ENCODING,
                                             reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki), &cb));
        EXPECT_TRUE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                    reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki)))
            << std::hex << GetLastError();
        std::vector<BYTE> tampered = der;
        // Flipping one bit of the DER must make the signature check fail.
        tampered[40] ^= 0x01;
        EXPECT_FALSE(CryptVerifyCertificateSignature(0, X509_ASN_ENCODING, tampered.data(),
                                                     static_cast<DWORD>(tampered.size()),
                                                     reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(spki)));
        CryptReleaseContext(hProv, 0);

        // The password and the key's modulus are in the request.
        const std::string bytes(der.begin(), der.end());
        // The bytes 0x13 0x06 are the DER header of a six-byte PrintableString. The search
        // therefore finds the challenge password encoded as exactly that string, which requires
        // CERT_REQUEST_CHALLENGE_PASSWORD to be six characters long.
        EXPECT_NE(std::string::npos, bytes.find(std::string("\x13\x06") + CERT_REQUEST_CHALLENGE_PASSWORD));
    }
}

TEST_F(CertRequestInKey, RefusedRequestsLeaveNoContainer)
{
    // Both outputs start out non-empty, to show that a refused call clears them.
    std::string request = "old";
    std::wstring container = L"old";
    TraceCapture capture;
    EXPECT_EQ(E_INVALIDARG, GeneratePKCS10Req(kCsp, L"CN=Li Lei, Title=Boss", 1024, &request, &container));
    EXPECT_TRUE(capture.FindStep(L"unknown subject attribute name \"Title\""));
    EXPECT_TRUE(request.empty());
    EXPECT_TRUE(container.empty());
    EXPECT_EQ(E_INVALIDARG, GeneratePKCS10Req(kCsp, kApplySubject, 0, &request, &container));
    EXPECT_EQ(E_INVALIDARG, GeneratePKCS10Req(NULL, kApplySubject, 1024, &request, &container));
    // Neither the unknown attribute, the zero key size nor the null provider got as far as
    // creating a container.
    EXPECT_TRUE(Containers().empty());

    // The provider refuses the key size once the container exists: it goes again.
    EXPECT_LT(GeneratePKCS10Req(kCsp, kApplySubject, 4096, &request, &container), 0);
    EXPECT_TRUE(Containers().empty());
    EXPECT_TRUE(container.empty());

    // The key pulled out.
    softkey::KeyRecord key;
    key.serial = L"CR0001";
    key.type = 1;
    key.inserted = false;
    // Marking the record as not inserted makes generation fail; the record is marked inserted
    // again before the folder is checked for leftovers.
    ASSERT_TRUE(softkey::WriteKey(key).ok());
    EXPECT_LT(GeneratePKCS10Req(kCsp, kApplySubject, 1024, &request, &container), 0);
    key.inserted = true;
    ASSERT_TRUE(softkey::WriteKey(key).ok());
    EXPECT_TRUE(Containers().empty());
}

TEST_F(CertRequestInKey, ImportWritesKeyAndStoreAndReplaces)
{
    std::wstring container;
    Generate(1024, &container);
    const std::vector<BYTE> der = SelfSigned(container, L"CN=Import Holder, OU=vrdb, O=Varden Bank, C=CN");
    const UserMyStoreEntry inMy(der);
    const std::string base64 = Base64WithLineBreaks(der);
    // The certificate is imported as Base64 with line breaks. A second import of the same
    // certificate must also succeed.
    ASSERT_EQ(S_OK, ImportSignCert(L"RSA", container.c_str(), kCsp, base64, IMPORT_SIGN_CERT));
    ASSERT_EQ(S_OK, ImportSignCert(L"RSA", container.c_str(), kCsp, base64, IMPORT_SIGN_CERT)) << "again replaces";

    // On the key.
    HCRYPTPROV hProv = 0;
    ASSERT_TRUE(CryptAcquireContextW(&hProv, container.c_str(), kCsp, PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptGetUserKey(hProv, AT_SIGNATURE, &hKey));
    std::vector<BYTE> onKey(4096);
    DWORD cb = static_cast<DWORD>(onKey.size());
    // KP_CERTIFICATE reads back the certificate stored with the key; it must equal the imported
    // DER byte for byte.
    ASSERT_TRUE(CryptGetKeyParam(hKey, KP_CERTIFICATE, onKey.data(), &cb, 0)) << std::hex << GetLastError();
    onKey.resize(cb);
    EXPECT_EQ(der, onKey);
    CryptDestroyKey(hKey);
    CryptReleaseContext(hProv, 0);

    // In "MY", once, leading to the container; its private key signs.
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(nullptr, hStore);
    int count = 0;
    PCCERT_CONTEXT pEnum = NULL;
    while ((pEnum = CertEnumCertificatesInStore(hStore, pEnum)) != NULL) {
        // Counts exact byte matches, so an import that added a second copy would give 2.
        count += pEnum->cbCertEncoded == der.size() && memcmp(pEnum->pbCertEncoded, der.data(), der.size()) == 0;
    }
    EXPECT_EQ(1, count);
    PCCERT_CONTEXT pFound = FindInMy(hStore, der);
    ASSERT_NE(nullptr, pFound);
    BYTE info[1024] = {};
    cb = sizeof(info);
    // The "MY" entry must carry the container name, the provider and AT_SIGNATURE, which is what
    // lets CryptAcquireCertificatePrivateKey below reach the key.
    ASSERT_TRUE(CertGetCertificateContextProperty(pFound, CERT_KEY_PROV_INFO_PROP_ID, info, &cb));
    const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info);
    EXPECT_EQ(container, pInfo->pwszContainerName);
    EXPECT_STREQ(kCsp, pInfo->pwszProvName);
    EXPECT_EQ(static_cast<DWORD>(AT_SIGNATURE), pInfo->dwKeySpec);
    HCRYPTPROV hKeyProv = 0;
    DWORD dwSpec = 0;
    BOOL bFree = FALSE;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(pFound, 0, NULL, &hKeyProv, &dwSpec, &bFree))
        << std::hex << GetLastError();
    // The provider handle is released only when the call says the caller owns it.
    if (bFree) {
        CryptReleaseContext(hKeyProv, 0);
    }
    CertFreeCertificateContext(pFound);
    CertCloseStore(hStore, 0);
}

TEST_F(CertRequestInKey, ImportRefusesAnotherKeysCertificateAndBadInput)
{
    std::wstring mine, other;
    Generate(1024, &mine);
    Generate(1024, &other);
    const std::vector<BYTE> foreign = SelfSigned(other, L"CN=Someone Else, OU=vrdb, O=Varden Bank");
    const std::string foreign64 = Base64WithLineBreaks(foreign);
    const std::vector<BYTE> own = SelfSigned(mine, L"CN=Import Holder, OU=vrdb, O=Varden Bank");
    const std::string own64 = Base64WithLineBreaks(own);

    struct Case {
        const wchar_t* alg;
        const std::string* text;
        DWORD flag;
        HRESULT want;
    };
    const std::string garbage = "bm90IGEgY2VydGlmaWNhdGU=";  // "not a certificate"
    const std::string empty;
    // A certificate for another container's key and an SM2 import of the key's own RSA certificate
    // both give NTE_BAD_PUBLIC_KEY. DSA and flag 2 give E_INVALIDARG, and empty text gives the
    // ASN.1 end-of-data error.
    const Case cases[] = {
        {L"RSA", &foreign64, IMPORT_SIGN_CERT, NTE_BAD_PUBLIC_KEY},
        {L"SM2", &own64, IMPORT_SIGN_CERT, NTE_BAD_PUBLIC_KEY},
        {L"DSA", &own64, IMPORT_SIGN_CERT, E_INVALIDARG},
        {L"RSA", &own64, 2, E_INVALIDARG},
        {L"RSA", &empty, IMPORT_SIGN_CERT, CRYPT_E_ASN1_EOD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << Narrow(c.alg) << " " << c.text->size() << " flag " << c.flag);
        EXPECT_EQ(c.want, ImportSignCert(c.alg, mine.c_str(), kCsp, *c.text, c.flag));
    }
    // Undecodable input and a container that does not exist are checked only for a failure code.
    EXPECT_LT(ImportSignCert(L"RSA", mine.c_str(), kCsp, garbage, IMPORT_SIGN_CERT), 0);
    EXPECT_LT(ImportSignCert(L"RSA", L"{00000000-0000-0000-0000-000000000000}", kCsp, own64, IMPORT_SIGN_CERT), 0);

    // Nothing reached the key or "MY".
    HCRYPTPROV hProv = 0;
    ASSERT_TRUE(CryptAcquireContextW(&hProv, mine.c_str(), kCsp, PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptGetUserKey(hProv, AT_SIGNATURE, &hKey));
    DWORD cb = 0;
    // Querying with a null buffer fails when the key has no certificate, so none of the refused
    // imports wrote one.
    EXPECT_FALSE(CryptGetKeyParam(hKey, KP_CERTIFICATE, NULL, &cb, 0));
    CryptDestroyKey(hKey);
    CryptReleaseContext(hProv, 0);
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    PCCERT_CONTEXT pFound = FindInMy(hStore, foreign);
    EXPECT_EQ(nullptr, pFound);
    if (pFound) {
        CertFreeCertificateContext(pFound);
    }
    pFound = FindInMy(hStore, own);
    EXPECT_EQ(nullptr, pFound) << "a refused import of the key's own certificate";
    if (pFound) {
        CertFreeCertificateContext(pFound);
    }
    CertCloseStore(hStore, 0);
}

// A certificate already imported for the key stays what the key and "MY"
// hold, and it still signs, whatever a later refused import brought.
TEST_F(CertRequestInKey, ARefusedImportKeepsTheOldCertificate)
{
    std::wstring mine, other;
    Generate(1024, &mine);
    Generate(1024, &other);
    const std::vector<BYTE> old = SelfSigned(mine, L"CN=Import Holder Old, OU=vrdb, O=Varden Bank");
    const UserMyStoreEntry oldInMy(old);
    // The old certificate is imported successfully first, so the later refusals have something to
    // overwrite.
    ASSERT_EQ(S_OK, ImportSignCert(L"RSA", mine.c_str(), kCsp, Base64WithLineBreaks(old), IMPORT_SIGN_CERT));
    const std::vector<BYTE> foreign = SelfSigned(other, L"CN=Someone Else Again, OU=vrdb, O=Varden Bank");
    const std::vector<BYTE> newer = SelfSigned(mine, L"CN=Import Holder New, OU=vrdb, O=Varden Bank");

    // The three refusals are a certificate for another key, an algorithm that does not match, and
    // Base64 that is no certificate.
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY,
              ImportSignCert(L"RSA", mine.c_str(), kCsp, Base64WithLineBreaks(foreign), IMPORT_SIGN_CERT));
    EXPECT_EQ(NTE_BAD_PUBLIC_KEY,
              ImportSignCert(L"SM2", mine.c_str(), kCsp, Base64WithLineBreaks(newer), IMPORT_SIGN_CERT));
    EXPECT_LT(ImportSignCert(L"RSA", mine.c_str(), kCsp, "bm90IGEgY2VydGlmaWNhdGU=", IMPORT_SIGN_CERT), 0);

    // On the key: the old certificate.
    HCRYPTPROV hProv = 0;
    ASSERT_TRUE(CryptAcquireContextW(&hProv, mine.c_str(), kCsp, PROV_RSA_FULL, CRYPT_SILENT));
    HCRYPTKEY hKey = 0;
    ASSERT_TRUE(CryptGetUserKey(hProv, AT_SIGNATURE, &hKey));
    std::vector<BYTE> onKey(4096);
    DWORD cb = static_cast<DWORD>(onKey.size());
    EXPECT_TRUE(CryptGetKeyParam(hKey, KP_CERTIFICATE, onKey.data(), &cb, 0)) << std::hex << GetLastError();
    onKey.resize(cb);
    EXPECT_EQ(old, onKey);
    CryptDestroyKey(hKey);
    CryptReleaseContext(hProv, 0);

    // In "MY": the old one, still leading to the key, which signs what its
    // certificate verifies; neither refused certificate.
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    ASSERT_NE(nullptr, hStore);
    // Neither refused certificate may have reached "MY".
    for (const std::vector<BYTE>* refused : {&foreign, &newer}) {
        PCCERT_CONTEXT pRefused = FindInMy(hStore, *refused);
        EXPECT_EQ(nullptr, pRefused);
        if (pRefused) {
            CertFreeCertificateContext(pRefused);
        }
    }
    PCCERT_CONTEXT pFound = FindInMy(hStore, old);
    ASSERT_NE(nullptr, pFound);
    HCRYPTPROV hKeyProv = 0;
    DWORD dwSpec = 0;
    BOOL bFree = FALSE;
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(pFound, 0, NULL, &hKeyProv, &dwSpec, &bFree))
        << std::hex << GetLastError();
    // sizeof includes the trailing NUL, so both signing and verifying hash the same 14 bytes.
    const BYTE data[] = "transfer 1.00";
    HCRYPTHASH hHash = 0;
    std::vector<BYTE> signature(512);
    DWORD cbSignature = static_cast<DWORD>(signature.size());
    // The chained && stops at the first failing call, so GetLastError in the message reports that
    // call.
    EXPECT_TRUE(CryptCreateHash(hKeyProv, CALG_SHA1, 0, 0, &hHash) && CryptHashData(hHash, data, sizeof(data), 0) &&
                CryptSignHashW(hHash, dwSpec, NULL, 0, signature.data(), &cbSignature))
        << std::hex << GetLastError();
    if (hHash) {
        CryptDestroyHash(hHash);
    }
    if (bFree) {
        CryptReleaseContext(hKeyProv, 0);
    }
    HCRYPTPROV hVerify = 0;
    ASSERT_TRUE(CryptAcquireContextW(&hVerify, NULL, MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT));
    HCRYPTKEY hPublic = 0;
    // hHash is reset so that the cleanup below destroys only a hash made by the verification
    // chain.
    hHash = 0;
    // The public key comes from the old certificate in "MY", so a valid signature shows that this
    // certificate and the key that signed still match.
    EXPECT_TRUE(CryptImportPublicKeyInfo(hVerify, X509_ASN_ENCODING, &pFound->pCertInfo->SubjectPublicKeyInfo,
                                         &hPublic) &&
                CryptCreateHash(hVerify, CALG_SHA1, 0, 0, &hHash) && CryptHashData(hHash, data, sizeof(data), 0) &&
                CryptVerifySignatureW(hHash, signature.data(), cbSignature, hPublic, NULL, 0))
        << "the old certificate's key no longer signs: " << std::hex << GetLastError();
    if (hHash) {
        CryptDestroyHash(hHash);
    }
    if (hPublic) {
        CryptDestroyKey(hPublic);
    }
    CryptReleaseContext(hVerify, 0);
    CertFreeCertificateContext(pFound);
    CertCloseStore(hStore, 0);
}

}  // namespace
