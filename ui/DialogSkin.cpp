/*
 * Draws skinned dialogs from the skin image, with system colours wherever a skin part cannot be
 * drawn. PaintBackground splits the client area into a title band DIALOG_TITLE_HEIGHT pixels high
 * and the face below it. ControlColour hands controls one brush cached in m_hFaceBrush and rebuilt
 * only when the face colour changes, so the DialogSkin must outlive the controls that use that
 * brush; the destructor deletes it. DrawButton picks one of four faces from a horizontal strip of
 * the skin.
 */
#include "ui/DialogSkin.h"

#include "ui/SkinLayout.h"
#include "ui/Theme.h"

DialogSkin::~DialogSkin()
{
    if (m_hFaceBrush != NULL) {
        DeleteObject(m_hFaceBrush);
    }
}

COLORREF DialogSkin::FaceColour() const
{
    // Samples the skin pixel 4 pixels inside the face part's top-left corner, falling back to the
    // system button-face colour.
    return GetSkinColour(SKIN_DIALOG_FACE.left + 4, SKIN_DIALOG_FACE.top + 4, GetSysColor(COLOR_BTNFACE));
}

void DialogSkin::PaintBackground(HWND hDialog, HDC hdc, LPCWSTR lpwTitle)
{
    RECT rcClient;
    GetClientRect(hDialog, &rcClient);
    RECT rcTitle = rcClient;
    rcTitle.bottom = rcTitle.top + DIALOG_TITLE_HEIGHT;
    RECT rcFace = rcClient;
    rcFace.top = rcTitle.bottom;
    // Each band falls back independently, so a skin with only one part still draws the other part
    // in system colours.
    if (!DrawSkinPartStretched(hdc, rcTitle, SKIN_DIALOG_TITLE)) {
        FillRect(hdc, &rcTitle, GetSysColorBrush(COLOR_ACTIVECAPTION));
    }
    if (!DrawSkinPartStretched(hdc, rcFace, SKIN_DIALOG_FACE)) {
        FillRect(hdc, &rcFace, GetSysColorBrush(COLOR_BTNFACE));
    }
    if (lpwTitle != nullptr && *lpwTitle != L'\0') {
        const int nOldMode = SetBkMode(hdc, TRANSPARENT);
        // White text suits the skin's title band; without a skin the system caption-text colour
        // matches COLOR_ACTIVECAPTION.
        const COLORREF crOld = SetTextColor(hdc, IsSkinLoaded() ? RGB(255, 255, 255) : GetSysColor(COLOR_CAPTIONTEXT));
        HGDIOBJ hOldFont = SelectObject(hdc, GetThemeFont(-14, TRUE));
        RECT rcText = rcTitle;
        rcText.left += 12;
        DrawTextW(hdc, lpwTitle, -1, &rcText, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX | DT_END_ELLIPSIS);
        // The mode, colour and font are restored because hdc belongs to the dialog's erase
        // message, not to this object.
        SelectObject(hdc, hOldFont);
        SetTextColor(hdc, crOld);
        SetBkMode(hdc, nOldMode);
    }
}

HBRUSH DialogSkin::ControlColour(HDC hdc)
{
    const COLORREF crFace = FaceColour();
    // The brush is rebuilt when the sampled colour differs, for example after a skin change. The
    // old brush is deleted before the new one replaces it.
    if (m_hFaceBrush == NULL || crFace != m_crFace) {
        if (m_hFaceBrush != NULL) {
            DeleteObject(m_hFaceBrush);
        }
        m_hFaceBrush = CreateSolidBrush(crFace);
        m_crFace = crFace;
    }
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, GetSysColor(COLOR_BTNTEXT));
    return m_hFaceBrush;
}

void DialogSkin::DrawButton(const DRAWITEMSTRUCT* pItem, LPCWSTR lpwText)
{
    // Here ODS_FOCUS selects face 1, the hover slot of the strip.
    int nFace = 0;  // normal, hover, pressed, disabled
    if (pItem->itemState & ODS_DISABLED) {
        nFace = 3;
    } else if (pItem->itemState & ODS_SELECTED) {
        nFace = 2;
    } else if (pItem->itemState & ODS_FOCUS) {
        nFace = 1;
    }
    // Face n spans x from SKIN_BUTTONS_X + n * SKIN_BUTTON_WIDTH for one button width. For
    // example, a pressed button (face 2) takes the third slot.
    const RECT rcFace = {SKIN_BUTTONS_X + nFace * SKIN_BUTTON_WIDTH, SKIN_BUTTONS_Y,
                         SKIN_BUTTONS_X + (nFace + 1) * SKIN_BUTTON_WIDTH, SKIN_BUTTONS_Y + SKIN_BUTTON_HEIGHT};
    const bool bSkin = DrawSkinPartStretched(pItem->hDC, pItem->rcItem, rcFace) != FALSE;
    if (!bSkin) {
        RECT rc = pItem->rcItem;
        DrawFrameControl(pItem->hDC, &rc, DFC_BUTTON,
                         DFCS_BUTTONPUSH | ((pItem->itemState & ODS_SELECTED) ? DFCS_PUSHED : 0));
    }
    const int nOldMode = SetBkMode(pItem->hDC, TRANSPARENT);
    const COLORREF crOld = SetTextColor(pItem->hDC, bSkin ? RGB(255, 255, 255) : GetSysColor(COLOR_BTNTEXT));
    HGDIOBJ hOldFont = SelectObject(pItem->hDC, GetThemeFont(-12, FALSE));
    RECT rcText = pItem->rcItem;
    DrawTextW(pItem->hDC, lpwText, -1, &rcText, DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX);
    SelectObject(pItem->hDC, hOldFont);
    SetTextColor(pItem->hDC, crOld);
    SetBkMode(pItem->hDC, nOldMode);
}

LRESULT DialogSkin::HitTest(HWND hDialog, LPARAM lParam)
{
    // The coordinates are cast to short so that negative screen coordinates on monitors left of or
    // above the primary one keep their sign.
    POINT pt = {static_cast<short>(LOWORD(lParam)), static_cast<short>(HIWORD(lParam))};
    ScreenToClient(hDialog, &pt);
    // Only y in [0, DIALOG_TITLE_HEIGHT) returns HTCAPTION, letting a drag there move the dialog;
    // any other point, including one above the client area, returns HTCLIENT.
    return pt.y >= 0 && pt.y < DIALOG_TITLE_HEIGHT ? HTCAPTION : HTCLIENT;
}
