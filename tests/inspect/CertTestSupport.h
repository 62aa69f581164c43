// Fixture certificates (made by cert/make_fixtures.py) and the stores they
// are put into and taken out of again.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inspect/Registry.h"
#include "platform/Owners.h"
#include "support/WindowsBits.h"

namespace certtest {

// The encoding pair passed to every store open and search in these helpers. Certificate contexts
// themselves are created with X509_ASN_ENCODING alone.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reads the whole fixture file as raw bytes from the directory that CERT_FIXTURE_DIR names. A
// missing file records a non-fatal failure and yields an empty string, so the caller continues and
// fails on its own checks.
inline std::string ReadFixture(const wchar_t* name)
{
    std::ifstream in((std::wstring(CERT_FIXTURE_DIR) + L"/" + name).c_str(), std::ios::binary);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(in.good()) << "missing fixture";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Decodes the PEM text in two passes. The first call, with a null buffer, only reports the DER
// size; the second fills a buffer of that size. Text without a base64 block and header gives an
// empty context and a recorded failure.
inline UniqueCertContext LoadCertificate(const wchar_t* name)
{
    const std::string pem = ReadFixture(name);
    DWORD cbDer = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, NULL, &cbDer,
                              NULL, NULL)) {
        ADD_FAILURE() << "not a PEM certificate";
        return UniqueCertContext();
    }
    std::vector<BYTE> der(cbDer);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &cbDer,
                         NULL, NULL);
    UniqueCertContext certificate(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), cbDer));
    EXPECT_TRUE(certificate.valid());
    return certificate;
}

// The SHA-1 hash as upper-case hex, two digits per byte; for example, bytes 0x0A 0xFF become
// "0AFF". The registry helpers below use this string as the subkey name under each Certificates
// key.
inline std::wstring Thumbprint(PCCERT_CONTEXT pCertificate)
{
    BYTE hash[20] = {};
    DWORD cbHash = sizeof(hash);
    EXPECT_TRUE(CertGetCertificateContextProperty(pCertificate, CERT_SHA1_HASH_PROP_ID, hash, &cbHash));
    std::wstring text;
    wchar_t digits[3];
    for (DWORD i = 0; i < cbHash; ++i) {
        // digits holds two hex characters plus the terminator, and the count of 3 keeps swprintf
        // inside it.
        swprintf(digits, 3, L"%02X", hash[i]);
        text += digits;
    }
    return text;
}

// The view flag for the machine store's key: the 32-bit view when the environment reports 64-bit
// Windows, and no flag otherwise.
inline REGSAM ThirtyTwoBitView()
{
    return WindowsIs64BitByEnvironment() ? KEY_WOW64_32KEY : 0;
}

// The registry keys behind the stores the checks use.
constexpr wchar_t kMachineRootKey[] = L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates";
constexpr wchar_t kUserCaKey[] = L"Software\\Microsoft\\SystemCertificates\\CA\\Certificates";
constexpr wchar_t kUserMyKey[] = L"Software\\Microsoft\\SystemCertificates\\My\\Certificates";

// Only checks that the certificate's subkey opens for reading; the blob stored in it is not
// examined.
inline bool RegistryEntryExists(HKEY hRoot, const wchar_t* lpwPath, const std::wstring& thumbprint, REGSAM view)
{
    UniqueHKey key;
    return RegOpenKeyExW(hRoot, (std::wstring(lpwPath) + L"\\" + thumbprint).c_str(), 0, KEY_READ | view,
                         key.put()) == ERROR_SUCCESS;
}

// Deletes only the thumbprint subkey in the given view. A missing key or a failed delete is
// ignored, so teardown also runs on a store that is already clean.
inline void RemoveRegistryEntry(HKEY hRoot, const wchar_t* lpwPath, const std::wstring& thumbprint, REGSAM view)
{
    UniqueHKey key;
    if (RegOpenKeyExW(hRoot, lpwPath, 0, KEY_ALL_ACCESS | view, key.put()) == ERROR_SUCCESS) {
        RegDeleteKeyExW(key.get(), thumbprint.c_str(), view, 0);
    }
}

// Whether a freshly opened current-user system store holds the certificate.
inline bool StoreHolds(const wchar_t* lpwStore, PCCERT_CONTEXT pCertificate)
{
    // Opened read-only and anew on each call, so the result reflects the stores as they are at
    // that moment.
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, lpwStore));
    if (!store) {
        return false;
    }
    // CERT_FIND_EXISTING looks for this very certificate, not merely one with the same subject.
    UniqueCertContext found(
        CertFindCertificateInStore(store.get(), kEncoding, 0, CERT_FIND_EXISTING, pCertificate, NULL));
    return found.valid();
}

// Adds a certificate to the current user's "MY" store (through the registry
// store, which is where it is deleted again).
inline void AddToMy(PCCERT_CONTEXT pCertificate)
{
    // Writing through the registry provider places the entry under kUserMyKey, which is where
    // RemoveFromMy deletes it by thumbprint.
    UniqueCertStore store(CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, kEncoding, 0,
                                        CERT_SYSTEM_STORE_CURRENT_USER, L"MY"));
    ASSERT_TRUE(store.valid());
    // Replacing an existing copy lets SetUp run again after an earlier run that ended before
    // teardown.
    ASSERT_TRUE(CertAddCertificateContextToStore(store.get(), pCertificate, CERT_STORE_ADD_REPLACE_EXISTING, NULL));
}

inline void RemoveFromMy(PCCERT_CONTEXT pCertificate)
{
    // Removes the registry key directly, mirroring how AddToMy wrote it.
    RemoveRegistryEntry(HKEY_CURRENT_USER, kUserMyKey, Thumbprint(pCertificate), 0);
}

}  // namespace certtest
