// The certificate service's message protocol: the fixed requests, the reply
// check for the time and picture messages, and the time exchange.
#pragma once

#include <windows.h>
#include <msxml2.h>

#include <string>

// The service path below the e-banking server URL, for every message.
constexpr wchar_t SERVICE_PATH[] = L"/per/cfcacomm.do";

constexpr DWORD SERVICE_TYPE_STANDARD_TIME = 1001;
constexpr DWORD SERVICE_TYPE_IDENTIFYING_CODE = 2001;

// A reply code that the table of reply check A does not know (and any code
// but "2000" of the other replies).
constexpr HRESULT SERVICE_E_RESPONSE_CODE = static_cast<HRESULT>(0x80072F78);
// A time that is not 14 characters.
constexpr HRESULT SERVICE_E_TIME_FORMAT = static_cast<HRESULT>(0xA0002A02);
// Whatever the transport said, a failed exchange is reported as this.
constexpr HRESULT SERVICE_E_CANNOT_CONNECT = static_cast<HRESULT>(0x80072EFD);

// The UTF-8 text of a request without fields (types 1001 and 2001): the XML
// declaration followed by "<request><type>NNNN</type></request>". A type
// outside 1000-9999 gives 0x80070057.
HRESULT ComposeFixedRequestXML(DWORD dwType, std::string& request);

// Reply check A (1001 and 2001 replies): the root's `code` "2000" gives 0; a
// code of the ER table its result code (ER01 0x80070057 ... ER99
// 0xA000FF07, compared exactly); any other code 0x80072F78. A document
// without a root gives 0x800705B9, a root without `code` 0xA0001A30.
HRESULT CheckHttpsXMLResponseCodeValue(IXMLDOMDocument* pDocument);

// The result code of one reply code, as check A gives it (0 for "2000").
HRESULT ResponseCodeResult(LPCWSTR lpwCode);

// "YYYYMMDDhhmmss" (exactly 14 characters, else 0xA0002A02) into a file time,
// without time-zone change; each piece is read as its leading digits. A date
// that does not exist fails with SystemTimeToFileTime's error.
HRESULT ConvertStringTimetoFileTime(LPCWSTR lpwTime, FILETIME* pFileTime);

// Reads a 1001 reply (cbReply bytes of UTF-8): check A, then `time` into
// *pFileTime and `passtime` into passTime. Nothing is handed out unless the
// whole reply was read.
HRESULT ParseStandardTimeResponseXML(const char* pchReply, DWORD cbReply, FILETIME* pFileTime,
                                     std::wstring& passTime);

// The bank's standard time: a 1001 request posted to lpwServerURL +
// SERVICE_PATH, its reply read by ParseStandardTimeResponseXML. A failed post
// gives 0x80072EFD. pPassTime may be null. The calling thread has COM
// initialised.
HRESULT GetStandardTime(LPCWSTR lpwServerURL, FILETIME* pFileTime, std::wstring* pPassTime);
