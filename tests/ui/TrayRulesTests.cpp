/*
 * Checks the tray panel's pure rules by calling them directly, without creating windows. The rules
 * covered are which panel area a point hits, each area's label and web page, which update states
 * show a balloon and what clicking it does, where the panel and announcement go in a work area,
 * the first-start marker, the component alert texts and the themed message box's buttons. Most
 * tests walk a const table of cases, and SCOPED_TRACE names each case so a failure shows which row
 * broke. Only the first-start tests touch the disk, each in its own TempDir.
 */
#include "ui/AnnounceWindow.h"
#include "ui/ThemedMessageBox.h"
#include "ui/TrayRules.h"
#include "ui/FoundationLibrary.h"

#include "VardenProfile.h"
#include "platform/StringIds.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <shellapi.h>
#include <string>

namespace {

// ---- The panel's hot areas -----------------------------------------------------------

struct HitCase {
    int x, y;
    PanelArea want;
};

// Read together, the rows give the layout, with inclusive bounds. The web site area covers x 1–59
// for the full height. Personal and assistant cover x 60–160, and enterprise and quit cover x
// 161–260. In each column the upper area takes y 1–90 and the lower one y 91–179. The panel spans
// 0–261 by 0–181, so x 0 and 261 and y 0, 180 and 181 are frame, and -1, 262 and 182 lie outside.
// Frame and outside points expect the same PANEL_AREA_NONE.
const HitCase kHits[] = {
    // Each area's four corners: both edges belong to it.
    {60, 91, PANEL_AREA_ASSISTANT}, {160, 91, PANEL_AREA_ASSISTANT},
    {60, 179, PANEL_AREA_ASSISTANT}, {160, 179, PANEL_AREA_ASSISTANT},
    {161, 1, PANEL_AREA_ENTERPRISE}, {260, 1, PANEL_AREA_ENTERPRISE},
    {161, 90, PANEL_AREA_ENTERPRISE}, {260, 90, PANEL_AREA_ENTERPRISE},
    {60, 1, PANEL_AREA_PERSONAL}, {160, 1, PANEL_AREA_PERSONAL},
    {60, 90, PANEL_AREA_PERSONAL}, {160, 90, PANEL_AREA_PERSONAL},
    {161, 91, PANEL_AREA_QUIT}, {260, 91, PANEL_AREA_QUIT},
    {161, 179, PANEL_AREA_QUIT}, {260, 179, PANEL_AREA_QUIT},
    {1, 1, PANEL_AREA_WEB_SITE}, {59, 1, PANEL_AREA_WEB_SITE},
    {1, 179, PANEL_AREA_WEB_SITE}, {59, 179, PANEL_AREA_WEB_SITE},
    // The frame around the areas drags the panel.
    {0, 0, PANEL_AREA_NONE}, {0, 100, PANEL_AREA_NONE}, {100, 0, PANEL_AREA_NONE},
    {261, 50, PANEL_AREA_NONE}, {261, 150, PANEL_AREA_NONE}, {30, 180, PANEL_AREA_NONE},
    {200, 181, PANEL_AREA_NONE}, {261, 181, PANEL_AREA_NONE},
    // Outside the panel.
    {-1, 50, PANEL_AREA_NONE}, {100, -1, PANEL_AREA_NONE}, {262, 90, PANEL_AREA_NONE}, {100, 182, PANEL_AREA_NONE},
};

TEST(PanelHitTest, AreasCornersAndFrame)
{
    for (const HitCase& c : kHits) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        EXPECT_EQ(c.want, PanelHitTest(c.x, c.y));
    }
}

// Tests the kPanelAreas table itself, not PanelHitTest. Every point inside the frame, 260 × 179 =
// 46,540 of them, must lie in exactly one rectangle, so areas neither overlap nor leave gaps.
TEST(PanelHitTest, EveryInnerPointBelongsToExactlyOneArea)
{
    for (int y = 1; y <= 179; ++y) {
        for (int x = 1; x <= 260; ++x) {
            int nAreas = 0;
            for (const PanelAreaInfo& info : kPanelAreas) {
                // Right and bottom are compared with <=, so the table's rectangles include their
                // right and bottom edges, unlike a half-open RECT. Rectangles written half-open
                // would leave one-pixel gaps and fail here.
                nAreas += x >= info.rc.left && x <= info.rc.right && y >= info.rc.top && y <= info.rc.bottom;
            }
            // ASSERT stops at the first bad point rather than reporting thousands of failures from
            // one wrong rectangle.
            ASSERT_EQ(1, nAreas) << x << "," << y;
        }
    }
}

