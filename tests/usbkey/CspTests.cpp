// The soft key's provider through CryptoAPI, as a program sees it: the
// provider is registered from the build, the state store is a throw-away
// folder, and Wine's own RSA provider checks what it signs.

#include "support/TempDir.h"
#include "usbkey/store/KeyStore.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// The provider name passed to every CryptAcquireContextW call here, and the value PP_NAME must
// report.
const wchar_t kCsp[] = L"Varden Soft Key CSP";
// The provider entry that DllRegisterServer writes and DllUnregisterServer removes.
const wchar_t kProviderKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Varden Soft Key CSP";

// Each wide char is cut down to one char, which keeps the ASCII container names and serials used
// here unchanged.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// Loads the provider DLL, calls the named export that takes no arguments and unloads the DLL
// again. A failed load returns the Win32 error as an HRESULT, and a missing export returns
// E_NOINTERFACE.
HRESULT CallRegistration(const char* name)
{
    HMODULE hModule = LoadLibraryW(VARDEN_CSP_DLL);
    if (hModule == NULL) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    auto fn = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(hModule, name));
    const HRESULT hr = fn != nullptr ? fn() : E_NOINTERFACE;
    FreeLibrary(hModule);
    return hr;
}

// A provider context that is released on every path.
struct Prov {
    HCRYPTPROV h = 0;
    ~Prov()
    {
        if (h) {
            CryptReleaseContext(h, 0);
        }
    }
};

// Destroys the key handle when it goes out of scope, like Prov does for the context.
struct KeyHandle {
    HCRYPTKEY h = 0;
    ~KeyHandle()
    {
        if (h) {
            CryptDestroyKey(h);
        }
    }
};

// Destroys the hash handle when it goes out of scope.
struct HashHandle {
    HCRYPTHASH h = 0;
    ~HashHandle()
    {
        if (h) {
            CryptDestroyHash(h);
        }
    }
};

// Releases any context the Prov already holds, so one Prov can be acquired several times. An empty
// container name is passed as NULL, as verify contexts need. On failure h is reset to 0, so the
// destructor does not release it, and the error code is returned so tests compare codes, not
// BOOLs.
DWORD Acquire(Prov& prov, const std::wstring& container, DWORD flags)
{
    if (prov.h) {
        CryptReleaseContext(prov.h, 0);
        prov.h = 0;
    }
    if (CryptAcquireContextW(&prov.h, container.empty() ? NULL : container.c_str(), kCsp, PROV_RSA_FULL, flags)) {
        return ERROR_SUCCESS;
    }
    prov.h = 0;
    return GetLastError();
}

std::vector<BYTE> ExportPublic(HCRYPTKEY hKey)
{
    DWORD cb = 0;
    // First call only asks for the size, second fills the blob; the final resize keeps only the
    // bytes written.
    EXPECT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, NULL, &cb)) << std::hex << GetLastError();
    std::vector<BYTE> blob(cb);
    EXPECT_TRUE(CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob.data(), &cb)) << std::hex << GetLastError();
    blob.resize(cb);
    return blob;
}

// Hashes data with the context's hash algorithm and signs with the key of the given spec. A
// failure at any step stores GetLastError in *pdwError and returns an empty vector. The first
// CryptSignHashW call passes NULL to learn the signature size.
std::vector<BYTE> Sign(HCRYPTPROV hProv, ALG_ID hashAlg, DWORD spec, const std::string& data, DWORD* pdwError)
{
    HashHandle hash;
    std::vector<BYTE> signature;
    *pdwError = ERROR_SUCCESS;
    DWORD cb = 0;
    if (!CryptCreateHash(hProv, hashAlg, 0, 0, &hash.h) ||
        !CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) ||
        !CryptSignHashW(hash.h, spec, NULL, 0, NULL, &cb)) {
        *pdwError = GetLastError();
        return signature;
    }
    signature.resize(cb);
    if (!CryptSignHashW(hash.h, spec, NULL, 0, signature.data(), &cb)) {
        *pdwError = GetLastError();
        signature.clear();
    }
    signature.resize(cb);
    return signature;
}

