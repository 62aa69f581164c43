// Declarations that the mingw-w64 headers lack. Kept in one place so that
// each is written once.
#pragma once

#include <windows.h>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif
#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif

// KP_MODE_BITS is missing from older headers.
#ifndef KP_MODE_BITS
#define KP_MODE_BITS 5
#endif

// MSXML. mingw's msxml2.h maps CLSID_DOMDocument to a class id that its
// import library does not define, and declares IID_IXMLDOMDocument2 without
// defining it. The document class is the version-independent DOMDocument.
inline constexpr GUID kClsidDomDocument = {
    0x2933BF90, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
inline constexpr GUID kIidXmlDomDocument2 = {
    0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

// The HTML document class (mshtml), which mingw declares without defining.
inline constexpr GUID kClsidHtmlDocument = {
    0x25336920, 0x03F9, 0x11CF, {0x8F, 0xD0, 0x00, 0xAA, 0x00, 0x68, 0x6F, 0x13}};

// SM3 and SM2 in the soft key's provider (and in the bank's USB keys): the
// algorithm ids the providers agree on. An SM2 public key blob is a
// BLOBHEADER {PUBLICKEYBLOB, 2, 0, CALG_SM2_SIGN} and the uncompressed point
// 0x04 || X || Y (big-endian); an SM2 signature is r || s, 32 bytes each,
// big-endian.
#ifndef CALG_SM3
#define CALG_SM3 0x801A
#endif
#ifndef CALG_SM2_SIGN
#define CALG_SM2_SIGN 0x201A
#endif
inline constexpr DWORD SM2_PUBLIC_POINT_SIZE = 65;
inline constexpr DWORD SM2_SIGNATURE_SIZE = 64;