TEST(PanelAreas, LabelsAndPages)
{
    struct AreaCase {
        PanelArea area;
        UINT uLabelId;
        const wchar_t* url;
    };
    // A nullptr page means the area opens nothing. The web site area is the only one with label id
    // 0, and its URLs are built at compile time by literal concatenation with the host macros.
    const AreaCase kAreas[] = {
        {PANEL_AREA_ASSISTANT, IDS_PANEL_ASSISTANT, nullptr},
        {PANEL_AREA_ENTERPRISE, IDS_PANEL_ENTERPRISE, L"https://" VARDEN_EBANK_HOST L"/ent/prelogin.do?_locale=zh_CN"},
        {PANEL_AREA_PERSONAL, IDS_PANEL_PERSONAL, L"https://" VARDEN_EBANK_HOST L"/per/prelogin.do?_locale=zh_CN"},
        {PANEL_AREA_QUIT, IDS_PANEL_QUIT, nullptr},
        {PANEL_AREA_WEB_SITE, 0, VARDEN_WEB_SITE_URL},
    };
    for (const AreaCase& c : kAreas) {
        SCOPED_TRACE(static_cast<int>(c.area));
        const PanelAreaInfo* pInfo = nullptr;
        // Linear search that keeps the last match; the ASSERT_NE below catches an area missing
        // from the table.
        for (const PanelAreaInfo& info : kPanelAreas) {
            if (info.area == c.area) {
                pInfo = &info;
            }
        }
        ASSERT_NE(nullptr, pInfo);
        EXPECT_EQ(c.uLabelId, pInfo->uLabelId);
        if (c.url == nullptr) {
            EXPECT_EQ(nullptr, PanelAreaUrl(c.area));
        } else {
            ASSERT_NE(nullptr, PanelAreaUrl(c.area));
            EXPECT_EQ(std::wstring(c.url), PanelAreaUrl(c.area));
            // Ties the page table to the address rules: each page must be one that IsWebAddress
            // accepts.
            EXPECT_TRUE(IsWebAddress(PanelAreaUrl(c.area)));
        }
    }
    // Hits on the frame give PANEL_AREA_NONE, which must open no page.
    EXPECT_EQ(nullptr, PanelAreaUrl(PANEL_AREA_NONE));
}

// ---- Balloons of the update states ------------------------------------------------------

TEST(GetUpdateBalloon, StatesTextsAndIcons)
{
    struct BalloonCase {
        DWORD dwState;
        BOOL bShown;
        UINT uTextId;
        DWORD dwInfoFlags;
        BOOL bInstallOnClick;
    };
    // Only the six listed states show a balloon. State 10 is the only warning, and state 13 is the
    // only one whose balloon installs on click. The neighbours 1, 4, 9 and 14, plus zero and the
    // largest DWORD, show nothing.
    const BalloonCase kStates[] = {
        {2, TRUE, IDS_UPDATE_CHECKING, NIIF_INFO, FALSE},
        {3, TRUE, IDS_UPDATE_DOWNLOADING, NIIF_INFO, FALSE},
        {10, TRUE, IDS_UPDATE_NETWORK_ERROR, NIIF_WARNING, FALSE},
        {11, TRUE, IDS_UPDATE_LATEST, NIIF_INFO, FALSE},
        {12, TRUE, IDS_UPDATE_AVAILABLE, NIIF_INFO, FALSE},
        {13, TRUE, IDS_UPDATE_INSTALLING, NIIF_INFO, TRUE},
        {0, FALSE}, {1, FALSE}, {4, FALSE}, {9, FALSE}, {14, FALSE}, {0xFFFFFFFF, FALSE},
    };
    for (const BalloonCase& c : kStates) {
        SCOPED_TRACE(c.dwState);
        // Every field starts as 0xDEAD, so a refused state that still wrote the text id would fail
        // the check in the else branch.
        UpdateBalloon balloon = {0xDEAD, 0xDEAD, 0xDEAD};
        EXPECT_EQ(c.bShown, GetUpdateBalloon(c.dwState, &balloon));
        if (c.bShown) {
            EXPECT_EQ(c.uTextId, balloon.uTextId);
            EXPECT_EQ(c.dwInfoFlags, balloon.dwInfoFlags);
            EXPECT_EQ(c.bInstallOnClick, balloon.bInstallOnClick);
        } else {
            EXPECT_EQ(0xDEADu, balloon.uTextId);   // untouched
        }
    }
}

