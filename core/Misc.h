// File, text and path helpers used by every part of the program.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

// ---- Base64 and hex --------------------------------------------------------

// Standard alphabet with "=" padding.
HRESULT Base64EncodeEx(const BYTE* pbData, size_t cbData, std::string& base64);
// Skips every character outside the alphabet ("=" included) and stops at the
// first zero byte or after cchText characters. Trailing bits that do not make
// a whole byte are dropped.
HRESULT Base64DecodeEx(const char* lpText, size_t cchText, std::vector<BYTE>& data);

// Lower-case "%02x" per byte.
HRESULT ConvertHexDataToString(const BYTE* pbData, size_t cbData, std::wstring& hex);
// Hex text (two digits a byte, either case) into pbBuffer, never more than
// cbBuffer bytes: longer input fails with 0x8007007A and writes nothing past
// the buffer. Odd length or a non-hex digit fails with 0x80070057.
HRESULT Wstr2Binary(LPCWSTR lpwText, BYTE* pbBuffer, DWORD cbBuffer, DWORD* pcbWritten);

// ---- UTF-8 / UTF-16 ----------------------------------------------------------

// Code page 65001 conversions into a new buffer that the caller frees with
// FreeBuffer; the length counts units without the terminator. An empty input
// gives an empty string; a null input 0x80004003; a failed conversion the
// Win32 error.
HRESULT UTF8ToUTF16(LPCSTR lpText, LPWSTR* lppwResult, DWORD* pcchResult);
HRESULT UTF16ToUTF8(LPCWSTR lpwText, LPSTR* lppResult, DWORD* pcbResult);
// The same into standard strings (lpText of cbText bytes, not terminated).
HRESULT UTF8ToUTF16(const char* lpText, size_t cbText, std::wstring& result);
HRESULT UTF16ToUTF8(const wchar_t* lpwText, size_t cchText, std::string& result);

// ---- Time text ---------------------------------------------------------------

// "YYYYMMDDhhmmss" from a file time, no time-zone change; the buffer holds at
// least 15 characters.
HRESULT FileTimeToTimeText(const FILETIME* pFileTime, LPWSTR lpwText, size_t cchText);
// The six fixed-width pieces of a 14-digit text into a file time, no
// time-zone change. Anything but 14 digits forming a valid date fails with
// 0x80070057.
HRESULT TimeTextToFileTime(LPCWSTR lpwText, FILETIME* pFileTime);
// The current local time as time text.
HRESULT GetLocalTimeText(LPWSTR lpwText, size_t cchText);

// ---- Paths -------------------------------------------------------------------

// lpwRoot (MAX_PATH characters) holds a folder macro on entry ("%SYSTEM32%",
// "%SYSTEM%", "%PROGRAMFILES%", "%PROGRAM%", "%PROGRAMFILES(X86)%", "%TEMP%",
// or empty for the program's directory; case-insensitive) and the combined
// path on return. bUseX86Folder picks the 32-bit system and program-files
// folders. An unknown macro gives 0x80070057.
HRESULT CombineFilePath(LPCWSTR lpwRelativePath, LPWSTR lpwRoot, BOOL bUseX86Folder);
// lpwResult (MAX_PATH characters): base, "/" unless base ends with '/' or '\',
// relative without one leading '/' or '\'; every '\' becomes '/'.
HRESULT CombineFileURL(LPCWSTR lpwBaseUrl, LPCWSTR lpwRelativePath, LPWSTR lpwResult);

// Creates every missing directory of lpwPath. With bIsFilePath the last
// component is a file name and is not created.
HRESULT CreateDirectories(LPCWSTR lpwPath, BOOL bIsFilePath);

// The user's temporary directory without its trailing backslash.
HRESULT GetTempDirPath(LPWSTR lpwPath, DWORD cchPath);
// A new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
HRESULT CreateGUIDStr(std::wstring& guid);
// A path beside lpwNearPath (same folder) whose name is unique to this call:
// "<name>.<guid><lpwSuffix>". Nothing is created.
HRESULT MakeUniqueSiblingPath(LPCWSTR lpwNearPath, LPCWSTR lpwSuffix, std::wstring& path);

// ---- Strings and files -------------------------------------------------------

// Splits at every occurrence of lpwDelimiter; empty pieces are kept.
HRESULT SplitStrings(const std::wstring& text, LPCWSTR lpwDelimiter, std::vector<std::wstring>& pieces);

// Reads a whole file into a new buffer (freed with FreeBuffer), with two zero
// bytes after the data; files above cbLimit bytes fail with 0x800700DF.
HRESULT ReadFileSimple(LPCWSTR lpwPath, BYTE** ppbData, DWORD* pcbData, DWORD cbLimit = 64 * 1024 * 1024);

// Sets the file's attributes.
HRESULT ChangeFileAttribute(LPCWSTR lpwPath, DWORD dwAttributes);
// Resets the attributes to normal and deletes the file; a missing file is success.
HRESULT DeleteSpecialFile(LPCWSTR lpwPath);

// Whether the path names an existing file (not a directory).
bool FileExists(LPCWSTR lpwPath);
