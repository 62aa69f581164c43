// The skin library "VardenDynamicRes.dll": its one export, the
// dynamic-resource numbers it knows and the ids of its resources. The
// resource compiler reads this file too.
#pragma once

// Dynamic-resource numbers: the help documents by language index, the skins.
#define DYNRES_HELP_SIMPLIFIED_CHINESE  0
#define DYNRES_HELP_TRADITIONAL_CHINESE 1
#define DYNRES_HELP_ENGLISH             2
#define DYNRES_SKIN_BLUE                5
#define DYNRES_SKIN_GREY                6
#define DYNRES_SKIN_GREEN               7
#define DYNRES_SKIN_ORANGE              8

// Resource ids: the help documents are of type RT_HTML (23), the skins of
// type "PNG".
#define IDR_HELP_SIMPLIFIED_CHINESE     200
#define IDR_HELP_TRADITIONAL_CHINESE    201
#define IDR_HELP_ENGLISH                202
#define IDR_SKIN_BLUE                   305
#define IDR_SKIN_GREY                   306
#define IDR_SKIN_GREEN                  307
#define IDR_SKIN_ORANGE                 308

#ifndef RC_INVOKED
#include <windows.h>

// The resource type of the skin images.
#define DYNRES_TYPE_PNG L"PNG"

// Gives the resource id of a dynamic-resource number: 0 and *pdwResId set;
// 0x80070057 for a null pdwResId; 0x80070716 (no such resource) for a number
// the library does not know, *pdwResId then 0.
extern "C" HRESULT __stdcall GetDynamicResID(DWORD dwNumber, DWORD* pdwResId);
typedef HRESULT(__stdcall* PFN_GET_DYNAMIC_RES_ID)(DWORD dwNumber, DWORD* pdwResId);
// The export's name in the library.
#define GET_DYNAMIC_RES_ID_EXPORT "GetDynamicResID"
#endif
