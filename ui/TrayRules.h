// The tray window's decisions, kept apart from the window so that they can be
// checked without a desktop: the panel's hot areas, the balloon of an update
// state, where the pop-up windows go, and the first-start marker.
#pragma once

#include <windows.h>

// The pop-up control panel and the announcement window, in pixels.
constexpr int TRAY_PANEL_WIDTH = 262;
constexpr int TRAY_PANEL_HEIGHT = 182;
constexpr int ANNOUNCE_WIDTH = 262;
constexpr int ANNOUNCE_HEIGHT = 130;

// The panel's hot areas; PANEL_AREA_NONE is the rest, which drags the panel.
enum PanelArea : int {
    PANEL_AREA_NONE = 0,
    PANEL_AREA_ASSISTANT = 1,   // restore the main window
    PANEL_AREA_ENTERPRISE = 2,  // enterprise e-banking log-in page
    PANEL_AREA_PERSONAL = 3,    // personal e-banking log-in page
    PANEL_AREA_QUIT = 4,        // the quit question
    PANEL_AREA_WEB_SITE = 5,    // the bank's public web site
};

struct PanelAreaInfo {
    PanelArea area;
    RECT rc;          // client coordinates; both edges belong to the area
    UINT uLabelId;    // string id of the label drawn in it, 0 for none
};

constexpr int PANEL_AREA_COUNT = 5;
extern const PanelAreaInfo kPanelAreas[PANEL_AREA_COUNT];

// The area under a point of the panel's client area.
PanelArea PanelHitTest(int x, int y);

// The page that an area opens (the e-banking log-in pages over https on the
// e-banking host, the public web site), or null for the other areas.
LPCWSTR PanelAreaUrl(PanelArea area);

// The balloon of an update state: the text's string id and the icon
// (NIIF_INFO or NIIF_WARNING). States without a balloon give FALSE.
struct UpdateBalloon {
    UINT uTextId;
    DWORD dwInfoFlags;
    BOOL bInstallOnClick;   // a click on it installs at once (state 13)
};
BOOL GetUpdateBalloon(DWORD dwState, UpdateBalloon* pstBalloon);

// The state that WM_UPDATE_STATE leaves: lParam, or the last state when
// lParam is 0.
DWORD NextUpdateState(DWORD dwLastState, LPARAM lParam);

// Whether a click on the balloon installs the update: the last state asked
// for a click (12), or the install is due anyway (state 13, missing
// component).
BOOL IsBalloonClickInstall(DWORD dwLastState, BOOL bInstallOnBalloonClick);

// Top-left corner of a window of cx by cy at the bottom right of the work
// area.
POINT BottomRightPlacement(const RECT& rcWorkArea, int cx, int cy);

// The first-start marker "bankx" in lpwDirectory. *pbFirstStart is TRUE when
// nothing of that name was there; the marker is then created, so that the
// next start is no first start. Anything of that name (a file or a folder)
// counts as there. A marker that cannot be created is traced and returned
// with *pbFirstStart still TRUE.
constexpr wchar_t kFirstStartMarkerName[] = L"bankx";
HRESULT CheckFirstStart(LPCWSTR lpwDirectory, BOOL* pbFirstStart);
