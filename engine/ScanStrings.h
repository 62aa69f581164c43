// The scan's texts in the three user-interface languages, by string id (the
// string tables of platform/UIStrings.h), and the lines built from them:
// detail rows and the summary of a pass.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "engine/ScanRun.h"

// The text of a string id in the language (LANGUAGE_* of core/Settings.h;
// any other value is English); empty for an id the tables lack.
LPCWSTR LoadScanString(UINT uId, DWORD dwLanguage);

// The list-row text of an item id (1000 to 1008) and of a state.
LPCWSTR ScanItemTitle(DWORD dwItemId, DWORD dwLanguage);
LPCWSTR ScanStateText(DWORD dwState, DWORD dwLanguage);

// A detail row as the list shows it (a template item's row: its tag text).
std::wstring FormatScanDetailRow(const ScanDetailRow& row, DWORD dwLanguage);

// The status line of a step (SCAN_STEP_REPAIR + step during a repair), with
// the file name of the file steps; empty for a step that shows none.
std::wstring FormatScanStep(DWORD dwStep, LPCWSTR lpwFileName, DWORD dwLanguage);

// The summary of the last pass, line by line, as the page draws it (the
// score itself is drawn apart). lpwLastScanTime is the settings' 14-digit
// local time, or null.
std::vector<std::wstring> ScanSummaryLines(const ScanRun& run, DWORD dwLanguage, LPCWSTR lpwLastScanTime);
