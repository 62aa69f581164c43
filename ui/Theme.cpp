// The skin: the skin library, the skin image and the memory drawing surface
// that every window copies its parts from.
#include "ui/Theme.h"

#include "core/FileTrust.h"
#include "core/Misc.h"
#include "core/Settings.h"
#include "platform/Owners.h"
#include "platform/Step.h"
#include "ui/SkinLayout.h"
#include "ui/resources/DynamicRes.h"

#include <objidl.h>
#include <algorithm>
namespace Gdiplus {
using std::max;
using std::min;
}  // namespace Gdiplus
#include <gdiplus.h>

#include <cstring>
#include <memory>
#include <vector>

// SkinPathOfLibrary combines this name into the single path used both by the presence check and by
// every load.
const wchar_t kDynamicResLibraryName[] = L"VardenDynamicRes.dll";

namespace {

// The skin image drawn at full size into a memory drawing surface.
struct SkinSurface {
    // The memory DC holding hBitmap; non-null means a skin is loaded, which IsSkinLoaded and every
    // drawing function test.
    HDC hdc = NULL;
    HBITMAP hBitmap = NULL;
    // The DC's original bitmap, selected back before DeleteDC so that hBitmap is no longer
    // selected when it is deleted.
    HGDIOBJ hOldBitmap = NULL;
    // The image's size, which bounds the pixels GetSkinColour may read.
    int cx = 0;
    int cy = 0;

    // Each handle is freed only when set, and the reset to defaults makes a second call do
    // nothing. A half-built or empty surface can therefore be passed.
    void Free()
    {
        if (hdc != NULL) {
            SelectObject(hdc, hOldBitmap);
            DeleteDC(hdc);
        }
        if (hBitmap != NULL) {
            DeleteObject(hBitmap);
        }
        *this = SkinSurface();
    }
};

// One entry of GetThemeFont's cache, keyed by height and weight; UnloadTheme deletes hFont.
struct ThemeFont {
    int nHeight;
    BOOL bBold;
    HFONT hFont;
};

// One lock for the surface and the fonts: the tray thread and the
// user-interface thread draw at the same time, and a device context is used
// by one thread at a time.
SRWLOCK g_themeLock = SRWLOCK_INIT;
SkinSurface g_skin;
std::vector<ThemeFont> g_fonts;
// Both flags are set by LoadTheme, and GetThemeFont picks the YaHei face only when both are true.
bool g_bVistaOrLater = false;
bool g_bYaHeiInstalled = false;

// Holds the exclusive lock for its scope. It cannot be copied, so each acquire is released exactly
// once.
class ThemeLock {
public:
    ThemeLock() { AcquireSRWLockExclusive(&g_themeLock); }
    ~ThemeLock() { ReleaseSRWLockExclusive(&g_themeLock); }
    ThemeLock(const ThemeLock&) = delete;
    ThemeLock& operator=(const ThemeLock&) = delete;
};

// Win32Error takes the thread's last error; every status not listed becomes E_FAIL.
HRESULT GdiplusResult(Gdiplus::Status status)
{
    switch (status) {
    case Gdiplus::Ok:
        return S_OK;
    case Gdiplus::OutOfMemory:
        return E_OUTOFMEMORY;
    case Gdiplus::Win32Error:
        return LastErrorResult();
    default:
        return E_FAIL;
    }
}

// True when the major version is 6 or higher.
bool IsVistaOrLater()
{
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    info.dwMajorVersion = 6;
    const DWORDLONG mask = VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&info, VER_MAJORVERSION, mask) != FALSE;
}

// Runs for the first matching family only: it sets the flag and returns 0, which ends the
// enumeration.
int CALLBACK NoteFontFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM lParam)
{
    *reinterpret_cast<bool*>(lParam) = true;
    return 0;
}

