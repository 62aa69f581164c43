// VardenKeyCertReg: what a key vendor's certificate-registration tool does at
// log-on, for the soft key. Every certificate on the inserted keys, as the
// key's provider hands it out (KP_CERTIFICATE of each container's key pairs),
// goes into the current user's "MY" store with the key-provider information
// that leads CryptAcquireCertificatePrivateKey back to the key. Running it
// again changes nothing. It takes no arguments.
//
// Exit status: 0 done (also when no key is inserted), 1 a certificate could
// not be registered or the provider cannot be used (a line on stderr names
// the step, the container and the error), 2 an argument was given.

#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kProviderName[] = L"Varden Soft Key CSP";
constexpr DWORD kProviderType = PROV_RSA_FULL;
constexpr DWORD kKeySpecs[] = {AT_SIGNATURE, AT_KEYEXCHANGE};

void PrintError(const std::wstring& text)
{
    HANDLE hErr = GetStdHandle(STD_ERROR_HANDLE);
    if (hErr == NULL || hErr == INVALID_HANDLE_VALUE)
        return;
    const std::wstring line = L"VardenKeyCertReg: " + text + L"\n";
    const int cb = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), NULL, 0, NULL, NULL);
    std::string utf8(cb > 0 ? cb : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), cb, NULL, NULL);
    DWORD written = 0;
    WriteFile(hErr, utf8.data(), static_cast<DWORD>(utf8.size()), &written, NULL);
}

std::wstring Failure(const std::wstring& step, DWORD code)
{
    wchar_t text[16] = {};
    _snwprintf(text, 15, L"0x%08lX", code);
    return step + L" failed (" + text + L")";
}

std::wstring Widen(const std::string& text)
{
    std::wstring wide;
    for (char c : text)
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return wide;
}

class Provider {
public:
    ~Provider()
    {
        if (m_hProv != 0)
            CryptReleaseContext(m_hProv, 0);
    }
    bool Acquire(const wchar_t* container, DWORD flags)
    {
        return CryptAcquireContextW(&m_hProv, container, kProviderName, kProviderType, flags | CRYPT_SILENT) != FALSE;
    }
    HCRYPTPROV get() const { return m_hProv; }

private:
    HCRYPTPROV m_hProv = 0;
};

// The container names of the inserted keys, as the provider lists them.
bool ListContainers(std::vector<std::string>* names, std::wstring* error)
{
    Provider provider;
    if (!provider.Acquire(NULL, CRYPT_VERIFYCONTEXT)) {
        *error = Failure(std::wstring(L"CryptAcquireContext(\"") + kProviderName + L"\")", GetLastError());
        return false;
    }
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
        DWORD cb = 0;
        if (!CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, NULL, &cb, flags)) {
            const DWORD code = GetLastError();
            if (code == ERROR_NO_MORE_ITEMS)
                return true;
            *error = Failure(L"CryptGetProvParam(PP_ENUMCONTAINERS)", code);
            return false;
        }
        std::string name(cb, '\0');
        if (!CryptGetProvParam(provider.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()), &cb, flags)) {
            *error = Failure(L"CryptGetProvParam(PP_ENUMCONTAINERS)", GetLastError());
            return false;
        }
        name.resize(strnlen(name.c_str(), name.size()));
        names->push_back(name);
    }
}

// The certificate of one key pair, or an empty buffer when the pair or its
// certificate does not exist.
bool ReadCertificate(HCRYPTPROV hProv, DWORD keySpec, std::vector<BYTE>* der, std::wstring* error)
{
    HCRYPTKEY hKey = 0;
    if (!CryptGetUserKey(hProv, keySpec, &hKey)) {
        const DWORD code = GetLastError();
        if (code == static_cast<DWORD>(NTE_NO_KEY))
            return true;
        *error = Failure(L"CryptGetUserKey", code);
        return false;
    }
    DWORD cb = 0;
    bool ok = true;
    if (!CryptGetKeyParam(hKey, KP_CERTIFICATE, NULL, &cb, 0)) {
        const DWORD code = GetLastError();
        if (code != static_cast<DWORD>(SCARD_E_NO_SUCH_CERTIFICATE)) {
            *error = Failure(L"CryptGetKeyParam(KP_CERTIFICATE)", code);
            ok = false;
        }
    } else {
        der->resize(cb);
        if (!CryptGetKeyParam(hKey, KP_CERTIFICATE, der->data(), &cb, 0)) {
            *error = Failure(L"CryptGetKeyParam(KP_CERTIFICATE)", GetLastError());
            der->clear();
            ok = false;
        } else {
            der->resize(cb);
        }
    }
    CryptDestroyKey(hKey);
    return ok;
}

// Adds the certificate (or keeps the one already there) and sets its
// key-provider information.
bool Register(HCERTSTORE hStore, const std::vector<BYTE>& der, const std::wstring& container, DWORD keySpec,
              std::wstring* error)
{
    PCCERT_CONTEXT pAdded = NULL;
    if (!CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_USE_EXISTING, &pAdded)) {
        *error = Failure(L"CertAddEncodedCertificateToStore(MY)", GetLastError());
        return false;
    }
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<LPWSTR>(container.c_str());
    info.pwszProvName = const_cast<LPWSTR>(kProviderName);
    info.dwProvType = kProviderType;
    info.dwKeySpec = keySpec;
    bool ok = true;
    if (!CertSetCertificateContextProperty(pAdded, CERT_KEY_PROV_INFO_PROP_ID, 0, &info)) {
        *error = Failure(L"CertSetCertificateContextProperty(key provider)", GetLastError());
        ok = false;
    }
    CertFreeCertificateContext(pAdded);
    return ok;
}

// Registers the certificates of one container; false after a failure, with
// the message printed.
bool RegisterContainer(HCERTSTORE hStore, const std::string& name)
{
    const std::wstring container = Widen(name);
    Provider provider;
    if (!provider.Acquire(container.c_str(), 0)) {
        PrintError(L"container " + container + L": " + Failure(L"CryptAcquireContext", GetLastError()));
        return false;
    }
    bool ok = true;
    for (DWORD keySpec : kKeySpecs) {
        std::vector<BYTE> der;
        std::wstring error;
        if (!ReadCertificate(provider.get(), keySpec, &der, &error) ||
            (!der.empty() && !Register(hStore, der, container, keySpec, &error))) {
            PrintError(L"container " + container + L": " + error);
            ok = false;
        }
    }
    return ok;
}

int Run()
{
    std::vector<std::string> containers;
    std::wstring error;
    if (!ListContainers(&containers, &error)) {
        PrintError(error);
        return 1;
    }
    if (containers.empty())
        return 0;
    HCERTSTORE hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"MY");
    if (hStore == NULL) {
        PrintError(Failure(L"CertOpenStore(MY)", GetLastError()));
        return 1;
    }
    bool ok = true;
    for (const std::string& name : containers)
        ok = RegisterContainer(hStore, name) && ok;
    if (!CertCloseStore(hStore, 0)) {
        PrintError(Failure(L"CertCloseStore(MY)", GetLastError()));
        ok = false;
    }
    return ok ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc > 1) {
        PrintError(std::wstring(L"takes no arguments, not '") + argv[1] + L"'");
        return 2;
    }
    return Run();
}
