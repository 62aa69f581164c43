// Prepares a Wine prefix for the tests:
//   varden-testprep install-root FILE.pem   puts a root certificate into the
//                                            machine's Root store
//   varden-testprep hold-desktop            keeps the prefix's desktop open
//                                            until the prefix's server ends
// Wine opens a desktop (its explorer process) for the first program that
// uses windows and closes it a little after the last one ends; every test
// program after a pause would wait seconds for a new one. A test run keeps
// one open for all its programs with hold-desktop.
#include <windows.h>
#include <wincrypt.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

static int InstallRoot(const wchar_t* lpwPemPath)
{
    std::ifstream in(lpwPemPath, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    if (pem.empty()) {
        fwprintf(stderr, L"cannot read %ls\n", lpwPemPath);
        return 1;
    }
    DWORD cbDer = 0;
    if (!CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, NULL, &cbDer,
                              NULL, NULL)) {
        fwprintf(stderr, L"not a PEM certificate: %ls\n", lpwPemPath);
        return 1;
    }
    std::vector<BYTE> der(cbDer);
    CryptStringToBinaryA(pem.c_str(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &cbDer,
                         NULL, NULL);
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (hStore == NULL) {
        fwprintf(stderr, L"cannot open the Root store: %lu\n", GetLastError());
        return 1;
    }
    const BOOL bAdded = CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cbDer,
                                                         CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    const DWORD dwError = GetLastError();
    CertCloseStore(hStore, 0);
    if (!bAdded) {
        fwprintf(stderr, L"cannot add the root: %lu\n", dwError);
        return 1;
    }
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc == 3 && wcscmp(argv[1], L"install-root") == 0) {
        return InstallRoot(argv[2]);
    }
    if (argc == 2 && wcscmp(argv[1], L"hold-desktop") == 0) {
        if (GetDesktopWindow() == NULL) {
            fwprintf(stderr, L"no desktop\n");
            return 1;
        }
        Sleep(INFINITE);
        return 0;
    }
    fwprintf(stderr, L"usage: varden-testprep install-root FILE.pem | hold-desktop\n");
    return 2;
}