// Wine's own software provider checks a signature against an exported key.
bool VerifyWithSystemProvider(const std::vector<BYTE>& publicBlob, ALG_ID hashAlg, const std::string& data,
                              const std::vector<BYTE>& signature)
{
    Prov prov;
    KeyHandle key;
    HashHandle hash;
    // Setup steps use EXPECT, so a failure is reported but the function still runs on to the
    // verification, which then also fails.
    EXPECT_TRUE(CryptAcquireContextW(&prov.h, NULL, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    EXPECT_TRUE(CryptImportKey(prov.h, publicBlob.data(), static_cast<DWORD>(publicBlob.size()), 0, 0, &key.h));
    EXPECT_TRUE(CryptCreateHash(prov.h, hashAlg, 0, 0, &hash.h));
    EXPECT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    return CryptVerifySignatureW(hash.h, signature.data(), static_cast<DWORD>(signature.size()), key.h, NULL, 0) !=
           FALSE;
}

std::string GetProvString(HCRYPTPROV hProv, DWORD param, DWORD flags, DWORD* pdwError)
{
    // The buffer is zero-filled and 512 bytes long, so a returned string ends in a terminator. On
    // failure the result is empty and the error is left in *pdwError for the caller.
    char buffer[512] = {};
    DWORD cb = sizeof(buffer);
    *pdwError = CryptGetProvParam(hProv, param, reinterpret_cast<BYTE*>(buffer), &cb, flags) ? 0 : GetLastError();
    return *pdwError == 0 ? std::string(buffer) : std::string();
}

DWORD GetProvDword(HCRYPTPROV hProv, DWORD param)
{
    // Starts as all ones, so a failed call returns a value that none of the checks expects.
    DWORD value = 0xFFFFFFFF;
    DWORD cb = sizeof(value);
    EXPECT_TRUE(CryptGetProvParam(hProv, param, reinterpret_cast<BYTE*>(&value), &cb, 0)) << param;
    return value;
}

// The provider is registered once for the suite. Each test points VARDEN_SOFTKEY_STORE at its own
// empty TempDir, and the key records and containers then land there, as ContainerFolder and the
// file checks show.
class SoftKeyCsp : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(S_OK, CallRegistration("DllRegisterServer")); }

    void SetUp() override { SetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", m_store.Path().c_str()); }
    // Passing NULL removes the variable, so nothing after the test inherits its store.
    void TearDown() override { SetEnvironmentVariableW(L"VARDEN_SOFTKEY_STORE", NULL); }

    // A key in the store, as the soft key's tool writes it.
    void PutKey(const std::wstring& serial, bool inserted)
    {
        softkey::KeyRecord key;
        key.serial = serial;
        key.type = 1;
        // Writing the same serial again with inserted false is how the tests pull a key out, and
        // writing it with true puts the key back.
        key.inserted = inserted;
        const softkey::Status status = softkey::WriteKey(key);
        ASSERT_TRUE(status.ok()) << Narrow(status.message);
    }

    std::wstring ContainerFolder(const std::wstring& serial, const std::wstring& name) const
    {
        // Store layout that the tests check directly: <store>\Keys\<serial>\Containers\<name>.
        return m_store.Path() + L"\\Keys\\" + serial + L"\\Containers\\" + name;
    }

    // A new container with one key pair on the named key.
    std::wstring MakeContainer(const std::wstring& serial, DWORD spec, DWORD bits)
    {
        // A GUID-shaped name that is unique within the test. Its last group is 100000000000 plus a
        // counter, so it stays twelve digits and the name stays 38 chars; the first name ends in
        // 100000000000}.
        const std::wstring name = L"{6F1C2A9E-0000-4000-8000-" + std::to_wstring(100000000000ULL + m_next++) + L"}";
        Prov prov;
        // The fully qualified form, \\.\serial\name, tells CRYPT_NEWKEYSET which key gets the
        // container.
        EXPECT_EQ(ERROR_SUCCESS, Acquire(prov, L"\\\\.\\" + serial + L"\\" + name, CRYPT_NEWKEYSET));
        KeyHandle key;
        // CryptGenKey takes the key length in the upper 16 bits of its flags, so 1024 becomes 1024
        // << 16. The pair stays in the store after the context is released.
        EXPECT_TRUE(CryptGenKey(prov.h, spec, bits << 16, &key.h)) << std::hex << GetLastError();
        return name;
    }

    TempDir m_store;
    unsigned m_next = 0;
};

TEST_F(SoftKeyCsp, RegistrationWritesTheProviderEntryAndRemovesIt)
{
    HKEY hKey = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ, &hKey));
    wchar_t image[MAX_PATH] = {};
    DWORD cb = sizeof(image), type = 0, sigInFile = 7, dwType = 0;
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(hKey, L"Image Path", NULL, &dwType, reinterpret_cast<BYTE*>(image), &cb));
    EXPECT_EQ(static_cast<DWORD>(REG_SZ), dwType);
    cb = sizeof(DWORD);
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(hKey, L"Type", NULL, NULL, reinterpret_cast<BYTE*>(&type), &cb));
    cb = sizeof(DWORD);
    // sigInFile starts at 7, so the check for 0 shows the value was actually read.
    EXPECT_EQ(ERROR_SUCCESS, RegQueryValueExW(hKey, L"SigInFile", NULL, NULL, reinterpret_cast<BYTE*>(&sigInFile), &cb));
    RegCloseKey(hKey);
    EXPECT_NE(std::wstring::npos, std::wstring(image).find(L"VardenSoftKeyCSP.dll"));
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), type);
    EXPECT_EQ(0u, sigInFile);
    // The stored path must name an existing file, not just contain the DLL's name.
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(image)) << "the image path names the DLL itself";

    // Unregistering removes the entry, and the provider can then no longer be acquired.
    // Unregistering again succeeds. The test ends registered again, because the suite registers
    // only once.
    ASSERT_EQ(S_OK, CallRegistration("DllUnregisterServer"));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ, &hKey));
    Prov prov;
    EXPECT_NE(ERROR_SUCCESS, Acquire(prov, L"", CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(S_OK, CallRegistration("DllUnregisterServer")) << "unregistering twice is no error";
    ASSERT_EQ(S_OK, CallRegistration("DllRegisterServer"));
    EXPECT_EQ(ERROR_SUCCESS, Acquire(prov, L"", CRYPT_VERIFYCONTEXT));
}

struct SignCase {
    DWORD spec;
    DWORD bits;
    ALG_ID hash;
};
// Covers both key specs, both key sizes and three hash algorithms.
const SignCase kSignCases[] = {
    {AT_SIGNATURE, 2048, CALG_SHA_256},
    {AT_SIGNATURE, 1024, CALG_SHA1},
    {AT_KEYEXCHANGE, 2048, CALG_SHA1},
    {AT_KEYEXCHANGE, 1024, CALG_MD5},
};

TEST_F(SoftKeyCsp, GeneratedKeySignsWhatTheSystemProviderVerifies)
{
    PutKey(L"K1", true);
    const std::string data = "transfer 100.00 to 6222 0000 1111";
    for (const SignCase& c : kSignCases) {
        SCOPED_TRACE(testing::Message() << "spec " << c.spec << " bits " << c.bits << " hash " << std::hex << c.hash);
        const std::wstring name = MakeContainer(L"K1", c.spec, c.bits);

        // The container was made by another context, so this one must load the stored pair.
        Prov prov;  // a fresh context reads the stored pair
        ASSERT_EQ(ERROR_SUCCESS, Acquire(prov, name, 0));
        KeyHandle key;
        ASSERT_TRUE(CryptGetUserKey(prov.h, c.spec, &key.h)) << std::hex << GetLastError();
        DWORD bits = 0, cb = sizeof(bits);
        EXPECT_TRUE(CryptGetKeyParam(key.h, KP_KEYLEN, reinterpret_cast<BYTE*>(&bits), &cb, 0));
        EXPECT_EQ(c.bits, bits);
        const std::vector<BYTE> publicBlob = ExportPublic(key.h);
        // A public blob holds an 8-byte BLOBHEADER, a 12-byte RSAPUBKEY and the modulus, so a
        // 2048-bit key gives 8 + 12 + 256 = 276 bytes.
        EXPECT_EQ(sizeof(BLOBHEADER) + sizeof(RSAPUBKEY) + c.bits / 8, publicBlob.size());

        // 4096 bytes is more than any private blob here needs, so the failure cannot be
        // ERROR_MORE_DATA. The private key must never leave the provider.
        DWORD cbPrivate = 4096;
        std::vector<BYTE> privateBlob(cbPrivate);
        EXPECT_FALSE(CryptExportKey(key.h, 0, PRIVATEKEYBLOB, 0, privateBlob.data(), &cbPrivate));
        EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEY_STATE), GetLastError());

        DWORD error = 0;
        const std::vector<BYTE> signature = Sign(prov.h, c.hash, c.spec, data, &error);
        ASSERT_EQ(ERROR_SUCCESS, error);
        // An RSA signature is as long as the modulus: 256 bytes for 2048 bits and 128 for 1024.
        EXPECT_EQ(c.bits / 8, signature.size());
        EXPECT_TRUE(VerifyWithSystemProvider(publicBlob, c.hash, data, signature));
        EXPECT_FALSE(VerifyWithSystemProvider(publicBlob, c.hash, data + ".", signature));

        // And the provider's own check, with the right and a tampered signature.
        std::vector<BYTE> tampered = signature;
        // Flips one bit of the signature, which the provider's own check must then reject.
        tampered[10] ^= 0x01;
        for (const auto& [sig, want] : {std::pair{signature, true}, std::pair{tampered, false}}) {
            HashHandle hash;
            ASSERT_TRUE(CryptCreateHash(prov.h, c.hash, 0, 0, &hash.h));
            ASSERT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()),
                                      static_cast<DWORD>(data.size()), 0));
            EXPECT_EQ(want, CryptVerifySignatureW(hash.h, sig.data(), static_cast<DWORD>(sig.size()), key.h, NULL, 0) !=
                                FALSE);
        }
        // The other spec has no key.
        KeyHandle other;
        // A container holds only the spec it was made with; asking for the other spec gives
        // NTE_NO_KEY.
        EXPECT_FALSE(CryptGetUserKey(prov.h, c.spec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE, &other.h));
        EXPECT_EQ(static_cast<DWORD>(NTE_NO_KEY), GetLastError());
    }
}

