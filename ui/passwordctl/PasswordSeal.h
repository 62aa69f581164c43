// Sealing the typed trade password for the bank's password service: the
// UTF-8 text "PASSTIME|PASSWORD" encrypted with RSA PKCS#1 v1.5 under the
// service certificate's key, the ciphertext big-endian (as the bank's side
// reads it), in standard Base64 without line breaks.
#pragma once

#include "platform/Owners.h"

#include <windows.h>
#include <wincrypt.h>

#include <string>

// The longest time stamp the control takes, in characters.
constexpr size_t PASSWORD_PASSTIME_MAX_CHARS = 32;

// True when the text can stand before the '|': 1 to 32 ASCII digits (the
// service's time in milliseconds). Anything else could shift the bank's split.
bool IsValidPassTime(const std::wstring& passTime);

// Reads the first certificate of a PEM text ("-----BEGIN CERTIFICATE-----").
HRESULT LoadCertificateFromPem(const char* lpPem, size_t cchPem, UniqueCertContext* pCert);

// Seals "passTime|password" to pCert's RSA key. The plain text exists only in
// a buffer of this function and is wiped before it returns.
HRESULT SealPasswordValue(PCCERT_CONTEXT pCert, const std::wstring& passTime, const wchar_t* pwPassword,
                          size_t cchPassword, std::wstring* pValue);
