// Test helper for the certificate request and import, as the certificate
// flows call them:
//   varden-certreqtool request CSP SUBJECT BITS OUTFILE
//       GeneratePKCS10Req; writes the Base64 request text to OUTFILE and
//       prints the new container's name
//   varden-certreqtool import ALG CONTAINER CSP CERTFILE
//       ImportSignCert with the Base64 text of CERTFILE
//   varden-certreqtool sm2sign CSP CONTAINER INFILE SIGFILE POINTFILE
//       SM2 with SM3 (Z of the default ID) over INFILE through the provider:
//       the signature r || s and the public point 0x04 || X || Y, raw
//   varden-certreqtool sm2verify CSP POINTFILE INFILE SIGFILE
//       the same check through the provider with an imported public key;
//       exit 0 when the signature holds, 1 when not
// Failures print "error 0x%08X: step" and exit 1.
#include "bankservice/CertRequest.h"
#include "platform/WinDecl.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Prints the HRESULT as eight hex digits, then the step name, to stderr and returns 1, so every
// subcommand's failure exits 1. The cast to unsigned long matches the %lX format on every data
// model.
int Fail(const char* step, HRESULT code)
{
    fprintf(stderr, "error 0x%08lX: %s\n", static_cast<unsigned long>(code), step);
    return 1;
}

// BITS is read by wcstoul in base 10, and text that is not a number becomes 0, which is passed on
// unchanged. The container name goes to stdout only after the request file has been flushed, so a
// caller that gets a name also has the file.
int Request(const wchar_t* csp, const wchar_t* subject, const wchar_t* bits, const wchar_t* output)
{
    std::string request;
    std::wstring container;
    const HRESULT hr = GeneratePKCS10Req(csp, subject, wcstoul(bits, NULL, 10), &request, &container);
    if (FAILED(hr)) {
        return Fail("GeneratePKCS10Req", hr);
    }
    std::ofstream out(output, std::ios::binary);
    out << request;
    // flush returns the stream, and its bool is false when OUTFILE could not be opened or written.
    if (!out.flush()) {
        return Fail("write", E_FAIL);
    }
    printf("%ls\n", container.c_str());
    return 0;
}