// The digest is made by the system provider and placed into the soft key's hash with HP_HASHVAL.
// The soft key reads it back unchanged and signs it without hashing anything itself, and the
// system provider then verifies that signature against the original data.
TEST_F(SoftKeyCsp, SignsAHashValueSetFromOutside)
{
    PutKey(L"K1", true);
    const std::wstring name = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    const std::string data = "hashed elsewhere";
    BYTE digest[32] = {};
    {
        Prov sys;
        HashHandle hash;
        ASSERT_TRUE(CryptAcquireContextW(&sys.h, NULL, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
        ASSERT_TRUE(CryptCreateHash(sys.h, CALG_SHA_256, 0, 0, &hash.h));
        ASSERT_TRUE(CryptHashData(hash.h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
        DWORD cb = sizeof(digest);
        ASSERT_TRUE(CryptGetHashParam(hash.h, HP_HASHVAL, digest, &cb, 0));
    }
    Prov prov;
    // CRYPT_SILENT must still open an existing container.
    ASSERT_EQ(ERROR_SUCCESS, Acquire(prov, name, CRYPT_SILENT));
    HashHandle hash;
    ASSERT_TRUE(CryptCreateHash(prov.h, CALG_SHA_256, 0, 0, &hash.h));
    ASSERT_TRUE(CryptSetHashParam(hash.h, HP_HASHVAL, digest, 0));
    BYTE readBack[32] = {};
    DWORD cb = sizeof(readBack);
    ASSERT_TRUE(CryptGetHashParam(hash.h, HP_HASHVAL, readBack, &cb, 0));
    EXPECT_EQ(0, memcmp(digest, readBack, sizeof(digest)));
    // 128 bytes is the signature length of the 1024-bit key.
    std::vector<BYTE> signature(128);
    cb = static_cast<DWORD>(signature.size());
    ASSERT_TRUE(CryptSignHashW(hash.h, AT_SIGNATURE, NULL, 0, signature.data(), &cb)) << std::hex << GetLastError();
    KeyHandle key;
    ASSERT_TRUE(CryptGetUserKey(prov.h, AT_SIGNATURE, &key.h));
    EXPECT_TRUE(VerifyWithSystemProvider(ExportPublic(key.h), CALG_SHA_256, data, signature));
}

TEST_F(SoftKeyCsp, CertificateRoundTripThroughTheContainer)
{
    PutKey(L"K1", true);
    const std::wstring name = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    Prov prov;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(prov, name, 0));
    KeyHandle key;
    ASSERT_TRUE(CryptGetUserKey(prov.h, AT_SIGNATURE, &key.h));

    DWORD cb = 0;
    EXPECT_FALSE(CryptGetKeyParam(key.h, KP_CERTIFICATE, NULL, &cb, 0));
    // A key that has no certificate yet reports SCARD_E_NO_SUCH_CERTIFICATE.
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE), GetLastError());

    // A self-signed certificate made by the key itself (public key export and
    // signing both go through the provider), then stored on it.
    BYTE encodedName[256] = {};
    DWORD cbName = sizeof(encodedName);
    ASSERT_TRUE(CertStrToNameW(X509_ASN_ENCODING, L"CN=Soft Key Holder, OU=vrdb, O=Varden", CERT_X500_NAME_STR, NULL,
                               encodedName, &cbName, NULL));
    CERT_NAME_BLOB subject = {cbName, encodedName};
    PCCERT_CONTEXT pCert = CertCreateSelfSignCertificate(prov.h, &subject, 0, NULL, NULL, NULL, NULL, NULL);
    ASSERT_NE(nullptr, pCert) << std::hex << GetLastError();
    // The encoding is copied before the certificate context is freed.
    const std::vector<BYTE> der(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
    CertFreeCertificateContext(pCert);

    ASSERT_TRUE(CryptSetKeyParam(key.h, KP_CERTIFICATE, der.data(), 0)) << std::hex << GetLastError();
    // A fresh context proves that the certificate was stored and not only cached in the first
    // context.
    Prov again;  // another context reads it back
    ASSERT_EQ(ERROR_SUCCESS, Acquire(again, name, 0));
    KeyHandle key2;
    ASSERT_TRUE(CryptGetUserKey(again.h, AT_SIGNATURE, &key2.h));
    cb = 0;
    ASSERT_TRUE(CryptGetKeyParam(key2.h, KP_CERTIFICATE, NULL, &cb, 0));
    std::vector<BYTE> readBack(cb);
    ASSERT_TRUE(CryptGetKeyParam(key2.h, KP_CERTIFICATE, readBack.data(), &cb, 0));
    EXPECT_EQ(der, readBack);
    // The stored file is the raw DER encoding, named Signature.cer, inside the container's folder.
    const std::string file = m_store.ReadBytes(L"Keys\\K1\\Containers\\" + name + L"\\Signature.cer");
    EXPECT_EQ(std::string(der.begin(), der.end()), file);

    // A certificate for another key is refused and leaves the stored one alone.
    const std::wstring other = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    Prov otherProv;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(otherProv, other, 0));
    KeyHandle otherKey;
    ASSERT_TRUE(CryptGetUserKey(otherProv.h, AT_SIGNATURE, &otherKey.h));
    // The certificate's public key does not match this key, so it is refused with
    // NTE_BAD_PUBLIC_KEY and no file is written for that container.
    EXPECT_FALSE(CryptSetKeyParam(otherKey.h, KP_CERTIFICATE, der.data(), 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY), GetLastError());
    EXPECT_FALSE(m_store.Exists(L"Keys\\K1\\Containers\\" + other + L"\\Signature.cer"));
    const BYTE notDer[] = {0x04, 0x03, 'a', 'b', 'c'};
    // A blob that is not a certificate is refused, and the earlier file stays byte for byte the
    // same.
    EXPECT_FALSE(CryptSetKeyParam(key.h, KP_CERTIFICATE, notDer, 0));
    EXPECT_EQ(file, m_store.ReadBytes(L"Keys\\K1\\Containers\\" + name + L"\\Signature.cer"));
}

TEST_F(SoftKeyCsp, ProviderParametersAndContainerEnumeration)
{
    PutKey(L"A1", true);
    PutKey(L"B2", true);
    PutKey(L"C3", true);
    const std::wstring a = MakeContainer(L"A1", AT_SIGNATURE, 1024);
    const std::wstring b = MakeContainer(L"B2", AT_KEYEXCHANGE, 1024);
    const std::wstring c = MakeContainer(L"C3", AT_SIGNATURE, 1024);
    // C3's container still exists on disk but must not be listed while its key is out.
    PutKey(L"C3", false);  // pulled out: its container is not listed

    Prov prov;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(prov, L"", CRYPT_VERIFYCONTEXT));
    EXPECT_EQ(static_cast<DWORD>(CRYPT_IMPL_HARDWARE), GetProvDword(prov.h, PP_IMPTYPE));
    EXPECT_EQ(static_cast<DWORD>(PROV_RSA_FULL), GetProvDword(prov.h, PP_PROVTYPE));
    EXPECT_EQ(0x0200u, GetProvDword(prov.h, PP_VERSION));
    DWORD error = 0;
    EXPECT_EQ("Varden Soft Key CSP", GetProvString(prov.h, PP_NAME, 0, &error));
    GetProvString(prov.h, PP_CONTAINER, 0, &error);
    // A verify context opens no container, so PP_CONTAINER fails with NTE_BAD_KEYSET.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), error) << "a verify context has no container";

    std::vector<std::string> names, qualified;
    // CRYPT_FIRST restarts the listing and CRYPT_NEXT continues it. The end is reported as
    // ERROR_NO_MORE_ITEMS, which the first loop checks.
    for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
        const std::string name = GetProvString(prov.h, PP_ENUMCONTAINERS, flags, &error);
        if (error != 0) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), error);
            break;
        }
        names.push_back(name);
    }
    for (DWORD flags = CRYPT_FIRST | 0x10;; flags = CRYPT_NEXT | 0x10) {  // fully qualified names
        const std::string name = GetProvString(prov.h, PP_ENUMCONTAINERS, flags, &error);
        if (error != 0) {
            break;
        }
        qualified.push_back(name);
    }
    EXPECT_EQ((std::vector<std::string>{Narrow(a), Narrow(b)}), names);
    EXPECT_EQ((std::vector<std::string>{"\\\\.\\A1\\" + Narrow(a), "\\\\.\\B2\\" + Narrow(b)}), qualified);

    // A short buffer reports the size and keeps the place.
    DWORD cb = 4;
    char small[4] = {};
    EXPECT_FALSE(CryptGetProvParam(prov.h, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(small), &cb, CRYPT_FIRST));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    // A name is 38 chars, so the size reported is 39 including the terminator. The short read with
    // CRYPT_FIRST still resets the position: the next call, with flags 0, returns the first name.
    EXPECT_EQ(a.size() + 1, cb);
    EXPECT_EQ(Narrow(a), GetProvString(prov.h, PP_ENUMCONTAINERS, 0, &error));

    std::vector<ALG_ID> algs;
    // After the first entry flags become 0 and the enumeration continues. Only the presence of the
    // five algorithms is checked, not their order.
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        PROV_ENUMALGS_EX entry = {};
        cb = sizeof(entry);
        if (!CryptGetProvParam(prov.h, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&entry), &cb, flags)) {
            EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_ITEMS), GetLastError());
            break;
        }
        algs.push_back(entry.aiAlgid);
    }
    for (ALG_ID want : {CALG_RSA_SIGN, CALG_RSA_KEYX, CALG_SHA1, CALG_SHA_256, CALG_MD5}) {
        EXPECT_NE(algs.end(), std::find(algs.begin(), algs.end(), want)) << std::hex << want;
    }

    Prov named;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(named, b, 0));
    EXPECT_EQ(Narrow(b), GetProvString(named.h, PP_CONTAINER, 0, &error));
    // With a short name, PP_UNIQUE_CONTAINER gives the same name as PP_CONTAINER. A parameter the
    // provider does not handle fails with NTE_BAD_TYPE.
    EXPECT_EQ(Narrow(b), GetProvString(named.h, PP_UNIQUE_CONTAINER, 0, &error));
    GetProvString(named.h, 43 /* PP_SMARTCARD_READER */, 0, &error);
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_TYPE), error);
}

