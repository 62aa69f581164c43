// A message box drawn in the program's look (DialogSkin: the skin's title
// band, face and button faces, the theme's font), with button texts in the
// current display language. Used like MessageBoxW.
#pragma once

#include <windows.h>

// Shows the box modally and returns the chosen button's id (IDOK, IDCANCEL,
// IDYES, IDNO), or 0 when the box could not be shown.
//
// uType takes the MessageBoxW flags that matter here: the buttons MB_OK,
// MB_OKCANCEL, MB_YESNO, MB_YESNOCANCEL (other button sets show OK), the
// icons MB_ICONINFORMATION, MB_ICONWARNING, MB_ICONERROR, MB_ICONQUESTION,
// the default button MB_DEFBUTTON1-3 and MB_TOPMOST. Escape and the close
// key answer Cancel where there is a Cancel button, OK for MB_OK, and
// nothing otherwise.
//
// The box is centred over hOwner and disables it while open. An owner that is
// hidden or minimised (the main window while the program lives in the tray)
// is no place to show a box over: the box then has no owner, is centred on
// the work area and stays on top. The box's window title is lpwCaption.
int ThemedMessageBox(HWND hOwner, LPCWSTR lpwText, LPCWSTR lpwCaption, UINT uType);

// The buttons of a box type, left to right: their ids and string ids.
// Returns how many (1 to 3).
struct ThemedMessageBoxButton {
    int nId;
    UINT uTextId;
};
int GetThemedMessageBoxButtons(UINT uType, ThemedMessageBoxButton (&buttons)[3]);

// What Escape or the close key answers for a box type, 0 for nothing.
int GetThemedMessageBoxEscapeResult(UINT uType);
