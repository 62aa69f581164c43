// The main window (user-interface thread): 681x501 client area, no caption,
// five tabs with their pages, the title-bar buttons.
#pragma once

#include <windows.h>

#include "ui/AppContext.h"

// Creates the main window (modeless) with its pages; null when it cannot be
// created. The window stores its handle in the three contexts.
HWND CreateMainWindow(HINSTANCE hInstance, RunContext* pstContext);
