// The settings dialog (title-bar button 1011): run at log-on, scan after
// start-up, hide to tray on close, update frequency, display language. It
// belongs to the user-interface thread and is owned by the main window, which
// creates it hidden and shows it.
#pragma once

#include <windows.h>
#include <string>

#include "ui/AppContext.h"

// Creates the dialog hidden; null when it cannot be created. The dialog
// lives until its owner is destroyed.
HWND CreateSettingsDialog(HINSTANCE hInstance, HWND hOwner, RunContext* pstContext);
// Shows the dialog with the current settings, texts in the current language.
void ShowSettingsDialog(HWND hDialog);

// ---- Run at log-on ------------------------------------------------------------------

// The value "VardenAssistantTool" under HKEY_LOCAL_MACHINE
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Run".
extern const wchar_t kRunKeyPath[];
extern const wchar_t kRunValueName[];

// The command the value holds: the program's full path in quotes, a space
// and "-min". An empty path or one holding a quote gives 0x80070057.
HRESULT FormatRunAtLogonCommand(LPCWSTR lpwProgramPath, std::wstring& command);
// On: writes the command for lpwProgramPath (null: this program's file) when
// the value is missing or different. Off: deletes the value when present.
HRESULT SetRunAtLogon(BOOL bOn, LPCWSTR lpwProgramPath = nullptr);
// TRUE when the value is present and not empty.
BOOL IsRunAtLogonSet();