TEST(NextUpdateState, ZeroKeepsTheLastState)
{
    // A new state of 0 keeps the previous one, so (12, 0) gives 12 and (0, 0) stays 0. Any nonzero
    // state replaces the old one, even 4, which shows no balloon.
    EXPECT_EQ(12u, NextUpdateState(12, 0));
    EXPECT_EQ(0u, NextUpdateState(0, 0));
    EXPECT_EQ(3u, NextUpdateState(12, 3));
    EXPECT_EQ(4u, NextUpdateState(12, 4));
}

TEST(IsBalloonClickInstall, AskedOrDue)
{
    struct ClickCase {
        DWORD dwState;
        BOOL bInstallOnClick;
        BOOL want;
    };
    // A click installs in state 12 whatever the flag, and in any state once the flag is set, even
    // state 0. Without the flag, no other state installs.
    const ClickCase kClicks[] = {
        {12, FALSE, TRUE}, {12, TRUE, TRUE}, {13, TRUE, TRUE}, {0, TRUE, TRUE},
        {0, FALSE, FALSE}, {2, FALSE, FALSE}, {3, FALSE, FALSE}, {10, FALSE, FALSE}, {11, FALSE, FALSE},
    };
    for (const ClickCase& c : kClicks) {
        SCOPED_TRACE(std::to_string(c.dwState) + (c.bInstallOnClick ? " due" : ""));
        EXPECT_EQ(c.want, IsBalloonClickInstall(c.dwState, c.bInstallOnClick));
    }
}

// ---- Placement -------------------------------------------------------------------------

TEST(BottomRightPlacement, WorkAreaCorner)
{
    struct PlaceCase {
        RECT rcWork;
        int cx, cy;
        POINT want;
    };
    // In every row the expected corner lies 262 left of rcWork.right and, from rcWork.bottom, 182
    // up for the panel or 130 up for the announcement. For example, 1024 − 262 = 762 and 768 − 182
    // = 586. The left and top edges never enter the result, which the offset and negative work
    // areas confirm.
    const PlaceCase kPlaces[] = {
        {{0, 0, 1024, 768}, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT, {762, 586}},
        {{0, 0, 1024, 768}, ANNOUNCE_WIDTH, ANNOUNCE_HEIGHT, {762, 638}},
        // Task bar on the left or at the top: the work area does not start at 0.
        {{100, 50, 1380, 1010}, TRAY_PANEL_WIDTH, TRAY_PANEL_HEIGHT, {1118, 828}},
        // A second monitor left of the primary one.
        {{-1920, 0, 0, 1040}, ANNOUNCE_WIDTH, ANNOUNCE_HEIGHT, {-262, 910}},
    };
    for (const PlaceCase& c : kPlaces) {
        const POINT pt = BottomRightPlacement(c.rcWork, c.cx, c.cy);
        EXPECT_EQ(c.want.x, pt.x);
        EXPECT_EQ(c.want.y, pt.y);
    }
}

// ---- First start -------------------------------------------------------------------------

TEST(CheckFirstStart, MarkerAbsentThenPresent)
{
    // The first call in an empty folder reports a first start and leaves an entry named bankx
    // there, and the second call finds it. bFirst is preset to the opposite of the expected answer
    // each time, so an untouched output would fail.
    TempDir dir;
    BOOL bFirst = FALSE;
    EXPECT_EQ(S_OK, CheckFirstStart(dir.Path().c_str(), &bFirst));
    EXPECT_TRUE(bFirst);
    EXPECT_TRUE(dir.Exists(L"bankx"));
    bFirst = TRUE;
    EXPECT_EQ(S_OK, CheckFirstStart(dir.Path().c_str(), &bFirst));
    EXPECT_FALSE(bFirst);
    // A trailing separator names the same folder.
    EXPECT_EQ(S_OK, CheckFirstStart((dir.Path() + L"\\").c_str(), &bFirst));
    EXPECT_FALSE(bFirst);
}

