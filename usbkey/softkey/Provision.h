// softkey.exe provision: gives an inserted soft key a key pair and a bank
// certificate, as the bank's certificate download would. The key makes the
// pair and signs a PKCS#10 request inside the provider; the bank side (the
// demo bank's issuing endpoint, OpenSSL) checks the request and issues the
// certificate; the certificate goes onto the key (KP_CERTIFICATE) and into
// the current user's "MY" store with its key-provider information.
#pragma once

#include <windows.h>

#include <string>

namespace softkey {

inline constexpr wchar_t kDefaultIssueUrl[] = L"http://localhost/__control/issue";

struct ProvisionOptions {
    std::wstring serial;
    std::wstring commonName;  // empty: "Soft Key <serial>"
    std::wstring issueUrl = kDefaultIssueUrl;
    bool sm2 = false;  // an SM2 key pair instead of RSA 2048
};

struct ProvisionResult {
    std::wstring container;  // "{GUID}"
    std::wstring subject;
    std::wstring issuer;
    std::wstring serialNumber;  // hexadecimal
    std::wstring thumbprint;    // SHA-1, hexadecimal
};

// Provisions the key; on failure nothing is left behind (the new container
// is deleted again) and `error` names the step, the serial or URL and the reason.
HRESULT ProvisionKey(const ProvisionOptions& options, ProvisionResult* result, std::wstring* error);

}  // namespace softkey
