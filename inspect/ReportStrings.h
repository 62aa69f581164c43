// The texts of the diagnostic report and of the security lines, looked up by
// their string id (platform/StringIds.h: IDS_OPERATING_SYSTEM, IDS_VERSION,
// IDS_PRODUCT_ENABLED, ...) in the string table of the user's language.
#pragma once

#include <windows.h>

#include "platform/StringIds.h"

// The text of the id in the process-wide display language (GetLanguageIndex
// of core/Settings.h); empty for an unknown id.
LPCWSTR LoadReportString(UINT uId);

// The text of the id in the language (LANGUAGE_* of core/Settings.h); empty
// for an unknown id or language.
LPCWSTR LoadReportString(UINT uId, DWORD dwLanguage);