// The whole CERTFILE is read as bytes, with no conversion, and handed over as the Base64 text. Any
// open failure is reported as file-not-found, whatever its cause.
int Import(const wchar_t* alg, const wchar_t* container, const wchar_t* csp, const wchar_t* input)
{
    std::ifstream in(input, std::ios::binary);
    if (!in) {
        return Fail("read", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // The extra parentheses around the first iterator keep this a variable definition rather than
    // a function declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const HRESULT hr = ImportSignCert(alg, container, csp, text, IMPORT_SIGN_CERT);
    return FAILED(hr) ? Fail("ImportSignCert", hr) : 0;
}

// Returns false only when the file cannot be opened; an empty file gives an empty string and true.
bool ReadAll(const wchar_t* path, std::string& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// True only when the open and the write both succeeded, as the flushed stream's state shows.
bool WriteAll(const wchar_t* path, const void* pv, size_t cb)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char*>(pv), static_cast<std::streamsize>(cb));
    return static_cast<bool>(out.flush());
}

int Sm2Sign(const wchar_t* csp, const wchar_t* container, const wchar_t* input, const wchar_t* sigFile,
            const wchar_t* pointFile)
{
    std::string data;
    if (!ReadAll(input, data)) {
        return Fail("read", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    // Handles start at 0 so the cleanup below releases only what was actually acquired. cbBlob and
    // cbSig are in/out sizes, holding the buffer capacity before each call and the written length
    // after it.
    HCRYPTPROV hProv = 0;
    HCRYPTKEY hKey = 0;
    HCRYPTHASH hHash = 0;
    BYTE blob[128] = {};
    DWORD cbBlob = sizeof(blob);
    BYTE sig[SM2_SIGNATURE_SIZE] = {};
    DWORD cbSig = sizeof(sig);
    const char* step = NULL;
    // The else-if chain stops at the first call that fails and keeps that call's name in step; the
    // handles of later steps stay 0.
    if (!CryptAcquireContextW(&hProv, container, csp, PROV_RSA_FULL, CRYPT_SILENT)) {
        step = "CryptAcquireContext";
    } else if (!CryptGetUserKey(hProv, AT_SIGNATURE, &hKey)) {
        step = "CryptGetUserKey";
    } else if (!CryptExportKey(hKey, 0, PUBLICKEYBLOB, 0, blob, &cbBlob)) {
        step = "CryptExportKey";
    } else if (!CryptCreateHash(hProv, CALG_SM3, hKey, 0, &hHash)) {
        step = "CryptCreateHash";
    } else if (!CryptHashData(hHash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0)) {
        step = "CryptHashData";
    } else if (!CryptSignHashW(hHash, AT_SIGNATURE, NULL, 0, sig, &cbSig)) {
        step = "CryptSignHash";
    }
    // The error is captured before the destroy and release calls, which could overwrite it. When
    // every step succeeded it goes unused.
    const DWORD error = GetLastError();
    // Released in the reverse order of acquisition: hash, then key, then context.
    if (hHash) {
        CryptDestroyHash(hHash);
    }
    if (hKey) {
        CryptDestroyKey(hKey);
    }
    if (hProv) {
        CryptReleaseContext(hProv, 0);
    }
    if (step != NULL) {
        return Fail(step, HRESULT_FROM_WIN32(error));
    }
    // The exported blob must be exactly a BLOBHEADER followed by the raw point. Any other length
    // means the point cannot be cut out at a fixed offset, and this is reported as a write
    // failure.
    if (cbBlob != sizeof(BLOBHEADER) + SM2_PUBLIC_POINT_SIZE || !WriteAll(sigFile, sig, cbSig) ||
        !WriteAll(pointFile, blob + sizeof(BLOBHEADER), SM2_PUBLIC_POINT_SIZE)) {
        return Fail("write", E_FAIL);
    }
    return 0;
}

// Rebuilds the public key blob that Sm2Sign checks on export: a BLOBHEADER of type PUBLICKEYBLOB,
// version 2, reserved 0 and CALG_SM2_SIGN, then the point file's bytes appended unchanged.
int Sm2Verify(const wchar_t* csp, const wchar_t* pointFile, const wchar_t* input, const wchar_t* sigFile)
{
    std::string point, data, sig;
    if (!ReadAll(pointFile, point) || !ReadAll(input, data) || !ReadAll(sigFile, sig)) {
        return Fail("read", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    }
    std::string blob(sizeof(BLOBHEADER), '\0');
    BLOBHEADER header = {PUBLICKEYBLOB, 2, 0, CALG_SM2_SIGN};
    memcpy(&blob[0], &header, sizeof(header));
    blob += point;
    HCRYPTPROV hProv = 0;
    HCRYPTKEY hKey = 0;
    HCRYPTHASH hHash = 0;
    const char* step = NULL;
    // CRYPT_VERIFYCONTEXT opens no container, so the imported key lives only in this context.
    if (!CryptAcquireContextW(&hProv, NULL, csp, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
        step = "CryptAcquireContext";
    } else if (!CryptImportKey(hProv, reinterpret_cast<const BYTE*>(blob.data()), static_cast<DWORD>(blob.size()), 0,
                               0, &hKey)) {
        step = "CryptImportKey";
    } else if (!CryptCreateHash(hProv, CALG_SM3, hKey, 0, &hHash)) {
        step = "CryptCreateHash";
    } else if (!CryptHashData(hHash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0)) {
        step = "CryptHashData";
    } else if (!CryptVerifySignatureW(hHash, reinterpret_cast<const BYTE*>(sig.data()), static_cast<DWORD>(sig.size()),
                                      hKey, NULL, 0)) {
        step = "CryptVerifySignature";
    }
    const DWORD error = GetLastError();
    if (hHash) {
        CryptDestroyHash(hHash);
    }
    if (hKey) {
        CryptDestroyKey(hKey);
    }
    if (hProv) {
        CryptReleaseContext(hProv, 0);
    }
    return step != NULL ? Fail(step, HRESULT_FROM_WIN32(error)) : 0;
}

}  // namespace

// argc counts the program name, so 6 means a subcommand word plus four arguments. A wrong count or
// an unknown word prints the usage and returns 2, which is kept apart from a failure's 1.
int wmain(int argc, wchar_t** argv)
{
    if (argc == 6 && wcscmp(argv[1], L"request") == 0) {
        return Request(argv[2], argv[3], argv[4], argv[5]);
    }
    if (argc == 6 && wcscmp(argv[1], L"import") == 0) {
        return Import(argv[2], argv[3], argv[4], argv[5]);
    }
    if (argc == 7 && wcscmp(argv[1], L"sm2sign") == 0) {
        return Sm2Sign(argv[2], argv[3], argv[4], argv[5], argv[6]);
    }
    if (argc == 6 && wcscmp(argv[1], L"sm2verify") == 0) {
        return Sm2Verify(argv[2], argv[3], argv[4], argv[5]);
    }
    fprintf(stderr, "usage: varden-certreqtool request CSP SUBJECT BITS OUTFILE | import ALG CONTAINER CSP CERTFILE | "
                    "sm2sign CSP CONTAINER INFILE SIGFILE POINTFILE | sm2verify CSP POINTFILE INFILE SIGFILE\n");
    return 2;
}