TEST(CheckFirstStart, FolderOfThatNameCountsAsPresent)
{
    TempDir dir;
    // A directory takes the marker's name, so only the name's existence is checked, not the kind
    // of entry.
    ASSERT_TRUE(CreateDirectoryW(dir.File(L"bankx").c_str(), NULL));
    BOOL bFirst = TRUE;
    EXPECT_EQ(S_OK, CheckFirstStart(dir.Path().c_str(), &bFirst));
    EXPECT_FALSE(bFirst);
    // The existing directory is left as it was and not replaced by a file.
    EXPECT_TRUE(GetFileAttributesW(dir.File(L"bankx").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(CheckFirstStart, MarkerThatCannotBeWrittenIsStillAFirstStart)
{
    TempDir dir;
    BOOL bFirst = FALSE;
    const std::wstring missing = dir.File(L"no such folder");
    // The marker cannot be created in a missing folder. The Win32 error comes back as an HRESULT,
    // yet bFirst is still set, so a caller must read bFirst even when the HRESULT fails.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), CheckFirstStart(missing.c_str(), &bFirst));
    EXPECT_TRUE(bFirst);
}

TEST(CheckFirstStart, BadParameters)
{
    BOOL bFirst = FALSE;
    // A null or empty folder and a null output pointer each give E_INVALIDARG before anything
    // touches the disk.
    EXPECT_EQ(E_INVALIDARG, CheckFirstStart(nullptr, &bFirst));
    EXPECT_EQ(E_INVALIDARG, CheckFirstStart(L"", &bFirst));
    EXPECT_EQ(E_INVALIDARG, CheckFirstStart(L"C:\\", nullptr));
}

// ---- Announcement texts ----------------------------------------------------------------

TEST(GetComponentAlertTextIds, AbnormalComponentsAndHint)
{
    struct AlertCase {
        DWORD dwKeyDriver, dwPlugin;
        std::vector<UINT> want;
    };
    // In these rows a component state of 1 adds no text, while 0, 2 and 3 each add one. The key
    // driver text comes before the plugin text, and the repair hint is appended last, only when at
    // least one component text was added.
    const AlertCase kAlerts[] = {
        {1, 1, {}},
        {2, 1, {IDS_ALERT_KEY_DRIVER, IDS_ALERT_REPAIR_HINT}},
        {1, 0, {IDS_ALERT_PLUGIN, IDS_ALERT_REPAIR_HINT}},
        {3, 3, {IDS_ALERT_KEY_DRIVER, IDS_ALERT_PLUGIN, IDS_ALERT_REPAIR_HINT}},
    };
    for (const AlertCase& c : kAlerts) {
        SCOPED_TRACE(std::to_string(c.dwKeyDriver) + "/" + std::to_string(c.dwPlugin));
        ComponentAlert alert;
        alert.dwKeyDriverState = c.dwKeyDriver;
        alert.dwPluginState = c.dwPlugin;
        // dwAlert is 1 in every row; the tests do not vary it.
        alert.dwAlert = 1;
        // Three slots are the most the function fills: two component texts plus the hint.
        UINT ids[3] = {};
        const int nIds = GetComponentAlertTextIds(alert, ids);
        EXPECT_EQ(c.want, std::vector<UINT>(ids, ids + nIds));
    }
}

// ---- Themed message box ----------------------------------------------------------------

TEST(ThemedMessageBox, ButtonsAndEscape)
{
    struct BoxCase {
        UINT uType;
        std::vector<int> ids;
        std::vector<UINT> texts;
        int nEscape;
    };
    // Icon and default-button bits do not change the buttons: MB_ICONQUESTION and MB_DEFBUTTON2
    // rows match their plain forms.
    const BoxCase kBoxes[] = {
        {MB_OK, {IDOK}, {IDS_DIALOG_OK}, IDOK},
        {MB_OKCANCEL | MB_ICONQUESTION, {IDOK, IDCANCEL}, {IDS_DIALOG_OK, IDS_DIALOG_CANCEL}, IDCANCEL},
        {MB_YESNO, {IDYES, IDNO}, {IDS_DIALOG_YES, IDS_DIALOG_NO}, 0},
        {MB_YESNOCANCEL | MB_DEFBUTTON2, {IDYES, IDNO, IDCANCEL}, {IDS_DIALOG_YES, IDS_DIALOG_NO, IDS_DIALOG_CANCEL},
         IDCANCEL},
        // Button sets the box does not offer fall back to OK alone.
        {MB_ABORTRETRYIGNORE, {IDOK}, {IDS_DIALOG_OK}, IDOK},
    };
    for (const BoxCase& c : kBoxes) {
        SCOPED_TRACE(c.uType);
        // Three slots cover the largest set offered, yes, no and cancel.
        ThemedMessageBoxButton buttons[3] = {};
        const int nButtons = GetThemedMessageBoxButtons(c.uType, buttons);
        std::vector<int> ids;
        std::vector<UINT> texts;
        for (int i = 0; i < nButtons; ++i) {
            ids.push_back(buttons[i].nId);
            texts.push_back(buttons[i].uTextId);
        }
        EXPECT_EQ(c.ids, ids);
        EXPECT_EQ(c.texts, texts);
        // Escape returns IDCANCEL when a cancel button is present and IDOK for an OK-only box. For
        // yes/no it returns 0, because neither button stands for cancel.
        EXPECT_EQ(c.nEscape, GetThemedMessageBoxEscapeResult(c.uType));
    }
}

}  // namespace
