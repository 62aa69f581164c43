/*
 * Returns a report text by string id, in the display language or a given one.
 */
#include "ReportStrings.h"

#include "core/Settings.h"
#include "platform/UIStrings.h"

LPCWSTR LoadReportString(UINT uId)
{
    return LoadResString(uId, GetLanguageIndex());
}

LPCWSTR LoadReportString(UINT uId, DWORD dwLanguage)
{
    return LoadResString(uId, dwLanguage);
}
