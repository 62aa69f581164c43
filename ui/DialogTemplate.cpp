/*
 * Builds the template as WORDs and then packs them into DWORDs, so the returned buffer carries the
 * alignment the dialog functions expect.
 */
#include "ui/DialogTemplate.h"

#include <cstring>
#include <wchar.h>

std::vector<DWORD> BuildDialogTemplate(DWORD dwStyle, DWORD dwExStyle, LPCWSTR lpwTitle)
{
    std::vector<WORD> words(sizeof(DLGTEMPLATE) / sizeof(WORD), 0);
    DLGTEMPLATE header = {};
    // DS_SETFONT is removed because no font size or face fields are written after the title.
    header.style = dwStyle & ~DS_SETFONT;
    header.dwExtendedStyle = dwExStyle;
    std::memcpy(words.data(), &header, sizeof(header));
    words.push_back(0);  // no menu
    words.push_back(0);  // the dialog class
    const size_t cchTitle = lpwTitle != nullptr ? wcslen(lpwTitle) : 0;
    for (size_t i = 0; i < cchTitle; ++i) {
        words.push_back(static_cast<WORD>(lpwTitle[i]));
    }
    words.push_back(0);
    // The count is rounded up: for example, 11 words need 6 DWORDs, with the last half left zero.
    std::vector<DWORD> aligned((words.size() + 1) / 2, 0);
    std::memcpy(aligned.data(), words.data(), words.size() * sizeof(WORD));
    return aligned;
}
