// The tray window (tray thread): the notification-area icon, its balloons,
// the pop-up control panel and the announcement window it owns.
#pragma once

#include <windows.h>

#include "ui/AppContext.h"

// Runs the tray window as a modal dialog until WM_CLOSE with lParam 1 ends
// it; the tray thread's body.
void RunTrayWindow(HINSTANCE hInstance, TrayThreadContext* pstContext);
