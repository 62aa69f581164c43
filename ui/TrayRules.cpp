/*
 * Implements the tray window's decisions declared in ui/TrayRules.h as pure functions, apart from
 * CheckFirstStart, which touches the file system. A fixed table of hot areas drives both
 * PanelHitTest and the painting of the panel. The update-state rules turn each WM_UPDATE_STATE
 * into a balloon and decide whether a balloon click installs.
 */
#include "ui/TrayRules.h"

#include <shellapi.h>
#include <string>

#include "VardenProfile.h"
#include "platform/Step.h"
#include "platform/StringIds.h"
#include "ui/AppContext.h"

// The rectangles share no pixel: Personal ends at x 160 and Enterprise starts at 161, and the top
// row ends at y 90 while the bottom row starts at 91. Column 0, x 261 and rows 180 and 181 of the
// 262 by 182 panel belong to no area.
const PanelAreaInfo kPanelAreas[PANEL_AREA_COUNT] = {
    {PANEL_AREA_ASSISTANT, {60, 91, 160, 179}, IDS_PANEL_ASSISTANT},
    {PANEL_AREA_ENTERPRISE, {161, 1, 260, 90}, IDS_PANEL_ENTERPRISE},
    {PANEL_AREA_PERSONAL, {60, 1, 160, 90}, IDS_PANEL_PERSONAL},
    {PANEL_AREA_QUIT, {161, 91, 260, 179}, IDS_PANEL_QUIT},
    {PANEL_AREA_WEB_SITE, {1, 1, 59, 179}, 0},
};

// Both edges count as inside and the first match wins. For example, (160, 90) is Personal, (161,
// 91) is Quit, and (0, 50) is PANEL_AREA_NONE.
PanelArea PanelHitTest(int x, int y)
{
    for (const PanelAreaInfo& info : kPanelAreas) {
        if (x >= info.rc.left && x <= info.rc.right && y >= info.rc.top && y <= info.rc.bottom) {
            return info.area;
        }
    }
    return PANEL_AREA_NONE;
}

LPCWSTR PanelAreaUrl(PanelArea area)
{
    // The strings are joined at compile time into static arrays, so the returned pointers stay
    // valid for the whole run. Assistant, Quit and NONE give null.
    static const wchar_t kEnterprise[] = L"https://" VARDEN_EBANK_HOST VARDEN_ENT_LOGIN_PATH;
    static const wchar_t kPersonal[] = L"https://" VARDEN_EBANK_HOST VARDEN_PER_LOGIN_PATH;
    switch (area) {
    case PANEL_AREA_ENTERPRISE:
        return kEnterprise;
    case PANEL_AREA_PERSONAL:
        return kPersonal;
    case PANEL_AREA_WEB_SITE:
        return VARDEN_WEB_SITE_URL;
    default:
        return nullptr;
    }
}

BOOL GetUpdateBalloon(DWORD dwState, UpdateBalloon* pstBalloon)
{
    // This is the default for every state: the info icon, no install on click, and text id 0. An
    // unknown state returns FALSE and leaves *pstBalloon untouched, and a null pointer only asks
    // whether a state has a balloon.
    UpdateBalloon balloon = {0, NIIF_INFO, FALSE};
    switch (dwState) {
    case UPDATE_STATE_CHECKING:
        balloon.uTextId = IDS_UPDATE_CHECKING;
        break;
    case UPDATE_STATE_DOWNLOADING:
        balloon.uTextId = IDS_UPDATE_DOWNLOADING;
        break;
    case UPDATE_STATE_NETWORK_ERROR:
        balloon.uTextId = IDS_UPDATE_NETWORK_ERROR;
        balloon.dwInfoFlags = NIIF_WARNING;
        break;
    case UPDATE_STATE_LATEST:
        balloon.uTextId = IDS_UPDATE_LATEST;
        break;
    case UPDATE_STATE_ASK:
        balloon.uTextId = IDS_UPDATE_AVAILABLE;
        break;
    case UPDATE_STATE_INSTALLING:
        balloon.uTextId = IDS_UPDATE_INSTALLING;
        balloon.bInstallOnClick = TRUE;
        break;
    default:
        return FALSE;
    }
    if (pstBalloon != nullptr) {
        *pstBalloon = balloon;
    }
    return TRUE;
}

DWORD NextUpdateState(DWORD dwLastState, LPARAM lParam)
{
    // With lParam 0 the state stays the same, and the caller then shows the balloon of the current
    // state again.
    return lParam == 0 ? dwLastState : static_cast<DWORD>(lParam);
}

BOOL IsBalloonClickInstall(DWORD dwLastState, BOOL bInstallOnBalloonClick)
{
    return dwLastState == UPDATE_STATE_ASK || bInstallOnBalloonClick;
}

POINT BottomRightPlacement(const RECT& rcWorkArea, int cx, int cy)
{
    // For example, a work area ending at 1920 by 1040 with the 262 by 182 panel gives (1658, 858).
    return POINT{rcWorkArea.right - cx, rcWorkArea.bottom - cy};
}

HRESULT CheckFirstStart(LPCWSTR lpwDirectory, BOOL* pbFirstStart)
{
    TraceHelper trace("CheckFirstStart");
    // The empty-string check comes before path.back(), which needs at least one character.
    STEP_IF("Check parameter", lpwDirectory == nullptr || lpwDirectory[0] == L'\0' || pbFirstStart == nullptr,
            E_INVALIDARG);
    *pbFirstStart = FALSE;
    std::wstring path = lpwDirectory;
    if (path.back() != L'\\' && path.back() != L'/') {
        path += L'\\';
    }
    path += kFirstStartMarkerName;
    // Any entry of that name, a file or a folder, means this is not a first start, and the result
    // stays FALSE.
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        return S_OK;
    }
    const DWORD dwError = GetLastError();
    // Only "not found" counts as a first start. Any other error returns with *pbFirstStart still
    // FALSE.
    STEP_IF("GetFileAttributesW", dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND,
            HRESULT_FROM_WIN32(dwError));
    *pbFirstStart = TRUE;
    // CREATE_NEW fails if the name has appeared since the check. The result is then a failure,
    // with *pbFirstStart already TRUE.
    HANDLE hFile = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    STEP_BOOL("CreateFileW", hFile != INVALID_HANDLE_VALUE);
    CloseHandle(hFile);
    return S_OK;
}