TEST_F(SoftKeyCsp, DeleteKeysetRemovesTheContainer)
{
    PutKey(L"K1", true);
    const std::wstring name = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(ContainerFolder(L"K1", name).c_str()));
    // A raw handle instead of Prov, since CRYPT_DELETEKEYSET returns no usable context that could
    // be released.
    HCRYPTPROV hProv = 0;
    ASSERT_TRUE(CryptAcquireContextW(&hProv, name.c_str(), kCsp, PROV_RSA_FULL, CRYPT_DELETEKEYSET))
        << std::hex << GetLastError();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(ContainerFolder(L"K1", name).c_str()));
    Prov prov;
    // Once the container is deleted, opening or deleting it again gives NTE_BAD_KEYSET.
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), Acquire(prov, name, 0));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), Acquire(prov, name, CRYPT_DELETEKEYSET));
}

TEST_F(SoftKeyCsp, AcquireErrors)
{
    PutKey(L"K1", true);
    const std::wstring onK1 = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    PutKey(L"OUT", true);
    const std::wstring onOut = MakeContainer(L"OUT", AT_SIGNATURE, 1024);
    PutKey(L"OUT", false);

    struct Case {
        const char* what;
        std::wstring container;
        DWORD flags;
        DWORD want;
    };
    // A name already taken gives NTE_EXISTS even when its key is out, so the name check wins over
    // the key's absence. A new name on a key that is out or unknown gives SCARD_E_NO_SMARTCARD.
    // Path separators and dot names give NTE_BAD_KEYSET_PARAM.
    const Case cases[] = {
        {"unknown container", L"{00000000-0000-0000-0000-000000000000}", 0, static_cast<DWORD>(NTE_BAD_KEYSET)},
        {"container on a removed key", onOut, 0, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
        {"delete on a removed key", onOut, CRYPT_DELETEKEYSET, static_cast<DWORD>(SCARD_W_REMOVED_CARD)},
        {"name taken", onK1, CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_EXISTS)},
        {"name taken on a removed key", onOut, CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_EXISTS)},
        {"new on a removed key", L"\\\\.\\OUT\\{11111111-0000-0000-0000-000000000000}", CRYPT_NEWKEYSET,
         static_cast<DWORD>(SCARD_E_NO_SMARTCARD)},
        {"new on an unknown key", L"\\\\.\\NOPE\\{11111111-0000-0000-0000-000000000000}", CRYPT_NEWKEYSET,
         static_cast<DWORD>(SCARD_E_NO_SMARTCARD)},
        {"path in the name", L"..\\..\\Key.ini", 0, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"path in the name, new", L"a\\b", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"dot name", L"..", CRYPT_NEWKEYSET, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"bad serial", L"\\\\.\\..\\x", 0, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"delete without a name", L"", CRYPT_DELETEKEYSET, static_cast<DWORD>(NTE_BAD_KEYSET_PARAM)},
        {"unknown flag", onK1, 0x100, static_cast<DWORD>(NTE_BAD_FLAGS)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Prov prov;
        EXPECT_EQ(c.want, Acquire(prov, c.container, c.flags));
    }
    // The refused CRYPT_NEWKEYSET on the removed key must leave no folder behind.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((m_store.Path() + L"\\Keys\\OUT\\Containers\\"
                                                           L"{11111111-0000-0000-0000-000000000000}").c_str()));

    // Two keys in: a new container must name its key; none in: nowhere to go.
    PutKey(L"K2", true);
    Prov prov;
    // K1 and K2 are both in, so a new container without a serial has no single key to go to and
    // fails with SCARD_E_DUPLICATE_READER.
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_DUPLICATE_READER), Acquire(prov, L"{22222222-0000-0000-0000-000000000000}",
                                                                    CRYPT_NEWKEYSET));
    PutKey(L"K1", false);
    PutKey(L"K2", false);
    // With no key in, the same request fails with SCARD_E_NO_SMARTCARD.
    EXPECT_EQ(static_cast<DWORD>(SCARD_E_NO_SMARTCARD), Acquire(prov, L"{22222222-0000-0000-0000-000000000000}",
                                                                CRYPT_NEWKEYSET));
}

