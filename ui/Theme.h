// The skin: the skin library "VardenDynamicRes.dll" in the program's
// directory, the one skin image that every window copies its parts from
// (ui/SkinLayout.h), and the process-wide skin index.
//
// The skin image is loaded and replaced only on the user-interface thread
// (LoadTheme before any window exists, ChangeTheme on WM_CHANGE_SKIN); the
// drawing functions may be called from the user-interface and the tray
// thread.
#pragma once

#include <windows.h>

// The skin library's file name in the program's directory.
extern const wchar_t kDynamicResLibraryName[];

// The dynamic-resource number of a skin index: 0 -> 5, 1 -> 7, 2 -> 8,
// 3 -> 6; any other index counts as 0.
DWORD SkinIndexToDynamicResNumber(DWORD dwSkinIndex);

// Verifies the skin library's signature, loads it and asks its
// GetDynamicResID for the resource id of the number. On success the caller
// owns *phLibrary and frees it.
HRESULT GetDynamicResRealID(DWORD dwNumber, HMODULE* phLibrary, DWORD* pdwResId);

// Loads the skin image of the current skin index (GetThemeIndex). Start-up
// goes on without a skin: IsSkinLoaded() then says FALSE.
HRESULT LoadTheme();
// Makes the skin of that index the skin image. 0x80070057 when the index is
// above 3 or is the one in use; any failure keeps the old skin.
HRESULT ChangeTheme(DWORD uSkinIndex);
// Frees the skin image.
void UnloadTheme();
BOOL IsSkinLoaded();

// 0 when the skin library is present (the file exists and its signature
// verifies); 0x80070002 when it is missing; the verification's code when it
// is not signed as ours.
HRESULT CheckEssentialDynamicComponent(LPCWSTR lpwCommandLine);

// Copies a part of the skin image (a rectangle in skin coordinates) to x,y
// of the device context. FALSE when no skin is loaded.
BOOL DrawSkinPart(HDC hdc, int x, int y, const RECT& rcSkin);
// The same, scaled to the destination rectangle.
BOOL DrawSkinPartStretched(HDC hdc, const RECT& rcDest, const RECT& rcSkin);

// Draws the skin of any index, scaled to cx x cy, into a new bitmap that the
// caller deletes with DeleteObject (the skin chooser's pictures). Loads the
// image from the skin library as LoadTheme does; the skin in use is not
// touched. GDI+ must be running.
HRESULT RenderSkinPreview(DWORD dwSkinIndex, int cx, int cy, HBITMAP* phBitmap);

// The colour of one pixel of the skin image (skin coordinates);
// crDefault when no skin is loaded or the point lies outside it.
COLORREF GetSkinColour(int x, int y, COLORREF crDefault);

// Writes resource dwResId of type lpwType (RT_HTML for the help documents)
// from the loaded library over lpwPath: an existing file is set to normal
// attributes and deleted, then the file is created new with no sharing. A
// failed write leaves no file behind.
HRESULT ReadDynamicResources(HMODULE hLibrary, DWORD dwResId, LPCWSTR lpwType, LPCWSTR lpwPath);

// The help document's file name of a language index: 1 "CustomHelpBig.html",
// 2 "CustomHelpEn.html", any other "CustomHelpZh.html".
LPCWSTR HelpDocumentFileName(DWORD dwLanguage);
// Writes the help document of the language (1 Traditional Chinese,
// 2 English, any other Simplified Chinese) from the skin library over
// lpwPath: GetDynamicResRealID with the language, ReadDynamicResources with
// RT_HTML, the library freed again.
HRESULT WriteHelpDocument(DWORD dwLanguage, LPCWSTR lpwPath);

// A font for the windows' texts, chosen by the system (the YaHei face on
// Vista and later when installed, else the dialog font). Owned by the theme,
// valid until UnloadTheme.
HFONT GetThemeFont(int nHeight, BOOL bBold);
