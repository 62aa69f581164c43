// Test helper for certificates with private keys, as a program would use them:
//   varden-keytool sign THUMBPRINT INFILE OUTFILE
//       signs INFILE (SHA-256, PKCS#1 v1.5) with the private key of the
//       current user's "MY" certificate THUMBPRINT, reached through
//       CryptAcquireCertificatePrivateKey, and writes the signature in the
//       usual big-endian order (as OpenSSL reads it)
//   varden-keytool import-pfx FILE PASSWORD
//       imports a PFX into the current user's "MY" store with its key in the
//       system's software provider and prints the thumbprints
// Failures print "error 0x%08X: step" and exit 1.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Takes a Win32 error code, not an HRESULT, and prints it as eight hex digits before the step
// name.
int Fail(const char* step, DWORD code)
{
    fprintf(stderr, "error 0x%08lX: %s\n", code, step);
    return 1;
}

// Returns false only when the file cannot be opened; an empty file gives an empty vector.
bool ReadAll(const wchar_t* path, std::vector<BYTE>& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Needs exactly 40 characters. Each pair is read with %2x into one byte, so "0A1B…" gives hash[0]
// = 0x0A and hash[1] = 0x1B.
bool ParseThumbprint(const wchar_t* text, BYTE hash[20])
{
    if (wcslen(text) != 40) {
        return false;
    }
    for (int i = 0; i < 20; ++i) {
        unsigned value = 0;
        if (swscanf(text + 2 * i, L"%2x", &value) != 1) {
            return false;
        }
        hash[i] = static_cast<BYTE>(value);
    }
    return true;
}

int Sign(const wchar_t* thumbprint, const wchar_t* input, const wchar_t* output)
{
    BYTE hash[20] = {};
    if (!ParseThumbprint(thumbprint, hash)) {
        return Fail("thumbprint", ERROR_INVALID_PARAMETER);
    }
    std::vector<BYTE> data;
    if (!ReadAll(input, data)) {
        return Fail("read input", ERROR_FILE_NOT_FOUND);
    }
    // The current user's MY store is opened read-only, since signing only looks certificates up.
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY");
    if (hStore == NULL) {
        return Fail("CertOpenStore", GetLastError());
    }
    // The blob points into hash, so the lookup matches the certificate whose SHA-1 thumbprint
    // equals the parsed bytes.
    CRYPT_HASH_BLOB blob = {20, hash};
    PCCERT_CONTEXT pCert = CertFindCertificateInStore(hStore, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, NULL);
    if (pCert == NULL) {
        // The error is read before CertCloseStore can change it, and the store is closed before
        // returning so it does not leak.
        const DWORD code = GetLastError();
        CertCloseStore(hStore, 0);
        return Fail("CertFindCertificateInStore", code);
    }
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE hProv = 0;
    DWORD keySpec = 0;
    // callerFree says whether this code owns hProv and must release it.
    BOOL callerFree = FALSE;
    int rc = 0;
    // The silent flag forbids any UI, so a key that would need a prompt fails here instead of
    // waiting.
    if (!CryptAcquireCertificatePrivateKey(pCert, CRYPT_ACQUIRE_SILENT_FLAG, NULL, &hProv, &keySpec, &callerFree)) {
        rc = Fail("CryptAcquireCertificatePrivateKey", GetLastError());
    } else {
        HCRYPTHASH hHash = 0;
        DWORD cb = 0;
        std::vector<BYTE> signature;
        if (!CryptCreateHash(hProv, CALG_SHA_256, 0, 0, &hHash)) {
            rc = Fail("CryptCreateHash", GetLastError());
        } else if (!CryptHashData(hHash, data.data(), static_cast<DWORD>(data.size()), 0)) {
            rc = Fail("CryptHashData", GetLastError());
        } else if (!CryptSignHashW(hHash, keySpec, NULL, 0, NULL, &cb)) {
            rc = Fail("CryptSignHash", GetLastError());
        } else {
            signature.resize(cb);
            if (!CryptSignHashW(hHash, keySpec, NULL, 0, signature.data(), &cb)) {
                rc = Fail("CryptSignHash", GetLastError());
            }
            signature.resize(cb);
        }
        if (hHash) {
            CryptDestroyHash(hHash);
        }
        // The context is released only when CryptAcquireCertificatePrivateKey handed its ownership
        // over.
        if (callerFree) {
            CryptReleaseContext(hProv, 0);
        }
        // OUTFILE is created only when every step succeeded, so a failed run leaves no partial
        // signature file.
        if (rc == 0) {
            std::reverse(signature.begin(), signature.end());  // CryptoAPI writes it little-endian
            std::ofstream out(output, std::ios::binary);
            out.write(reinterpret_cast<const char*>(signature.data()), static_cast<std::streamsize>(signature.size()));
            if (!out) {
                rc = Fail("write output", ERROR_WRITE_FAULT);
            }
        }
    }
    // Reached on every path after the certificate was found, so the context and the store are
    // freed exactly once.
    CertFreeCertificateContext(pCert);
    CertCloseStore(hStore, 0);
    return rc;
}

int ImportPfx(const wchar_t* file, const wchar_t* password)
{
    std::vector<BYTE> bytes;
    if (!ReadAll(file, bytes)) {
        return Fail("read PFX", ERROR_FILE_NOT_FOUND);
    }
    CRYPT_DATA_BLOB pfx = {static_cast<DWORD>(bytes.size()), bytes.data()};
    // CRYPT_USER_KEYSET places the PFX's private keys in the current user's key sets. hPfx is an
    // in-memory store holding the imported certificates.
    HCERTSTORE hPfx = PFXImportCertStore(&pfx, password, CRYPT_USER_KEYSET);
    if (hPfx == NULL) {
        return Fail("PFXImportCertStore", GetLastError());
    }
    HCERTSTORE hMy = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (hMy == NULL) {
        const DWORD code = GetLastError();
        CertCloseStore(hPfx, 0);
        return Fail("CertOpenStore", code);
    }
    int rc = 0;
    PCCERT_CONTEXT pCert = NULL;
    // CertEnumCertificatesInStore frees the context passed in as the previous one, so the loop
    // frees nothing itself and ends when NULL comes back.
    while ((pCert = CertEnumCertificatesInStore(hPfx, pCert)) != NULL) {
        DWORD cb = 0;
        // This is only a size query: a certificate without key provider information fails it and
        // is skipped.
        if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, NULL, &cb)) {
            continue;  // the chain's other certificates
        }
        // Replacing an existing entry lets the same PFX be imported again. A failed add sets the
        // exit code to 1 but the loop goes on with the remaining certificates.
        if (!CertAddCertificateContextToStore(hMy, pCert, CERT_STORE_ADD_REPLACE_EXISTING, NULL)) {
            rc = Fail("CertAddCertificateContextToStore", GetLastError());
            continue;
        }
        BYTE hash[20] = {};
        // cb still holds the size from the key-info query, so it is reset to the buffer's 20 bytes
        // before the hash is read. The thumbprint is then printed as 40 uppercase hex digits.
        cb = sizeof(hash);
        CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, hash, &cb);
        for (DWORD i = 0; i < cb; ++i) {
            printf("%02X", hash[i]);
        }
        printf("\n");
    }
    CertCloseStore(hMy, 0);
    CertCloseStore(hPfx, 0);
    return rc;
}

}  // namespace

// A wrong argument count or an unknown subcommand prints the usage and returns 2, apart from a
// failure's 1.
int wmain(int argc, wchar_t** argv)
{
    if (argc == 5 && wcscmp(argv[1], L"sign") == 0) {
        return Sign(argv[2], argv[3], argv[4]);
    }
    if (argc == 4 && wcscmp(argv[1], L"import-pfx") == 0) {
        return ImportPfx(argv[2], argv[3]);
    }
    fprintf(stderr, "usage: varden-keytool sign THUMBPRINT INFILE OUTFILE | import-pfx FILE PASSWORD\n");
    return 2;
}
