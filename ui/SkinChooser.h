// The skin chooser (title-bar button 1010): four pictures, one per skin. It
// belongs to the user-interface thread and is owned by the main window,
// which creates it hidden and shows it.
#pragma once

#include <windows.h>

#include "ui/AppContext.h"

// Creates the chooser hidden; null when it cannot be created. The chooser
// lives until its owner is destroyed.
HWND CreateSkinChooser(HINSTANCE hInstance, HWND hOwner, RunContext* pstContext);
// Shows the chooser, its title in the current language.
void ShowSkinChooser(HWND hChooser);

// The main window's WM_CHANGE_SKIN: ChangeTheme with the settings' Theme. On
// success the skin index becomes Theme, the main window and, when visible,
// the tray panel are redrawn and the settings are saved (the save's result
// is returned). On failure Theme goes back to the skin in use and the
// failure is returned; choosing the skin in use changes and saves nothing
// (0x80070057).
HRESULT OnChangeSkin(RunContext* pstContext);
