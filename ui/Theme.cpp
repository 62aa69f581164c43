// Placeholder until the skin library lands: no skin.
#include "ui/Theme.h"

const wchar_t kDynamicResLibraryName[] = L"VardenDynamicRes.dll";

DWORD SkinIndexToDynamicResNumber(DWORD dwSkinIndex)
{
    static const DWORD kNumbers[] = {5, 7, 8, 6};
    return dwSkinIndex < 4 ? kNumbers[dwSkinIndex] : 5;
}
HRESULT GetDynamicResRealID(DWORD, HMODULE*, DWORD*) { return E_NOTIMPL; }
HRESULT LoadTheme() { return E_NOTIMPL; }
HRESULT ChangeTheme(DWORD) { return E_NOTIMPL; }
void UnloadTheme() {}
BOOL IsSkinLoaded() { return FALSE; }
HRESULT CheckEssentialDynamicComponent(LPCWSTR) { return E_NOTIMPL; }
BOOL DrawSkinPart(HDC, int, int, const RECT&) { return FALSE; }
BOOL DrawSkinPartStretched(HDC, const RECT&, const RECT&) { return FALSE; }
HFONT GetThemeFont(int, BOOL) { return (HFONT)GetStockObject(DEFAULT_GUI_FONT); }
