// The user-interface texts: the string tables of the three languages that
// are linked into the program (platform/strings/), looked up by string id
// (platform/StringIds.h) in the table of one exact language.
//
// The tables are read once, on first use, from the module that holds this
// code; afterwards every lookup reads fixed data, so any thread may call.
// Texts are never taken from another language's table: an id that the asked
// table lacks is absent, whatever the thread's or the system's UI language.
#pragma once

#include <windows.h>

#include "platform/StringIds.h"

// The language id of a language index (0 Simplified Chinese 2052,
// 1 Traditional Chinese 1028, 2 English 1033); 0 for any other index.
LANGID UIStringLanguageId(DWORD dwLanguage);

// The text of the id in the table of exactly that language id, zero
// terminated and valid for the life of the process; null when that table has
// no such id (or no text for it).
LPCWSTR FindUIString(UINT uId, LANGID wLanguage);

// The text of the id in the language of the index; an empty text when the
// table has no such id or the index is none of the three.
LPCWSTR LoadResString(UINT uId, DWORD dwLanguage);
