// The tray window (tray thread): the notification-area icon, its balloons,
// the pop-up control panel and the announcement window it owns.
#pragma once

#include <windows.h>

#include "ui/AppContext.h"

// The tray window's title, by which tests find it. (The main window's title
// is the product name; the tray window must not share it.)
constexpr wchar_t kTrayWindowTitle[] = L"VardenAssistantTray";
// The notification icon's id.
constexpr UINT TRAY_ICON_ID = 1;

// Runs the tray window as a modal dialog until WM_CLOSE with lParam 1 ends
// it; the tray thread's body. When the window cannot be created at all, the
// failure is traced and the terminate event set, so that the process ends
// instead of waiting for a tray window that never comes.
void RunTrayWindow(HINSTANCE hInstance, TrayThreadContext* pstContext);
