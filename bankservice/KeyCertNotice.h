// The notice about certificates of newly inserted USB keys that will soon
// expire: the notification thread composes it when the set of inserted keys
// changes, and the announcement window shows it.
#pragma once

#include <windows.h>

#include <string>

#include "bankservice/USBKeyInterface.h"

// For every key of newKeys that is not in knownKeys (the same type and
// serial), one line per certificate in time state 1 (expires within the
// warning span): string 8074 in the display language with the certificate's
// label and its whole days left, counted from pReferenceTime (UTC file time)
// with any started day counting whole. Lines are joined by "\r\n".
// Returns 0 with the text, S_FALSE with an empty text when no certificate
// qualifies, 0x80070057 for a null reference time.
HRESULT GetArrivalNewKeyWillExpireCert(const USBKeyCSPInfoList& knownKeys, const USBKeyCSPInfoList& newKeys,
                                       const FILETIME* pReferenceTime, std::wstring& text);

// The whole days from pReferenceTime to stNotAfter (both UTC), any started
// day counting whole; 0 when stNotAfter is not later.
DWORD DaysUntil(const SYSTEMTIME& stNotAfter, const FILETIME* pReferenceTime);

// Fills string 8074's "%ws" with the label and "%d" with the days. The
// table's text is used as a pattern, never as a printf format.
std::wstring FormatCertExpiryNotice(LPCWSTR lpwPattern, const std::wstring& label, DWORD dwDays);
