// The soft key's cryptographic provider: containers, RSA and SM2 key pairs
// and certificates kept in the soft key's state store, reported as hardware.
// The RSA and the common hash arithmetic is done by the system's own software
// provider: each operation imports the stored key into a throw-away context
// of it, so no private key stays loaded between calls and none is ever
// exported. SM3 and SM2 are computed here (Sm3, Sm2Curve).

#include "usbkey/csp/CspInterface.h"
#include "usbkey/csp/KeyContainers.h"
#include "usbkey/csp/KeyFiles.h"
#include "usbkey/csp/Sm2Curve.h"
#include "usbkey/csp/Sm3.h"

#include <winscard.h>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace softkeycsp;

namespace {

#ifndef CRYPT_FQCN
constexpr DWORD CRYPT_FQCN = 0x10;
#endif

constexpr DWORD kProviderVersion = 0x0200;
constexpr DWORD kAcquireFlags = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                                CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;

struct Provider {
    bool Verify = false;
    bool HasContainer = false;
    ContainerRef Container;
    std::vector<ContainerRef> Enumerated;
    size_t EnumIndex = 0;
    size_t AlgIndex = 0;
    size_t AlgExIndex = 0;
};

// A key handle: one of the container's key pairs (Spec AT_SIGNATURE or
// AT_KEYEXCHANGE), or a public key a caller imported (Spec 0).
struct Key {
    Provider* Owner = nullptr;
    DWORD Spec = 0;
    ALG_ID Alg = 0;
    DWORD Bits = 0;
    std::vector<BYTE> PublicBlob;
};

// A hash: of the system's provider (Inner, Handle), or SM3 computed here
// (Own), which may begin with the Z value of an SM2 key.
struct Hash {
    Provider* Owner = nullptr;
    ALG_ID Alg = 0;
    HCRYPTPROV Inner = 0;
    HCRYPTHASH Handle = 0;
    bool Own = false;
    Sm3 Sm3State;
    bool Finished = false;
    std::vector<BYTE> Value;
};

struct AlgInfo {
    ALG_ID Alg;
    DWORD DefaultBits, MinBits, MaxBits;
    const char* Name;
    const char* LongName;
};

// What this provider does.
const AlgInfo kAlgorithms[] = {
    {CALG_RSA_SIGN, 2048, 1024, 2048, "RSA_SIGN", "RSA Signature"},
    {CALG_SM2_SIGN, 256, 256, 256, "SM2_SIGN", "SM2 Signature"},
    {CALG_SM3, 256, 256, 256, "SM3", "SM3 Hash"},
    {CALG_RSA_KEYX, 2048, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"},
    {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {CALG_SHA_384, 384, 384, 384, "SHA-384", "Secure Hash Algorithm (SHA-384)"},
    {CALG_SHA_512, 512, 512, 512, "SHA-512", "Secure Hash Algorithm (SHA-512)"},
};

bool IsHashAlg(ALG_ID alg)
{
    return GET_ALG_CLASS(alg) == ALG_CLASS_HASH &&
           (alg == CALG_MD5 || alg == CALG_SHA1 || alg == CALG_SHA_256 || alg == CALG_SHA_384 || alg == CALG_SHA_512);
}

// Live handles, so a stale or foreign handle fails cleanly instead of crashing.
std::mutex g_lock;
std::set<Provider*> g_providers;
std::set<Key*> g_keys;
std::set<Hash*> g_hashes;

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

BOOL Fail(HRESULT error)
{
    return Fail(static_cast<DWORD>(error));
}

Provider* FindProvider(HCRYPTPROV hProv)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Provider* p = reinterpret_cast<Provider*>(hProv);
    return g_providers.count(p) ? p : nullptr;
}

Key* FindKey(Provider* provider, HCRYPTKEY hKey)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Key* k = reinterpret_cast<Key*>(hKey);
    return g_keys.count(k) && k->Owner == provider ? k : nullptr;
}

Hash* FindHash(Provider* provider, HCRYPTHASH hHash)
{
    std::lock_guard<std::mutex> guard(g_lock);
    Hash* h = reinterpret_cast<Hash*>(hHash);
    return g_hashes.count(h) && h->Owner == provider ? h : nullptr;
}

void FreeHash(Hash* hash)
{
    if (hash->Handle) {
        CryptDestroyHash(hash->Handle);
    }
    if (hash->Inner) {
        CryptReleaseContext(hash->Inner, 0);
    }
    delete hash;
}

// Hands a result to a caller in the CryptoAPI way: a size query with no
// buffer, ERROR_MORE_DATA with the needed size when the buffer is short.
BOOL CopyOut(const void* pvSource, DWORD cbSource, BYTE* pbData, DWORD* pdwDataLen)
{
    if (pdwDataLen == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (pbData == NULL) {
        *pdwDataLen = cbSource;
        return TRUE;
    }
    if (*pdwDataLen < cbSource) {
        *pdwDataLen = cbSource;
        return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
    }
    memcpy(pbData, pvSource, cbSource);
    *pdwDataLen = cbSource;
    return TRUE;
}

BOOL CopyOutDword(DWORD value, BYTE* pbData, DWORD* pdwDataLen)
{
    return CopyOut(&value, sizeof(value), pbData, pdwDataLen);
}

BOOL CopyOutString(const std::string& text, BYTE* pbData, DWORD* pdwDataLen)
{
    return CopyOut(text.c_str(), static_cast<DWORD>(text.size() + 1), pbData, pdwDataLen);
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// A throw-away context of the system's software provider for the arithmetic.
DWORD AcquireWorker(HCRYPTPROV* phProv)
{
    if (!CryptAcquireContextW(phProv, NULL, MS_ENH_RSA_AES_PROV_W, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT | CRYPT_SILENT)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

// The provider's own container, reachable now.
DWORD CheckContainer(const Provider* provider)
{
    if (!provider->HasContainer) {
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    return CheckReachable(provider->Container);
}

BOOL EnumAlgorithms(Provider* provider, bool extended, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    size_t& index = extended ? provider->AlgExIndex : provider->AlgIndex;
    if (dwFlags & CRYPT_FIRST) {
        index = 0;
    }
    if (index >= ARRAYSIZE(kAlgorithms)) {
        return Fail(static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    const AlgInfo& info = kAlgorithms[index];
    BOOL ok = FALSE;
    if (extended) {
        PROV_ENUMALGS_EX entry = {};
        entry.aiAlgid = info.Alg;
        entry.dwDefaultLen = info.DefaultBits;
        entry.dwMinLen = info.MinBits;
        entry.dwMaxLen = info.MaxBits;
        entry.dwNameLen = static_cast<DWORD>(strlen(info.Name) + 1);
        lstrcpynA(entry.szName, info.Name, sizeof(entry.szName));
        entry.dwLongNameLen = static_cast<DWORD>(strlen(info.LongName) + 1);
        lstrcpynA(entry.szLongName, info.LongName, sizeof(entry.szLongName));
        ok = CopyOut(&entry, sizeof(entry), pbData, pdwDataLen);
    } else {
        PROV_ENUMALGS entry = {};
        entry.aiAlgid = info.Alg;
        entry.dwBitLen = info.DefaultBits;
        entry.dwNameLen = static_cast<DWORD>(strlen(info.Name) + 1);
        lstrcpynA(entry.szName, info.Name, sizeof(entry.szName));
        ok = CopyOut(&entry, sizeof(entry), pbData, pdwDataLen);
    }
    if (ok && pbData != NULL) {
        ++index;
    }
    return ok;
}

BOOL EnumContainers(Provider* provider, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    if ((dwFlags & CRYPT_FIRST) || (provider->Enumerated.empty() && provider->EnumIndex == 0)) {
        provider->Enumerated = ListContainers();
        provider->EnumIndex = 0;
    }
    if (provider->EnumIndex >= provider->Enumerated.size()) {
        return Fail(static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    }
    const ContainerRef& ref = provider->Enumerated[provider->EnumIndex];
    const std::string name = (dwFlags & CRYPT_FQCN) ? QualifiedName(ref) : Narrow(ref.Name);
    const BOOL ok = CopyOutString(name, pbData, pdwDataLen);
    if (ok && pbData != NULL) {
        ++provider->EnumIndex;
    }
    return ok;
}

// Opens the container a caller names; no name means the only container on
// the inserted keys.
DWORD OpenNamed(const std::wstring& serial, const std::wstring& name, ContainerRef& ref)
{
    if (!name.empty()) {
        return FindContainer(serial, name, ref);
    }
    const std::vector<ContainerRef> all = ListContainers();
    if (all.size() != 1) {
        return static_cast<DWORD>(NTE_BAD_KEYSET);
    }
    ref = all.front();
    return ERROR_SUCCESS;
}

Key* NewKey(Provider* provider, DWORD spec, std::vector<BYTE> publicBlob)
{
    Key* key = new Key;
    key->Owner = provider;
    key->Spec = spec;
    key->PublicBlob = std::move(publicBlob);
    const auto* header = reinterpret_cast<const BLOBHEADER*>(key->PublicBlob.data());
    key->Alg = header->aiKeyAlg;
    if (key->Alg == CALG_SM2_SIGN) {
        key->Bits = 256;
    } else {
        key->Bits = reinterpret_cast<const RSAPUBKEY*>(header + 1)->bitlen;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_keys.insert(key);
    return key;
}

// The value of a hash, finishing it: the digest that gets signed.
DWORD HashValue(Hash* hash, std::vector<BYTE>& value)
{
    if (hash->Own) {
        if (!hash->Finished) {
            hash->Value.resize(SM3_DIGEST_SIZE);
            hash->Sm3State.Final(hash->Value.data());
            hash->Finished = true;
        }
        value = hash->Value;
        return ERROR_SUCCESS;
    }
    DWORD cb = 0;
    if (!CryptGetHashParam(hash->Handle, HP_HASHVAL, NULL, &cb, 0)) {
        return GetLastError();
    }
    value.resize(cb);
    if (!CryptGetHashParam(hash->Handle, HP_HASHVAL, value.data(), &cb, 0)) {
        return GetLastError();
    }
    value.resize(cb);
    return ERROR_SUCCESS;
}

// Imports a key blob into the worker context that holds the hash.
DWORD ImportIntoWorker(HCRYPTPROV worker, const std::vector<BYTE>& blob, HCRYPTKEY* phKey)
{
    if (!CryptImportKey(worker, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, phKey)) {
        return GetLastError();
    }
    return ERROR_SUCCESS;
}

}  // namespace

// ---- Contexts ----------------------------------------------------------------------------

BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags, CspVTable* pVTable)
{
    if (phProv == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    *phProv = 0;
    if (dwFlags & ~kAcquireFlags) {
        return Fail(NTE_BAD_FLAGS);
    }
    const bool verify = (dwFlags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
    const bool create = (dwFlags & CRYPT_NEWKEYSET) != 0;
    const bool remove = (dwFlags & CRYPT_DELETEKEYSET) != 0;
    if ((verify && (create || remove)) || (create && remove)) {
        return Fail(NTE_BAD_FLAGS);
    }
    std::wstring serial, name;
    if (szContainer != NULL && *szContainer != '\0' && !ParseContainerName(szContainer, serial, name)) {
        return Fail(NTE_BAD_KEYSET_PARAM);
    }

    Provider provider;
    provider.Verify = verify;
    if (remove) {
        if (name.empty()) {
            return Fail(NTE_BAD_KEYSET_PARAM);
        }
        ContainerRef ref;
        DWORD error = FindContainer(serial, name, ref);
        if (error == ERROR_SUCCESS) {
            error = DeleteContainer(ref);
        }
        return error == ERROR_SUCCESS ? TRUE : Fail(error);
    }
    if (create) {
        const DWORD error = CreateContainer(serial, name.empty() ? NewContainerName() : name, provider.Container);
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        provider.HasContainer = true;
    } else if (!verify) {
        const DWORD error = OpenNamed(serial, name, provider.Container);
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        provider.HasContainer = true;
    }

    Provider* owned = new Provider(std::move(provider));
    std::lock_guard<std::mutex> guard(g_lock);
    g_providers.insert(owned);
    *phProv = reinterpret_cast<HCRYPTPROV>(owned);
    return TRUE;
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags)
{
    Provider* provider = nullptr;
    std::vector<Hash*> hashes;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        provider = reinterpret_cast<Provider*>(hProv);
        if (!g_providers.erase(provider)) {
            return Fail(static_cast<DWORD>(NTE_BAD_UID));
        }
        for (auto it = g_keys.begin(); it != g_keys.end();) {
            if ((*it)->Owner == provider) {
                delete *it;
                it = g_keys.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = g_hashes.begin(); it != g_hashes.end();) {
            if ((*it)->Owner == provider) {
                hashes.push_back(*it);
                it = g_hashes.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Hash* hash : hashes) {
        FreeHash(hash);
    }
    delete provider;
    return dwFlags == 0 ? TRUE : Fail(NTE_BAD_FLAGS);
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags)
{
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    switch (dwParam) {
    case PP_NAME:
        return CopyOutString(SOFTKEY_CSP_NAME_A, pbData, pdwDataLen);
    case PP_IMPTYPE:
        return CopyOutDword(CRYPT_IMPL_HARDWARE, pbData, pdwDataLen);
    case PP_VERSION:
        return CopyOutDword(kProviderVersion, pbData, pdwDataLen);
    case PP_PROVTYPE:
        return CopyOutDword(SOFTKEY_CSP_TYPE, pbData, pdwDataLen);
    case PP_KEYSPEC:
        return CopyOutDword(AT_SIGNATURE | AT_KEYEXCHANGE, pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
        if (!provider->HasContainer) {
            return Fail(NTE_BAD_KEYSET);
        }
        return CopyOutString(Narrow(provider->Container.Name), pbData, pdwDataLen);
    case PP_ENUMCONTAINERS:
        return EnumContainers(provider, pbData, pdwDataLen, dwFlags);
    case PP_ENUMALGS:
        return EnumAlgorithms(provider, false, pbData, pdwDataLen, dwFlags);
    case PP_ENUMALGS_EX:
        return EnumAlgorithms(provider, true, pbData, pdwDataLen, dwFlags);
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    if (FindProvider(hProv) == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    switch (dwParam) {
    case PP_CLIENT_HWND:
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN:
        return TRUE;  // the soft key asks for no PIN and shows no window
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

// ---- Keys --------------------------------------------------------------------------------

BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey)
{
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phKey == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    const bool sm2Key = Algid == CALG_SM2_SIGN;
    const DWORD spec = sm2Key ? AT_SIGNATURE : SpecOfAlg(Algid);
    if (spec == 0) {
        return Fail(NTE_BAD_ALGID);
    }
    const DWORD bits = HIWORD(dwFlags) == 0 ? (sm2Key ? 256 : 2048) : HIWORD(dwFlags);
    if (sm2Key ? bits != 256 : (bits != 1024 && bits != 2048)) {
        return Fail(NTE_BAD_FLAGS);
    }
    DWORD error = CheckContainer(provider);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    std::vector<BYTE> publicBlob;
    error = sm2Key ? GenerateSm2KeyPair(provider->Container, publicBlob)
                   : GenerateKeyPair(provider->Container, spec, bits, publicBlob);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    *phKey = reinterpret_cast<HCRYPTKEY>(NewKey(provider, spec, std::move(publicBlob)));
    return TRUE;
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey)
{
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phUserKey == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE) {
        return Fail(NTE_BAD_KEY);
    }
    DWORD error = CheckContainer(provider);
    std::vector<BYTE> publicBlob;
    if (error == ERROR_SUCCESS) {
        error = ReadPublicKey(provider->Container, dwKeySpec, publicBlob);
    }
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    *phUserKey = reinterpret_cast<HCRYPTKEY>(NewKey(provider, dwKeySpec, std::move(publicBlob)));
    return TRUE;
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey)
{
    Provider* provider = FindProvider(hProv);
    Key* key = FindKey(provider, hKey);
    if (provider == nullptr || key == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_keys.erase(key);
    }
    delete key;
    return TRUE;
}

BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType, DWORD dwFlags,
                        BYTE* pbData, DWORD* pdwDataLen)
{
    Provider* provider = FindProvider(hProv);
    Key* key = FindKey(provider, hKey);
    if (provider == nullptr || key == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (dwBlobType == PRIVATEKEYBLOB) {
        return Fail(NTE_BAD_KEY_STATE);  // a private key never leaves the key
    }
    if (dwBlobType != PUBLICKEYBLOB) {
        return Fail(NTE_BAD_TYPE);
    }
    if (hPubKey != 0 || dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (key->Spec != 0) {
        const DWORD error = CheckContainer(provider);
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
    }
    return CopyOut(key->PublicBlob.data(), static_cast<DWORD>(key->PublicBlob.size()), pbData, pdwDataLen);
}

BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey, DWORD dwFlags,
                        HCRYPTKEY* phKey)
{
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (pbData == NULL || phKey == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (hPubKey != 0) {
        return Fail(NTE_BAD_KEY);
    }
    std::vector<BYTE> blob(pbData, pbData + cbDataLen);
    if (!IsPublicKeyBlob(blob)) {
        return Fail(NTE_BAD_TYPE);  // only public keys come in from outside
    }
    *phKey = reinterpret_cast<HCRYPTKEY>(NewKey(provider, 0, std::move(blob)));
    return TRUE;
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                          DWORD dwFlags)
{
    Provider* provider = FindProvider(hProv);
    Key* key = FindKey(provider, hKey);
    if (provider == nullptr || key == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    switch (dwParam) {
    case KP_ALGID:
        return CopyOutDword(key->Alg, pbData, pdwDataLen);
    case KP_KEYLEN:
    case KP_BLOCKLEN:
        return CopyOutDword(key->Bits, pbData, pdwDataLen);
    case KP_PERMISSIONS:
        return CopyOutDword(CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC, pbData,
                            pdwDataLen);
    case KP_CERTIFICATE: {
        if (key->Spec == 0) {
            return Fail(static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE));
        }
        DWORD error = CheckContainer(provider);
        std::vector<BYTE> certificate;
        if (error == ERROR_SUCCESS) {
            error = ReadCertificate(provider->Container, key->Spec, certificate);
        }
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        return CopyOut(certificate.data(), static_cast<DWORD>(certificate.size()), pbData, pdwDataLen);
    }
    default:
        return Fail(NTE_BAD_TYPE);
    }
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    Provider* provider = FindProvider(hProv);
    Key* key = FindKey(provider, hKey);
    if (provider == nullptr || key == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (dwParam != KP_CERTIFICATE) {
        return Fail(NTE_BAD_TYPE);
    }
    if (pbData == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (key->Spec == 0) {
        return Fail(NTE_BAD_KEY);
    }
    DWORD error = CheckContainer(provider);
    if (error == ERROR_SUCCESS) {
        error = WriteCertificate(provider->Container, key->Spec, key->PublicBlob, pbData);
    }
    return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey)
{
    return Fail(NTE_BAD_ALGID);  // no session keys on this key
}

BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen, DWORD cbBufLen)
{
    return Fail(NTE_BAD_KEY);
}

BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData,
                      DWORD* pdwDataLen)
{
    return Fail(NTE_BAD_KEY);
}

BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer)
{
    if (FindProvider(hProv) == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    HCRYPTPROV worker = 0;
    DWORD error = AcquireWorker(&worker);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const BOOL ok = CryptGenRandom(worker, dwLen, pbBuffer);
    error = GetLastError();
    CryptReleaseContext(worker, 0);
    return ok ? TRUE : Fail(error);
}

// ---- Hashes and signatures ---------------------------------------------------------------

BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash)
{
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_UID));
    }
    if (phHash == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (!IsHashAlg(Algid) && Algid != CALG_SM3) {
        return Fail(NTE_BAD_ALGID);
    }
    // A key only with SM3: an SM2 key whose Z value begins the hash.
    Key* key = hKey != 0 ? FindKey(provider, hKey) : nullptr;
    if (hKey != 0 && (key == nullptr || key->Alg != CALG_SM2_SIGN || Algid != CALG_SM3)) {
        return Fail(NTE_BAD_KEY);
    }
    if (dwFlags != 0) {
        return Fail(NTE_BAD_FLAGS);
    }
    Hash* hash = new Hash;
    hash->Owner = provider;
    hash->Alg = Algid;
    if (Algid == CALG_SM3) {
        hash->Own = true;
        if (key != nullptr) {
            BYTE z[SM3_DIGEST_SIZE];
            sm2::ComputeZ(key->PublicBlob.data() + sizeof(BLOBHEADER), sm2::kDefaultId, strlen(sm2::kDefaultId), z);
            hash->Sm3State.Update(z, sizeof(z));
        }
        std::lock_guard<std::mutex> guard(g_lock);
        g_hashes.insert(hash);
        *phHash = reinterpret_cast<HCRYPTHASH>(hash);
        return TRUE;
    }
    DWORD error = AcquireWorker(&hash->Inner);
    if (error == ERROR_SUCCESS && !CryptCreateHash(hash->Inner, Algid, 0, 0, &hash->Handle)) {
        error = GetLastError();
    }
    if (error != ERROR_SUCCESS) {
        FreeHash(hash);
        return Fail(error);
    }
    std::lock_guard<std::mutex> guard(g_lock);
    g_hashes.insert(hash);
    *phHash = reinterpret_cast<HCRYPTHASH>(hash);
    return TRUE;
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash)
{
    Hash* hash = FindHash(FindProvider(hProv), hHash);
    if (hash == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_hashes.erase(hash);
    }
    FreeHash(hash);
    return TRUE;
}

BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags)
{
    Hash* hash = FindHash(FindProvider(hProv), hHash);
    if (hash == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (hash->Own) {
        if (hash->Finished) {
            return Fail(NTE_BAD_HASH_STATE);
        }
        if (pbData == NULL && cbDataLen != 0) {
            return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        hash->Sm3State.Update(pbData, cbDataLen);
        return TRUE;
    }
    return CryptHashData(hash->Handle, pbData, cbDataLen, dwFlags);
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags)
{
    return Fail(NTE_BAD_KEY);
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags)
{
    Hash* hash = FindHash(FindProvider(hProv), hHash);
    if (hash == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (hash->Own) {
        switch (dwParam) {
        case HP_ALGID:
            return CopyOutDword(hash->Alg, pbData, pdwDataLen);
        case HP_HASHSIZE:
            return CopyOutDword(SM3_DIGEST_SIZE, pbData, pdwDataLen);
        case HP_HASHVAL: {
            if (pbData == NULL) {
                return CopyOut(NULL, SM3_DIGEST_SIZE, NULL, pdwDataLen);
            }
            std::vector<BYTE> value;
            HashValue(hash, value);
            return CopyOut(value.data(), static_cast<DWORD>(value.size()), pbData, pdwDataLen);
        }
        default:
            return Fail(NTE_BAD_TYPE);
        }
    }
    return CryptGetHashParam(hash->Handle, dwParam, pbData, pdwDataLen, dwFlags);
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags)
{
    Hash* hash = FindHash(FindProvider(hProv), hHash);
    if (hash == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (dwParam != HP_HASHVAL) {
        return Fail(NTE_BAD_TYPE);
    }
    if (hash->Own) {
        if (pbData == NULL) {
            return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        }
        hash->Value.assign(pbData, pbData + SM3_DIGEST_SIZE);
        hash->Finished = true;
        return TRUE;
    }
    return CryptSetHashParam(hash->Handle, dwParam, pbData, dwFlags);
}

BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pdwSigLen)
{
    Provider* provider = FindProvider(hProv);
    Hash* hash = FindHash(provider, hHash);
    if (provider == nullptr || hash == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (pdwSigLen == NULL) {
        return Fail(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    if (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE) {
        return Fail(NTE_BAD_ALGID);
    }
    if (dwFlags & ~CRYPT_NOHASHOID) {
        return Fail(NTE_BAD_FLAGS);
    }
    DWORD error = CheckContainer(provider);
    PrivateKey privateKey;
    if (error == ERROR_SUCCESS) {
        error = privateKey.Load(provider->Container, dwKeySpec);
    }
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    if (IsSm2KeyBlob(privateKey.Blob())) {
        // The hash value is the digest e; the signature r || s, big-endian.
        if (pbSignature == NULL) {
            *pdwSigLen = SM2_SIGNATURE_SIZE;
            return TRUE;
        }
        if (*pdwSigLen < SM2_SIGNATURE_SIZE) {
            *pdwSigLen = SM2_SIGNATURE_SIZE;
            return Fail(static_cast<DWORD>(ERROR_MORE_DATA));
        }
        std::vector<BYTE> digest;
        error = HashValue(hash, digest);
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        const bool signed_ = digest.size() <= 32 &&
                             sm2::Sign(privateKey.Blob().data() + sizeof(BLOBHEADER), digest.data(), digest.size(),
                                       SystemRandom, pbSignature);
        privateKey.Clear();
        if (!signed_) {
            return Fail(digest.size() > 32 ? NTE_BAD_HASH : NTE_FAIL);
        }
        *pdwSigLen = SM2_SIGNATURE_SIZE;
        return TRUE;
    }
    if (hash->Own) {
        return Fail(NTE_BAD_ALGID);  // RSA signs only the system provider's hashes
    }
    if (pbSignature == NULL) {
        *pdwSigLen = privateKey.Bits() / 8;
        return TRUE;
    }
    HCRYPTKEY hKey = 0;
    error = ImportIntoWorker(hash->Inner, privateKey.Blob(), &hKey);
    privateKey.Clear();
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const BOOL ok = CryptSignHashW(hash->Handle, dwKeySpec, NULL, dwFlags, pbSignature, pdwSigLen);
    error = GetLastError();
    CryptDestroyKey(hKey);
    return ok ? TRUE : Fail(error);
}

BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen,
                              HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags)
{
    Provider* provider = FindProvider(hProv);
    Hash* hash = FindHash(provider, hHash);
    Key* key = FindKey(provider, hPubKey);
    if (provider == nullptr || hash == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_HASH));
    }
    if (key == nullptr) {
        return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    if (dwFlags & ~CRYPT_NOHASHOID) {
        return Fail(NTE_BAD_FLAGS);
    }
    if (key->Alg == CALG_SM2_SIGN) {
        std::vector<BYTE> digest;
        const DWORD error = HashValue(hash, digest);
        if (error != ERROR_SUCCESS) {
            return Fail(error);
        }
        if (pbSignature == NULL || cbSigLen != SM2_SIGNATURE_SIZE || digest.size() > 32 ||
            !sm2::Verify(key->PublicBlob.data() + sizeof(BLOBHEADER), digest.data(), digest.size(), pbSignature)) {
            return Fail(NTE_BAD_SIGNATURE);
        }
        return TRUE;
    }
    if (hash->Own) {
        return Fail(NTE_BAD_ALGID);
    }
    HCRYPTKEY hKey = 0;
    DWORD error = ImportIntoWorker(hash->Inner, key->PublicBlob, &hKey);
    if (error != ERROR_SUCCESS) {
        return Fail(error);
    }
    const BOOL ok = CryptVerifySignatureW(hash->Handle, pbSignature, cbSigLen, hKey, NULL, dwFlags);
    error = GetLastError();
    CryptDestroyKey(hKey);
    return ok ? TRUE : Fail(error);
}
