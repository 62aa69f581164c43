// The program's directory: where the program's files live. It is the folder
// of the running executable unless a caller (vardenctl --program-dir, tests)
// has pointed it elsewhere.
#pragma once

#include <windows.h>
#include <string>

// Copies the directory, without a trailing backslash, into a buffer of
// cchDirectory characters (MAX_PATH is enough for any directory we accept).
HRESULT GetProgramDirectory(LPWSTR lpwDirectory, DWORD cchDirectory);

// The same as a string; empty when it cannot be determined.
std::wstring ProgramDirectory();

// Points the program's directory at lpwDirectory (made absolute, trailing
// separators dropped); null or empty returns to the executable's folder.
HRESULT SetProgramDirectory(LPCWSTR lpwDirectory);