TEST_F(SoftKeyCsp, RemovingTheKeyStopsAnOpenContext)
{
    PutKey(L"K1", true);
    const std::wstring name = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    Prov prov;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(prov, name, 0));
    KeyHandle key;
    ASSERT_TRUE(CryptGetUserKey(prov.h, AT_SIGNATURE, &key.h));
    // Key pulled out while the context and key handle stay open; signing, getting the key and
    // exporting it now fail with SCARD_W_REMOVED_CARD.
    PutKey(L"K1", false);

    DWORD error = 0;
    Sign(prov.h, CALG_SHA1, AT_SIGNATURE, "data", &error);
    EXPECT_EQ(static_cast<DWORD>(SCARD_W_REMOVED_CARD), error);
    KeyHandle again;
    EXPECT_FALSE(CryptGetUserKey(prov.h, AT_SIGNATURE, &again.h));
    EXPECT_EQ(static_cast<DWORD>(SCARD_W_REMOVED_CARD), GetLastError());
    DWORD cb = 0;
    EXPECT_FALSE(CryptExportKey(key.h, 0, PUBLICKEYBLOB, 0, NULL, &cb));
    EXPECT_EQ(static_cast<DWORD>(SCARD_W_REMOVED_CARD), GetLastError());

    PutKey(L"K1", true);  // back in: works again
    // Once the key is back in, the same open context signs again without being reacquired.
    Sign(prov.h, CALG_SHA1, AT_SIGNATURE, "data", &error);
    EXPECT_EQ(ERROR_SUCCESS, error);
}

