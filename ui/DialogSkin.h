// Drawing the settings dialog and the skin chooser from the skin: the title
// band with the dialog's title, the face behind the controls, the button
// faces. Without a skin they fall back to the system's colours.
#pragma once

#include <windows.h>

class DialogSkin {
public:
    DialogSkin() = default;
    ~DialogSkin();
    DialogSkin(const DialogSkin&) = delete;
    DialogSkin& operator=(const DialogSkin&) = delete;

    // WM_ERASEBKGND: the title band with lpwTitle, the face below.
    void PaintBackground(HWND hDialog, HDC hdc, LPCWSTR lpwTitle);
    // WM_CTLCOLORSTATIC / WM_CTLCOLORBTN: the face's brush, text in the
    // skin's dark colour on a transparent background.
    HBRUSH ControlColour(HDC hdc);
    // WM_DRAWITEM of a BS_OWNERDRAW push button: a skin button face and its
    // text.
    void DrawButton(const DRAWITEMSTRUCT* pItem, LPCWSTR lpwText);
    // WM_NCHITTEST: the title band moves the dialog.
    static LRESULT HitTest(HWND hDialog, LPARAM lParam);

private:
    COLORREF FaceColour() const;

    HBRUSH m_hFaceBrush = NULL;
    COLORREF m_crFace = CLR_INVALID;
};