// DEFAULT_CHARSET matches the face in any character set; when no screen DC is available, the face
// counts as not installed.
bool IsFontInstalled(LPCWSTR lpwFace)
{
    bool bFound = false;
    HDC hdc = GetDC(NULL);
    if (hdc == NULL) {
        return false;
    }
    LOGFONTW font = {};
    font.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(font.lfFaceName, lpwFace, LF_FACESIZE);
    EnumFontFamiliesExW(hdc, &font, NoteFontFamily, reinterpret_cast<LPARAM>(&bFound), 0);
    ReleaseDC(NULL, hdc);
    return bFound;
}

// The skin image of a skin index, read from the skin library's "PNG"
// resource through a stream. The library is freed before returning: the
// stream holds its own copy of the bytes.
HRESULT LoadSkinImage(DWORD dwSkinIndex, std::unique_ptr<Gdiplus::Bitmap>& image)
{
    TraceHelper trace("LoadSkinImage");
    HMODULE hModule = NULL;
    DWORD dwResId = 0;
    STEP_HR("GetDynamicResRealID",
            GetDynamicResRealID(SkinIndexToDynamicResNumber(dwSkinIndex), &hModule, &dwResId));
    UniqueLibrary library(hModule);

    HRSRC hResource = FindResourceW(library.get(), MAKEINTRESOURCEW(dwResId), DYNRES_TYPE_PNG);
    STEP_IF("FindResource", hResource == NULL, LastErrorResult());
    const DWORD cbResource = SizeofResource(library.get(), hResource);
    STEP_IF("SizeofResource", cbResource == 0, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    HGLOBAL hResourceData = LoadResource(library.get(), hResource);
    STEP_IF("LoadResource", hResourceData == NULL, LastErrorResult());
    const void* pvResource = LockResource(hResourceData);
    STEP_IF("LockResource", pvResource == NULL, E_FAIL);

    // The resource bytes belong to the library, which is freed before the image is used, so they
    // are copied into a movable global block for the stream.
    HGLOBAL hCopy = GlobalAlloc(GMEM_MOVEABLE, cbResource);
    STEP_IF("GlobalAlloc", hCopy == NULL, E_OUTOFMEMORY);
    void* pvCopy = GlobalLock(hCopy);
    if (pvCopy == NULL) {
        GlobalFree(hCopy);
        STEP_IF("GlobalLock", true, E_OUTOFMEMORY);
    }
    memcpy(pvCopy, pvResource, cbResource);
    GlobalUnlock(hCopy);
    ComPtr<IStream> stream;
    // With TRUE the stream frees hCopy when it is released; this code frees the block itself only
    // when the stream was not created.
    const HRESULT hrStream = CreateStreamOnHGlobal(hCopy, TRUE, stream.put());
    if (FAILED(hrStream)) {
        GlobalFree(hCopy);
    }
    STEP_HR("CreateStreamOnHGlobal", hrStream);

    std::unique_ptr<Gdiplus::Bitmap> bitmap(new Gdiplus::Bitmap(stream.get(), FALSE));
    STEP_IF("New Bitmap", !bitmap, E_OUTOFMEMORY);
    STEP_HR("Bitmap from stream", GdiplusResult(bitmap->GetLastStatus()));
    // Every rectangle in SkinLayout.h lies inside 1024x768, so a smaller image is rejected rather
    // than drawn partly blank. Larger images are accepted.
    STEP_IF("Check image size",
            bitmap->GetWidth() < SKIN_IMAGE_WIDTH || bitmap->GetHeight() < SKIN_IMAGE_HEIGHT,
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    image = std::move(bitmap);
    return S_OK;
}

// Draws the image at full size into a new memory drawing surface.
HRESULT MakeSkinSurface(Gdiplus::Bitmap& image, SkinSurface& surface)
{
    TraceHelper trace("MakeSkinSurface");
    // The surface is built in a local and copied out only at the end. On any failure the caller's
    // surface is untouched, and Free releases what the local holds.
    SkinSurface made;
    made.cx = static_cast<int>(image.GetWidth());
    made.cy = static_cast<int>(image.GetHeight());
    // Transparent pixels are composed over opaque white in the resulting bitmap.
    STEP_HR("GetHBITMAP", GdiplusResult(image.GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &made.hBitmap)));
    made.hdc = CreateCompatibleDC(NULL);
    if (made.hdc == NULL) {
        const HRESULT hr = LastErrorResult();
        made.Free();
        STEP_IF("CreateCompatibleDC", true, hr);
    }
    made.hOldBitmap = SelectObject(made.hdc, made.hBitmap);
    // SelectObject reports failure as NULL or HGDI_ERROR. The field is cleared so that Free does
    // not select a bad handle back.
    if (made.hOldBitmap == NULL || made.hOldBitmap == HGDI_ERROR) {
        made.hOldBitmap = NULL;
        made.Free();
        STEP_IF("SelectObject", true, E_FAIL);
    }
    surface = made;
    return S_OK;
}

// Makes the surface the one every window draws from; the old one is freed.
void ReplaceSkinSurface(SkinSurface surface)
{
    // The swap happens under the lock, so no drawer sees a half-written surface. The old surface
    // is freed after the lock is released, once no drawer can still be copying from its DC, which
    // keeps the lock held only briefly.
    SkinSurface old;
    {
        ThemeLock lock;
        old = g_skin;
        g_skin = surface;
    }
    old.Free();
}

HRESULT SkinPathOfLibrary(wchar_t (&path)[MAX_PATH])
{
    path[0] = L'\0';
    return CombineFilePath(kDynamicResLibraryName, path, FALSE);
}

}  // namespace

