// Taking a test's certificate out of the current user's "MY" store again.
// The store keeps its certificates as registry keys named by their SHA-1
// thumbprints; a delete through a store handle is not always written back
// under Wine, so the key itself is removed.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <cwchar>
#include <string>
#include <vector>

inline void RemoveFromUserMyStore(const BYTE* pbCertificate, DWORD cbCertificate)
{
    BYTE hash[20] = {};
    DWORD cbHash = sizeof(hash);
    if (pbCertificate == NULL || !CryptHashCertificate(0, CALG_SHA1, 0, pbCertificate, cbCertificate, hash, &cbHash)) {
        return;
    }
    std::wstring key = L"Software\\Microsoft\\SystemCertificates\\My\\Certificates\\";
    for (DWORD i = 0; i < cbHash; ++i) {
        wchar_t digits[3] = {};
        swprintf(digits, 3, L"%02X", hash[i]);
        key += digits;
    }
    RegDeleteKeyW(HKEY_CURRENT_USER, key.c_str());
}

// Removes the certificate from "MY" when the scope ends, however the test ends.
class UserMyStoreEntry {
public:
    explicit UserMyStoreEntry(std::vector<BYTE> der) : m_der(std::move(der)) {}
    ~UserMyStoreEntry() { RemoveFromUserMyStore(m_der.data(), static_cast<DWORD>(m_der.size())); }
    UserMyStoreEntry(const UserMyStoreEntry&) = delete;
    UserMyStoreEntry& operator=(const UserMyStoreEntry&) = delete;

private:
    std::vector<BYTE> m_der;
};
