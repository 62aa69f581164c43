// An in-memory dialog template without controls, for the windows that are run
// as dialogs and create or draw their own contents.
#pragma once

#include <windows.h>
#include <vector>

// The template: no menu, the system's dialog class, the title, size 0 (the
// dialog sizes itself in WM_INITDIALOG). Pass data() to
// DialogBoxIndirectParamW; the vector keeps the DWORD alignment it needs.
std::vector<DWORD> BuildDialogTemplate(DWORD dwStyle, DWORD dwExStyle, LPCWSTR lpwTitle);
