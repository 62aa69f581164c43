// The announcement window (tray thread): a small window at the bottom right
// of the work area that tells about abnormal components (WM_COMPONENT_ALERT)
// and expiring certificates (WM_CERT_EXPIRY_ALERT). It hides itself after
// ANNOUNCE_SHOW_MS or on a click on its close area.
#pragma once

#include <windows.h>

#include "ui/AppContext.h"

// The window's title, by which tests find it.
constexpr wchar_t kAnnounceWindowTitle[] = L"VardenAssistantAnnounce";
constexpr UINT_PTR ANNOUNCE_TIMER_ID = 1;
constexpr UINT ANNOUNCE_SHOW_MS = 30000;
// Longest notice text that is shown, in characters.
constexpr size_t ANNOUNCE_NOTICE_MAX_CHARS = 4096;

// Creates the window, hidden, on the calling thread; null on failure (traced).
// It lives until DestroyWindow.
HWND CreateAnnounceWindow(HINSTANCE hInstance);

// The string ids of a component alert's lines, in order: the key driver
// (8002) when its state is not normal, the plug-in (8003) when its state is
// not normal, and the hint to scan and repair (8004) after either. Returns
// how many (0 when both are normal).
int GetComponentAlertTextIds(const ComponentAlert& stAlert, UINT (&ids)[3]);