TEST_F(SoftKeyCsp, UnsupportedRequestsFailWithTheirCodes)
{
    PutKey(L"K1", true);
    const std::wstring name = MakeContainer(L"K1", AT_SIGNATURE, 1024);
    Prov prov;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(prov, name, 0));
    KeyHandle key;
    EXPECT_FALSE(CryptGenKey(prov.h, CALG_RC4, 0, &key.h));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());
    // The key length sits in the flags, so 4096 bits is refused as NTE_BAD_FLAGS and not as a bad
    // algorithm.
    EXPECT_FALSE(CryptGenKey(prov.h, AT_SIGNATURE, 4096 << 16, &key.h));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_FLAGS), GetLastError());
    HashHandle hash;
    EXPECT_FALSE(CryptCreateHash(prov.h, CALG_MAC, 0, 0, &hash.h));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_ALGID), GetLastError());

    Prov verify;
    ASSERT_EQ(ERROR_SUCCESS, Acquire(verify, L"", CRYPT_VERIFYCONTEXT));
    // A verify context has no container, so key generation and key lookup fail with
    // NTE_BAD_KEYSET, while random generation still works.
    EXPECT_FALSE(CryptGenKey(verify.h, AT_SIGNATURE, 1024 << 16, &key.h));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    EXPECT_FALSE(CryptGetUserKey(verify.h, AT_SIGNATURE, &key.h));
    EXPECT_EQ(static_cast<DWORD>(NTE_BAD_KEYSET), GetLastError());
    BYTE random[16] = {};
    EXPECT_TRUE(CryptGenRandom(verify.h, sizeof(random), random));
}

}  // namespace
