// File, text and path helpers used by every part of the program.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

// ---- Base64 and hex --------------------------------------------------------

// Standard alphabet with "=" padding. Null data with a non-zero count gives
// 0x80070057.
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
// A whole decimal number from 0 to 4294967295: digits only, no sign or
// spaces (leading zeros allowed); anything else, an empty or null text,
// 0x80070057 and *pdwValue untouched.
HRESULT ParseDecimalDword(LPCWSTR lpwText, DWORD* pdwValue);

HRESULT Wstr2Binary(LPCWSTR lpwText, BYTE* pbBuffer, DWORD cbBuffer, DWORD* pcbWritten);

// ---- UTF-8 / UTF-16 ----------------------------------------------------------

// Code page 65001 conversions into a new buffer that the caller frees with
// FreeBuffer; the length counts units without the terminator (the length
// pointer may be null). An empty input gives an empty string; a null input or
// a null result pointer 0x80004003; a failed conversion the Win32 error
// (invalid UTF-8 or a lone surrogate: 0x80070459), with the result null.
HRESULT UTF8ToUTF16(LPCSTR lpText, LPWSTR* lppwResult, DWORD* pcchResult);
HRESULT UTF16ToUTF8(LPCWSTR lpwText, LPSTR* lppResult, DWORD* pcbResult);
// The same into standard strings (lpText of cbText bytes, not terminated).
HRESULT UTF8ToUTF16(const char* lpText, size_t cbText, std::wstring& result);
HRESULT UTF16ToUTF8(const wchar_t* lpwText, size_t cchText, std::string& result);

// ---- Time text ---------------------------------------------------------------

// "YYYYMMDDhhmmss" from a file time, no time-zone change; fractions of a
// second are dropped. The buffer must hold at least 15 characters (else
// 0x8007007A); a year after 9999 gives 0x80070057.
HRESULT FileTimeToTimeText(const FILETIME* pFileTime, LPWSTR lpwText, size_t cchText);
// The six fixed-width pieces of a 14-digit text into a file time, no
// time-zone change. Anything but 14 digits forming a valid date and time from
// the year 1601 on (day checked against its month, leap years included)
// fails with 0x80070057.
HRESULT TimeTextToFileTime(LPCWSTR lpwText, FILETIME* pFileTime);
// The current local time as time text (buffer as for FileTimeToTimeText).
HRESULT GetLocalTimeText(LPWSTR lpwText, size_t cchText);

// ---- Paths -------------------------------------------------------------------

// lpwRoot (MAX_PATH characters) holds a folder macro on entry ("%SYSTEM32%",
// "%SYSTEM%", "%PROGRAMFILES%", "%PROGRAM%", "%PROGRAMFILES(X86)%", "%TEMP%",
// or empty for the program's directory; case-insensitive) and the combined
// path on return. bUseX86Folder picks the 32-bit system and program-files
// folders (SHGetFolderPathW with CSIDL_SYSTEMX86 / CSIDL_PROGRAM_FILESX86).
// One leading '\' or '/' of the relative path is dropped, the parts are joined
// with PathCombineW and every '/' becomes '\'. An unknown macro or a null
// argument gives 0x80070057; a result that does not fit MAX_PATH characters
// with its terminator gives 0x800700CE. On failure lpwRoot is unchanged.
HRESULT CombineFilePath(LPCWSTR lpwRelativePath, LPWSTR lpwRoot, BOOL bUseX86Folder);
// lpwResult (MAX_PATH characters): base, "/" unless base ends with '/' or '\',
// relative without one leading '/' or '\'; every '\' becomes '/'. A null
// argument gives 0x80070057; a URL that does not fit MAX_PATH characters with
// its terminator gives 0x8007007A and leaves lpwResult unchanged.
HRESULT CombineFileURL(LPCWSTR lpwBaseUrl, LPCWSTR lpwRelativePath, LPWSTR lpwResult);

// Creates every missing directory of lpwPath ('\' and '/' both separate;
// trailing separators are ignored; the root "C:\", "\\server\share\" or
// "\\?\C:\" is never created). Existing directories are fine; a file in the
// way fails with the error of CreateDirectoryW (0x800700B7). With
// bIsFilePath the last component is a file name and is not created. A null
// or empty path gives 0x80070057.
HRESULT CreateDirectories(LPCWSTR lpwPath, BOOL bIsFilePath);

// The user's temporary directory without its trailing backslash ("C:\"
// stays whole). A buffer too small gives 0x8007007A.
HRESULT GetTempDirPath(LPWSTR lpwPath, DWORD cchPath);
// A new GUID as "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
HRESULT CreateGUIDStr(std::wstring& guid);
// A path beside lpwNearPath (same folder) whose name is unique to this call:
// lpwNearPath + "." + a new GUID string + lpwSuffix (null for none), e.g.
// "<dir>\CustomConfig.dat.{GUID}.tmp". Nothing is created. A null or empty
// path, or one that ends in a separator, gives 0x80070057; a result of
// MAX_PATH characters or more 0x800700CE.
HRESULT MakeUniqueSiblingPath(LPCWSTR lpwNearPath, LPCWSTR lpwSuffix, std::wstring& path);

// ---- Strings and files -------------------------------------------------------

// Splits at every occurrence of lpwDelimiter; empty pieces are kept, so n
// delimiters always give n + 1 pieces (an empty text gives one empty piece).
// A null or empty delimiter gives 0x80070057 and leaves pieces unchanged.
HRESULT SplitStrings(const std::wstring& text, LPCWSTR lpwDelimiter, std::vector<std::wstring>& pieces);

// Reads a whole file into a new buffer (freed with FreeBuffer), with two zero
// bytes after the data; files above cbLimit bytes fail with 0x800700DF. On
// failure *ppbData is null and *pcbData 0; a missing file gives the Win32
// error (0x80070002).
HRESULT ReadFileSimple(LPCWSTR lpwPath, BYTE** ppbData, DWORD* pcbData, DWORD cbLimit = 64 * 1024 * 1024);

// Sets the file's attributes.
HRESULT ChangeFileAttribute(LPCWSTR lpwPath, DWORD dwAttributes);
// Resets the attributes to normal and deletes the file (read-only, hidden and
// system files included); a missing file or folder on the way is success; a
// directory is not deleted (0x80070005).
HRESULT DeleteSpecialFile(LPCWSTR lpwPath);

// Whether the path names an existing file (not a directory).
bool FileExists(LPCWSTR lpwPath);

// A file that is deleted (attributes reset first) when the owner goes out of
// scope, unless Keep() was called after it was moved into place.
class TemporaryFile {
public:
    TemporaryFile() = default;
    explicit TemporaryFile(std::wstring path) : m_path(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!m_path.empty()) {
            DeleteSpecialFile(m_path.c_str());
        }
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    LPCWSTR Path() const { return m_path.c_str(); }
    void Keep() { m_path.clear(); }
    // Deletes the file owned so far and takes path instead.
    void Reset(std::wstring path = std::wstring())
    {
        if (!m_path.empty()) {
            DeleteSpecialFile(m_path.c_str());
        }
        m_path = std::move(path);
    }

private:
    std::wstring m_path;
};
