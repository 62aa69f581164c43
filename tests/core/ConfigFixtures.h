// Helpers shared by the configuration tests: enciphered fixtures written
// with the program's own cipher, folder listings and trace checks.
#pragma once

#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <windows.h>
#include <string>
#include <vector>

// Bytes from lower-case or upper-case hex text.
std::string BytesFromHex(const char* lpHex);

// A deterministic byte pattern of the given length.
std::string PatternBytes(size_t cbSize);

// The names of the files in a folder, sorted.
std::vector<std::wstring> ListFolder(const std::wstring& folder);

// Enciphers `plain` into dir\name (through a plain file kept elsewhere, so
// that dir holds nothing but the result).
void WriteEnciphered(const TempDir& dir, const std::wstring& name, const std::string& plain);

// Deciphers dir\name and returns the plain text (empty on failure, which is
// also reported as a test failure).
std::string ReadDeciphered(const TempDir& dir, const std::wstring& name);

// Expects a step line that contains `fragment` (for example
// "DecryptConfigFile - CreateFile [Reason:hEncryptFile == INVALID_HANDLE_VALUE]")
// recorded with the code `code`.
void ExpectStepLine(const TraceCapture& capture, const std::wstring& fragment, HRESULT code);
