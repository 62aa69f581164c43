// The bank side of provisioning: a PKCS#10 request goes to the bank's issuing
// endpoint over HTTP(S), the DER certificate comes back.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace softkey {

// POSTs `request` (DER) to `url` and returns the certificate (DER) of a 200
// answer. Any other answer fails with the status and the bank's text.
HRESULT RequestCertificate(const std::wstring& url, const std::vector<BYTE>& request,
                           std::vector<BYTE>* certificate, std::wstring* error);

}  // namespace softkey