DWORD SkinIndexToDynamicResNumber(DWORD dwSkinIndex)
{
    static const DWORD kNumbers[] = {DYNRES_SKIN_BLUE, DYNRES_SKIN_GREEN, DYNRES_SKIN_ORANGE, DYNRES_SKIN_GREY};
    // An index of 4 or more falls back to the first entry; for example, index 9 gives the same
    // number as index 0.
    return dwSkinIndex < 4 ? kNumbers[dwSkinIndex] : kNumbers[0];
}

HRESULT GetDynamicResRealID(DWORD dwNumber, HMODULE* phLibrary, DWORD* pdwResId)
{
    TraceHelper trace("GetDynamicResRealID");
    STEP_IF("Check parameter", phLibrary == NULL || pdwResId == NULL, E_INVALIDARG);
    *phLibrary = NULL;
    *pdwResId = 0;
    wchar_t path[MAX_PATH];
    STEP_HR("CombineFilePath", SkinPathOfLibrary(path));
    // The signature is checked on the file at that exact path before the file is loaded.
    STEP_HR("VerifyExecutableFileSignedCertValidation", VerifyExecutableFileSignedCertValidation(path));
    // By full path only: the verified file and nothing the search order finds.
    HMODULE hDynamicRes = LoadLibraryExW(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    STEP_IF("LoadLibraryW", hDynamicRes == NULL, LastErrorResult());
    UniqueLibrary library(hDynamicRes);
    auto pfnGetDynamicResID = reinterpret_cast<PFN_GET_DYNAMIC_RES_ID>(
        GetProcAddress(library.get(), GET_DYNAMIC_RES_ID_EXPORT));
    STEP_IF("GetProcAddress", pfnGetDynamicResID == NULL, LastErrorResult());
    DWORD dwResId = 0;
    STEP_HR("GetDynamicResID", pfnGetDynamicResID(dwNumber, &dwResId));
    *pdwResId = dwResId;
    *phLibrary = library.release();
    return S_OK;
}

HRESULT LoadTheme()
{
    TraceHelper trace("LoadTheme");
    // Recorded once at start-up for GetThemeFont's choice of face.
    g_bVistaOrLater = IsVistaOrLater();
    g_bYaHeiInstalled = IsFontInstalled(L"Microsoft YaHei");
    std::unique_ptr<Gdiplus::Bitmap> image;
    STEP_HR("LoadSkinImage", LoadSkinImage(GetThemeIndex(), image));
    SkinSurface surface;
    STEP_HR("MakeSkinSurface", MakeSkinSurface(*image, surface));
    // Reached only when both the image and the surface were made; on failure nothing is installed.
    ReplaceSkinSurface(surface);
    return S_OK;
}

HRESULT ChangeTheme(DWORD uSkinIndex)
{
    TraceHelper trace("ChangeTheme");
    // The request is rejected before anything loads when the index is above 3 or is already in
    // use. The index itself is not changed here; OnChangeSkin sets it after success.
    STEP_IF("Check parameter", uSkinIndex > 3 || GetThemeIndex() == uSkinIndex, E_INVALIDARG);
    std::unique_ptr<Gdiplus::Bitmap> image;
    STEP_HR("LoadSkinImage", LoadSkinImage(uSkinIndex, image));
    SkinSurface surface;
    STEP_HR("MakeSkinSurface", MakeSkinSurface(*image, surface));
    // The old surface is replaced only after the new one is fully built, so any earlier failure
    // keeps the old skin drawable.
    ReplaceSkinSurface(surface);
    return S_OK;
}

void UnloadTheme()
{
    TraceHelper trace("UnloadTheme");
    std::vector<ThemeFont> fonts;
    {
        ThemeLock lock;
        // The cache is emptied under the lock and the fonts are deleted after it. Another thread
        // then creates new fonts instead of receiving handles about to be deleted.
        fonts.swap(g_fonts);
    }
    for (const ThemeFont& font : fonts) {
        DeleteObject(font.hFont);
    }
    // With an empty surface, IsSkinLoaded says FALSE and the drawing functions return FALSE until
    // a skin is loaded again.
    ReplaceSkinSurface(SkinSurface());
}

BOOL IsSkinLoaded()
{
    ThemeLock lock;
    return g_skin.hdc != NULL;
}

HRESULT CheckEssentialDynamicComponent(LPCWSTR /*lpwCommandLine: the same check for every caller*/)
{
    TraceHelper trace("CheckEssentialDynamicComponent");
    wchar_t path[MAX_PATH];
    STEP_HR("CombineFilePath", SkinPathOfLibrary(path));
    // A folder of that name counts as missing: only a component update can
    // put the library back.
    STEP_IF("Check file exists", !FileExists(path), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    STEP_HR("VerifyExecutableFileSignedCertValidation", VerifyExecutableFileSignedCertValidation(path));
    return S_OK;
}

BOOL DrawSkinPart(HDC hdc, int x, int y, const RECT& rcSkin)
{
    // The lock is held through the copy because the skin's memory DC is used by one thread at a
    // time and must not be freed mid-copy. The size comes from rcSkin; for example, SKIN_TAB_HOVER
    // copies 100x40 pixels from 700,40.
    ThemeLock lock;
    if (g_skin.hdc == NULL || hdc == NULL) {
        return FALSE;
    }
    return BitBlt(hdc, x, y, rcSkin.right - rcSkin.left, rcSkin.bottom - rcSkin.top, g_skin.hdc, rcSkin.left,
                  rcSkin.top, SRCCOPY);
}

BOOL DrawSkinPartStretched(HDC hdc, const RECT& rcDest, const RECT& rcSkin)
{
    ThemeLock lock;
    if (g_skin.hdc == NULL || hdc == NULL) {
        return FALSE;
    }
    // HALFTONE needs the brush origin reset after it is chosen; the caller's stretch mode is
    // restored afterwards.
    const int nOldMode = SetStretchBltMode(hdc, HALFTONE);
    SetBrushOrgEx(hdc, 0, 0, NULL);
    const BOOL bDrawn = StretchBlt(hdc, rcDest.left, rcDest.top, rcDest.right - rcDest.left,
                                   rcDest.bottom - rcDest.top, g_skin.hdc, rcSkin.left, rcSkin.top,
                                   rcSkin.right - rcSkin.left, rcSkin.bottom - rcSkin.top, SRCCOPY);
    SetStretchBltMode(hdc, nOldMode);
    return bDrawn;
}

COLORREF GetSkinColour(int x, int y, COLORREF crDefault)
{
    ThemeLock lock;
    // The point is checked against the loaded image's size; for example, 1024,0 lies outside a
    // 1024-wide image and gives crDefault.
    if (g_skin.hdc == NULL || x < 0 || y < 0 || x >= g_skin.cx || y >= g_skin.cy) {
        return crDefault;
    }
    const COLORREF cr = GetPixel(g_skin.hdc, x, y);
    return cr == CLR_INVALID ? crDefault : cr;
}

HRESULT RenderSkinPreview(DWORD dwSkinIndex, int cx, int cy, HBITMAP* phBitmap)
{
    TraceHelper trace("RenderSkinPreview");
    // Unlike SkinIndexToDynamicResNumber, an index above 3 is refused here rather than mapped to
    // index 0.
    STEP_IF("Check parameter", phBitmap == NULL || cx <= 0 || cy <= 0 || dwSkinIndex > 3, E_INVALIDARG);
    *phBitmap = NULL;
    std::unique_ptr<Gdiplus::Bitmap> image;
    // The preview loads its own image, so neither g_skin nor the lock is involved.
    STEP_HR("LoadSkinImage", LoadSkinImage(dwSkinIndex, image));

    Gdiplus::Bitmap preview(cx, cy, PixelFormat32bppARGB);
    STEP_HR("New preview", GdiplusResult(preview.GetLastStatus()));
    {
        Gdiplus::Graphics graphics(&preview);
        STEP_HR("Graphics", GdiplusResult(graphics.GetLastStatus()));
        graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
        graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
        // The main window's part of the skin is what a user recognises.
        const Gdiplus::Rect dest(0, 0, cx, cy);
        // Only the 681x501 main background is scaled into the whole bitmap, for example to 100x76,
        // so the proportions follow cx and cy.
        STEP_HR("DrawImage",
                GdiplusResult(graphics.DrawImage(image.get(), dest, SKIN_MAIN_BACKGROUND.left, SKIN_MAIN_BACKGROUND.top,
                                                 SKIN_MAIN_BACKGROUND.right - SKIN_MAIN_BACKGROUND.left,
                                                 SKIN_MAIN_BACKGROUND.bottom - SKIN_MAIN_BACKGROUND.top,
                                                 Gdiplus::UnitPixel)));
    }
    // The Graphics object was destroyed with its block, so its drawing is complete before the
    // bitmap is converted.
    HBITMAP hBitmap = NULL;
    STEP_HR("GetHBITMAP", GdiplusResult(preview.GetHBITMAP(Gdiplus::Color(255, 255, 255, 255), &hBitmap)));
    *phBitmap = hBitmap;
    return S_OK;
}

HRESULT ReadDynamicResources(HMODULE hLibrary, DWORD dwResId, LPCWSTR lpwType, LPCWSTR lpwPath)
{
    TraceHelper trace("ReadDynamicResources");
    STEP_IF("Check parameter", hLibrary == NULL || lpwType == NULL || lpwPath == NULL || *lpwPath == L'\0',
            E_INVALIDARG);
    HRSRC hResource = FindResourceW(hLibrary, MAKEINTRESOURCEW(dwResId), lpwType);
    STEP_IF("FindResource", hResource == NULL, LastErrorResult());
    const DWORD cbResource = SizeofResource(hLibrary, hResource);
    HGLOBAL hResourceData = LoadResource(hLibrary, hResource);
    STEP_IF("LoadResource", hResourceData == NULL, LastErrorResult());
    const void* pvResource = LockResource(hResourceData);
    // A zero-size resource may lock to null; it is then written as an empty file.
    STEP_IF("LockResource", pvResource == NULL && cbResource != 0, E_FAIL);

    STEP_HR("DeleteSpecialFile", DeleteSpecialFile(lpwPath));
    // CREATE_NEW fails if a file has reappeared at the path since the delete, and no sharing keeps
    // other openers out while writing.
    UniqueFile file(CreateFileW(lpwPath, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL));
    STEP_IF("CreateFile", !file.valid(), LastErrorResult());
    DWORD cbWritten = 0;
    const BOOL bWritten = WriteFile(file.get(), pvResource, cbResource, &cbWritten, NULL);
    HRESULT hr = bWritten ? S_OK : LastErrorResult();
    // A short write counts as a failure, reported as ERROR_WRITE_FAULT.
    if (SUCCEEDED(hr) && cbWritten != cbResource) {
        hr = HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
    }
    if (FAILED(hr)) {
        // The handle is closed first, because a file opened without delete sharing cannot be
        // deleted while open.
        file.reset();
        DeleteSpecialFile(lpwPath);
    }
    STEP_HR("WriteFile", hr);
    return S_OK;
}

LPCWSTR HelpDocumentFileName(DWORD dwLanguage)
{
    switch (dwLanguage) {
    case LANGUAGE_TRADITIONAL_CHINESE:
        return L"CustomHelpBig.html";
    case LANGUAGE_ENGLISH:
        return L"CustomHelpEn.html";
    default:
        return L"CustomHelpZh.html";
    }
}

HRESULT WriteHelpDocument(DWORD dwLanguage, LPCWSTR lpwPath)
{
    TraceHelper trace("WriteHelpDocument");
    // The dynamic-resource numbers of the help documents are the language
    // indexes; anything else would name a skin.
    const DWORD dwNumber = (dwLanguage == LANGUAGE_TRADITIONAL_CHINESE || dwLanguage == LANGUAGE_ENGLISH)
                               ? dwLanguage
                               : LANGUAGE_SIMPLIFIED_CHINESE;
    HMODULE hModule = NULL;
    DWORD dwResId = 0;
    STEP_HR("GetDynamicResRealID", GetDynamicResRealID(dwNumber, &hModule, &dwResId));
    UniqueLibrary library(hModule);
    STEP_HR("ReadDynamicResources", ReadDynamicResources(library.get(), dwResId, RT_HTML, lpwPath));
    return S_OK;
}

HFONT GetThemeFont(int nHeight, BOOL bBold)
{
    ThemeLock lock;
    // A linear search; the cache holds one entry per distinct height and weight requested.
    for (const ThemeFont& font : g_fonts) {
        if (font.nHeight == nHeight && font.bBold == bBold) {
            return font.hFont;
        }
    }
    LOGFONTW logFont = {};
    // The height is used as given: in a LOGFONT, a negative value asks for a character height and
    // a positive one for a cell height.
    logFont.lfHeight = nHeight;
    logFont.lfWeight = bBold ? FW_BOLD : FW_NORMAL;
    logFont.lfCharSet = DEFAULT_CHARSET;
    logFont.lfQuality = CLEARTYPE_QUALITY;
    lstrcpynW(logFont.lfFaceName, (g_bVistaOrLater && g_bYaHeiInstalled) ? L"Microsoft YaHei" : L"MS Shell Dlg 2",
              LF_FACESIZE);
    HFONT hFont = CreateFontIndirectW(&logFont);
    // The stock font is not cached, so a later call tries the creation again, and UnloadTheme
    // never deletes the stock object.
    if (hFont == NULL) {
        return static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    }
    // The lookup and the insertion happen under one lock, so two threads asking for the same font
    // add only one entry.
    g_fonts.push_back({nHeight, bBold, hFont});
    return hFont;
}
