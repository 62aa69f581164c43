// File, text and path helpers used by every part of the program.
#include "core/Misc.h"

#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/ProgramDir.h"
#include "platform/Step.h"

#include <objbase.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <climits>
#include <cwchar>

namespace {

// The standard Base64 alphabet, indexed by a 6-bit value; Base64Value below maps each character
// back to its index.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Given when a combined, temporary or sibling path would not fit in MAX_PATH characters including
// the terminator.
constexpr HRESULT E_TOO_LONG_PATH = HResultFromWin32Error(ERROR_FILENAME_EXCED_RANGE);  // 0x800700CE
// Given when the caller's buffer cannot hold the result, as in Wstr2Binary, the time texts,
// CombineFileURL and GetTempDirPath.
constexpr HRESULT E_SMALL_BUFFER = HResultFromWin32Error(ERROR_INSUFFICIENT_BUFFER);    // 0x8007007A

// The 6-bit value of a Base64 character, or -1 for anything outside the alphabet.
int Base64Value(unsigned char ch)
{
    // For example 'A' gives 0, 'Z' 25, 'a' 26, 'z' 51, '0' 52 and '9' 61. The padding character
    // '=' falls through to -1, so the decoder skips it like any other foreign character.
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

// A hex digit in either letter case gives its value, anything else -1. Wstr2Binary uses the -1 to
// reject the whole text before it writes a byte.
int HexValue(wchar_t ch)
{
    if (ch >= L'0' && ch <= L'9') return ch - L'0';
    if (ch >= L'a' && ch <= L'f') return ch - L'a' + 10;
    if (ch >= L'A' && ch <= L'F') return ch - L'A' + 10;
    return -1;
}

// Both slash kinds count, so paths written with '/' split at the same places as those written with
// '\'.
bool IsSeparator(wchar_t ch)
{
    return ch == L'\\' || ch == L'/';
}

// True only for an existing directory. A file, a missing path or a path whose attributes cannot be
// read all give false.
bool IsDirectory(LPCWSTR lpwPath)
{
    const DWORD dwAttributes = GetFileAttributesW(lpwPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Past the server and share names of a UNC path that starts at pos.
size_t SkipServerAndShare(const std::wstring& path, size_t pos)
{
    // Walks at most two parts, the server and then the share, and skips the separator after each.
    // For "\\srv\share\dir" starting at 2, the first part ends after "srv\" at 6 and the second
    // after "share\" at 12.
    for (int nPart = 0; nPart < 2 && pos < path.size(); ++nPart) {
        while (pos < path.size() && !IsSeparator(path[pos])) {
            ++pos;
        }
        if (pos < path.size()) {
            ++pos;
        }
    }
    return pos;
}

// Characters of the path's root, which is never created: "C:\", "\",
// "\\server\share\", "\\?\C:\", "\\?\UNC\server\share\"; 0 for a relative path.
size_t RootLength(const std::wstring& path)
{
    size_t pos = 0;
    // The "\\?\" prefix is tested first because it also begins with two separators, and the branch
    // below would take "?" as a server name. After the prefix comes either "UNC\" with a server
    // and share, or a drive parsed from position 4.
    if (path.compare(0, 4, L"\\\\?\\") == 0) {
        pos = 4;
        if (_wcsnicmp(path.c_str() + pos, L"UNC\\", 4) == 0) {
            return SkipServerAndShare(path, pos + 4);
        }
    } else if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        return SkipServerAndShare(path, 2);
    }
    // The drive is counted first and then one separator, so "C:\a" gives 3, "C:a" gives 2, "\a"
    // gives 1, "a\b" gives 0, and "\\?\C:\a" gives 4 + 2 + 1 = 7.
    if (path.size() >= pos + 2 && path[pos + 1] == L':') {
        pos += 2;
    }
    if (path.size() > pos && IsSeparator(path[pos])) {
        ++pos;
    }
    return pos;
}

// The 14 characters of a time text from a system time; years outside
// 1601..9999 do not fit the format.
HRESULT FormatTimeText(const SYSTEMTIME& st, LPWSTR lpwText, size_t cchText)
{
    // The year must have exactly four digits for the 14-character layout, and the FILETIME range
    // starts in 1601.
    if (st.wYear < 1601 || st.wYear > 9999) {
        return E_INVALIDARG;
    }
    // The text is a four-digit year followed by two digits each for month, day, hour, minute and
    // second. _snwprintf writes no terminator when the text fills the buffer exactly, so callers
    // first make sure there are at least 15 characters.
    const int cch = _snwprintf(lpwText, cchText, L"%04u%02u%02u%02u%02u%02u", st.wYear, st.wMonth, st.wDay,
                               st.wHour, st.wMinute, st.wSecond);
    return cch == 14 ? S_OK : E_INVALIDARG;
}

bool IsLeapYear(unsigned uYear)
{
    // Gregorian rule: every fourth year is a leap year, except century years not divisible by 400.
    // So 1900 is not a leap year and 2000 is.
    return (uYear % 4 == 0 && uYear % 100 != 0) || uYear % 400 == 0;
}

unsigned DaysInMonth(unsigned uYear, unsigned uMonth)
{
    // uMonth must be 1..12, because kDays[uMonth - 1] has no range check. TimeTextToFileTime
    // checks the month before it calls this.
    static const unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (uMonth == 2 && IsLeapYear(uYear)) ? 29 : kDays[uMonth - 1];
}

// Fills the folder that a CombineFilePath macro names (MAX_PATH characters).
HRESULT GetMacroFolder(LPCWSTR lpwMacro, BOOL bUseX86Folder, LPWSTR lpwFolder)
{
    TraceHelper trace("GetMacroFolder");
    int nFolder = -1;
    // Letter case is ignored. The two system-folder names give the 32-bit system folder only when
    // bUseX86Folder is set.
    if (_wcsicmp(lpwMacro, L"%SYSTEM32%") == 0 || _wcsicmp(lpwMacro, L"%SYSTEM%") == 0) {
        nFolder = bUseX86Folder ? CSIDL_SYSTEMX86 : CSIDL_SYSTEM;
    } else if (_wcsicmp(lpwMacro, L"%PROGRAMFILES%") == 0 || _wcsicmp(lpwMacro, L"%PROGRAM%") == 0 ||
               _wcsicmp(lpwMacro, L"%PROGRAMFILES(X86)%") == 0) {
        nFolder = bUseX86Folder ? CSIDL_PROGRAM_FILESX86 : CSIDL_PROGRAM_FILES;
    }
    if (nFolder != -1) {
        // SHGetFolderPathW writes up to MAX_PATH characters, which is why lpwFolder must hold that
        // many.
        STEP_HR("SHGetFolderPath", SHGetFolderPathW(NULL, nFolder, NULL, SHGFP_TYPE_CURRENT, lpwFolder));
        return S_OK;
    }
    // The temporary folder comes back without a trailing separator, as GetTempDirPath trims it.
    if (_wcsicmp(lpwMacro, L"%TEMP%") == 0) {
        STEP_HR("GetTempDirPath", GetTempDirPath(lpwFolder, MAX_PATH));
        return S_OK;
    }
    // Every other non-empty text, not only a program-directory name, resolves to the program's own
    // directory. Only an empty macro is rejected.
    STEP_IF("Check root macro", lpwMacro[0] != L'\0', E_INVALIDARG);
    STEP_HR("GetProgramDirectory", GetProgramDirectory(lpwFolder, MAX_PATH));
    return S_OK;
}

}  // namespace

// ---- Base64 and hex --------------------------------------------------------

HRESULT Base64EncodeEx(const BYTE* pbData, size_t cbData, std::string& base64)
{
    TraceHelper trace("Base64EncodeEx");
    // Null data is accepted only with a zero length, which gives an empty text.
    STEP_IF("Check parameter", pbData == NULL && cbData != 0, E_INVALIDARG);
    // The output needs four characters for every three bytes. This bound keeps (cbData + 2) / 3 *
    // 4 from overflowing size_t.
    STEP_IF("Check length", cbData > static_cast<size_t>(-1) / 2, E_OUTOFMEMORY);
    std::string text;
    text.reserve((cbData + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of three bytes forms 24 bits, read as four 6-bit indexes. Bytes 0x4D 0x61
    // 0x6E give 0x4D616E, the indexes 19, 22, 5 and 46, and the text "TWFu".
    for (; i + 3 <= cbData; i += 3) {
        const DWORD dw = (pbData[i] << 16) | (pbData[i + 1] << 8) | pbData[i + 2];
        text += kBase64Alphabet[(dw >> 18) & 0x3F];
        text += kBase64Alphabet[(dw >> 12) & 0x3F];
        text += kBase64Alphabet[(dw >> 6) & 0x3F];
        text += kBase64Alphabet[dw & 0x3F];
    }
    // One leftover byte gives two characters and "==", two leftover bytes give three characters
    // and "=". The single byte 0x4D gives indexes 19 and 16, so "TQ==".
    if (cbData - i == 1) {
        const DWORD dw = pbData[i] << 16;
        text += kBase64Alphabet[(dw >> 18) & 0x3F];
        text += kBase64Alphabet[(dw >> 12) & 0x3F];
        text += "==";
    } else if (cbData - i == 2) {
        const DWORD dw = (pbData[i] << 16) | (pbData[i + 1] << 8);
        text += kBase64Alphabet[(dw >> 18) & 0x3F];
        text += kBase64Alphabet[(dw >> 12) & 0x3F];
        text += kBase64Alphabet[(dw >> 6) & 0x3F];
        text += '=';
    }
    // The caller's string changes only here, after the whole text is built, so any earlier failure
    // leaves base64 as it was.
    base64.swap(text);
    return S_OK;
}

HRESULT Base64DecodeEx(const char* lpText, size_t cchText, std::vector<BYTE>& data)
{
    TraceHelper trace("Base64DecodeEx");
    STEP_IF("Check parameter", lpText == NULL && cchText != 0, E_INVALIDARG);
    std::vector<BYTE> bytes;
    // Three bytes for every four characters, plus room for a partial last group.
    bytes.reserve(cchText / 4 * 3 + 3);
    DWORD dwBits = 0;
    int nBits = 0;
    // Decoding stops at cchText or at the first NUL, whichever comes first. Characters outside the
    // alphabet are skipped, so '=', spaces and line breaks do not count and padding is never
    // required.
    for (size_t i = 0; i < cchText && lpText[i] != '\0'; ++i) {
        const int nValue = Base64Value(static_cast<unsigned char>(lpText[i]));
        if (nValue < 0) {
            continue;
        }
        // Bits build up six at a time. Once eight are held, the top eight become a byte and only
        // the low leftovers stay, so dwBits never exceeds 14 bits. For "TWFu": after 'W' 12 bits
        // give 0x4D with 4 bits left, 'F' gives 0x61 with 2 left, and 'u' gives 0x6E. Fewer than 8
        // trailing bits are dropped, so "TQ" gives just 0x4D.
        dwBits = (dwBits << 6) | static_cast<DWORD>(nValue);
        nBits += 6;
        if (nBits >= 8) {
            nBits -= 8;
            bytes.push_back(static_cast<BYTE>(dwBits >> nBits));
            dwBits &= (1u << nBits) - 1;
        }
    }
    data.swap(bytes);
    return S_OK;
}

HRESULT ConvertHexDataToString(const BYTE* pbData, size_t cbData, std::wstring& hex)
{
    TraceHelper trace("ConvertHexDataToString");
    STEP_IF("Check parameter", pbData == NULL && cbData != 0, E_INVALIDARG);
    // The reserve below holds cbData * 2 wide characters, which is 4 * cbData bytes; this bound
    // keeps that size from overflowing.
    STEP_IF("Check length", cbData > static_cast<size_t>(-1) / 4, E_OUTOFMEMORY);
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(cbData * 2);
    for (size_t i = 0; i < cbData; ++i) {
        // High nibble first, in lower case: 0xAB gives "ab" and 0x0F gives "0f".
        text += kDigits[pbData[i] >> 4];
        text += kDigits[pbData[i] & 0x0F];
    }
    hex.swap(text);
    return S_OK;
}

HRESULT Wstr2Binary(LPCWSTR lpwText, BYTE* pbBuffer, DWORD cbBuffer, DWORD* pcbWritten)
{
    TraceHelper trace("Wstr2Binary");
    // Zeroed first, so the caller reads 0 after any failure.
    if (pcbWritten != NULL) {
        *pcbWritten = 0;
    }
    STEP_IF("Check parameter", lpwText == NULL || (pbBuffer == NULL && cbBuffer != 0), E_INVALIDARG);
    const size_t cchText = wcslen(lpwText);
    // Two digits make one byte, and an odd count is rejected rather than padded. An empty text
    // writes nothing and reports 0 bytes.
    STEP_IF("Check text length", cchText % 2 != 0, E_INVALIDARG);
    // For example "0aFF" needs 2 bytes and gives 0x0A, 0xFF.
    STEP_IF("Check buffer size", cchText / 2 > cbBuffer, E_SMALL_BUFFER);
    for (size_t i = 0; i < cchText; ++i) {
        STEP_IF("Check hex digit", HexValue(lpwText[i]) < 0, E_INVALIDARG);
    }
    // Everything is checked: the text fits and nothing is written on failure.
    const DWORD cbData = static_cast<DWORD>(cchText / 2);
    // The first digit of each pair is the high nibble.
    for (DWORD i = 0; i < cbData; ++i) {
        pbBuffer[i] = static_cast<BYTE>((HexValue(lpwText[2 * i]) << 4) | HexValue(lpwText[2 * i + 1]));
    }
    if (pcbWritten != NULL) {
        *pcbWritten = cbData;
    }
    return S_OK;
}

// ---- UTF-8 / UTF-16 ----------------------------------------------------------

HRESULT UTF8ToUTF16(LPCSTR lpText, LPWSTR* lppwResult, DWORD* pcchResult)
{
    TraceHelper trace("UTF8ToUTF16");
    // Null input gives E_POINTER. On every later failure *lppwResult stays null.
    STEP_IF("Check parameter", lpText == NULL || lppwResult == NULL, E_POINTER);
    *lppwResult = NULL;
    if (pcchResult != NULL) {
        *pcchResult = 0;
    }
    // The count includes the terminator.
    const int cchResult = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpText, -1, NULL, 0);
    // MB_ERR_INVALID_CHARS makes invalid UTF-8 fail with the last error instead of being replaced.
    // The length -1 counts the terminator, so even an empty text needs 1 character.
    STEP_IF("MultiByteToWideChar (length)", cchResult <= 0, LastErrorResult());
    // The buffer reaches the caller only after the second conversion has filled it completely.
    UniqueBuffer<WCHAR> result(AllocateArray<WCHAR>(static_cast<size_t>(cchResult)));
    STEP_IF("New buffer", !result, E_OUTOFMEMORY);
    const int cchDone = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpText, -1, result.get(), cchResult);
    STEP_IF("MultiByteToWideChar", cchDone != cchResult, LastErrorResult());
    // The reported length leaves out the terminator: "abc" gives 3 in a buffer of 4.
    if (pcchResult != NULL) {
        *pcchResult = static_cast<DWORD>(cchResult - 1);
    }
    *lppwResult = result.release();
    return S_OK;
}

HRESULT UTF16ToUTF8(LPCWSTR lpwText, LPSTR* lppResult, DWORD* pcbResult)
{
    TraceHelper trace("UTF16ToUTF8");
    STEP_IF("Check parameter", lpwText == NULL || lppResult == NULL, E_POINTER);
    *lppResult = NULL;
    if (pcbResult != NULL) {
        *pcbResult = 0;
    }
    // WC_ERR_INVALID_CHARS makes an unpaired surrogate fail instead of being replaced. The count
    // includes the terminator, as in UTF8ToUTF16.
    const int cbResult = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpwText, -1, NULL, 0, NULL, NULL);
    STEP_IF("WideCharToMultiByte (length)", cbResult <= 0, LastErrorResult());
    UniqueBuffer<CHAR> result(AllocateArray<CHAR>(static_cast<size_t>(cbResult)));
    STEP_IF("New buffer", !result, E_OUTOFMEMORY);
    const int cbDone =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpwText, -1, result.get(), cbResult, NULL, NULL);
    STEP_IF("WideCharToMultiByte", cbDone != cbResult, LastErrorResult());
    if (pcbResult != NULL) {
        *pcbResult = static_cast<DWORD>(cbResult - 1);
    }
    *lppResult = result.release();
    return S_OK;
}

HRESULT UTF8ToUTF16(const char* lpText, size_t cbText, std::wstring& result)
{
    TraceHelper trace("UTF8ToUTF16");
    STEP_IF("Check parameter", lpText == NULL && cbText != 0, E_POINTER);
    // MultiByteToWideChar takes the length as an int, so longer input cannot be passed.
    STEP_IF("Check length", cbText > static_cast<size_t>(INT_MAX), E_INVALIDARG);
    // An empty input is answered here, since the conversion call fails when given a length of
    // zero.
    if (cbText == 0) {
        result.clear();
        return S_OK;
    }
    const int cbIn = static_cast<int>(cbText);
    // With an explicit length no terminator is counted or written, and embedded NULs convert like
    // any other character. The string is sized to the exact count.
    const int cchResult = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpText, cbIn, NULL, 0);
    STEP_IF("MultiByteToWideChar (length)", cchResult <= 0, LastErrorResult());
    std::wstring text(static_cast<size_t>(cchResult), L'\0');
    const int cchDone = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, lpText, cbIn, text.data(), cchResult);
    STEP_IF("MultiByteToWideChar", cchDone != cchResult, LastErrorResult());
    result.swap(text);
    return S_OK;
}

HRESULT UTF16ToUTF8(const wchar_t* lpwText, size_t cchText, std::string& result)
{
    TraceHelper trace("UTF16ToUTF8");
    STEP_IF("Check parameter", lpwText == NULL && cchText != 0, E_POINTER);
    // One UTF-16 unit can need up to three UTF-8 bytes, so this bound keeps the output count
    // within an int.
    STEP_IF("Check length", cchText > static_cast<size_t>(INT_MAX) / 3, E_INVALIDARG);
    if (cchText == 0) {
        result.clear();
        return S_OK;
    }
    const int cchIn = static_cast<int>(cchText);
    const int cbResult = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpwText, cchIn, NULL, 0, NULL, NULL);
    STEP_IF("WideCharToMultiByte (length)", cbResult <= 0, LastErrorResult());
    std::string text(static_cast<size_t>(cbResult), '\0');
    const int cbDone =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lpwText, cchIn, text.data(), cbResult, NULL, NULL);
    STEP_IF("WideCharToMultiByte", cbDone != cbResult, LastErrorResult());
    result.swap(text);
    return S_OK;
}

// ---- Time text ---------------------------------------------------------------

HRESULT FileTimeToTimeText(const FILETIME* pFileTime, LPWSTR lpwText, size_t cchText)
{
    TraceHelper trace("FileTimeToTimeText");
    STEP_IF("Check parameter", pFileTime == NULL || lpwText == NULL, E_INVALIDARG);
    // 14 digits plus the terminator.
    STEP_IF("Check buffer size", cchText < 15, E_SMALL_BUFFER);
    // Cleared first, so a failed conversion leaves an empty text rather than old contents.
    lpwText[0] = L'\0';
    SYSTEMTIME st = {};
    // No time-zone conversion is made: the text shows the FILETIME in whatever zone it holds,
    // unlike GetLocalTimeText.
    STEP_BOOL("FileTimeToSystemTime", FileTimeToSystemTime(pFileTime, &st));
    STEP_HR("Format time text", FormatTimeText(st, lpwText, cchText));
    return S_OK;
}

HRESULT TimeTextToFileTime(LPCWSTR lpwText, FILETIME* pFileTime)
{
    TraceHelper trace("TimeTextToFileTime");
    STEP_IF("Check parameter", lpwText == NULL || pFileTime == NULL, E_INVALIDARG);
    // Exactly 14 characters, each an ASCII digit; no separators or signs are accepted.
    STEP_IF("Check length", wcslen(lpwText) != 14, E_INVALIDARG);
    unsigned uDigits[14] = {};
    for (int i = 0; i < 14; ++i) {
        STEP_IF("Check digit", lpwText[i] < L'0' || lpwText[i] > L'9', E_INVALIDARG);
        uDigits[i] = lpwText[i] - L'0';
    }
    // Reads nCount digits from position nStart as a decimal number. Positions 8..9 holding "23"
    // give hour 23.
    auto piece = [&](int nStart, int nCount) {
        unsigned uValue = 0;
        for (int i = nStart; i < nStart + nCount; ++i) {
            uValue = uValue * 10 + uDigits[i];
        }
        return uValue;
    };
    SYSTEMTIME st = {};
    st.wYear = static_cast<WORD>(piece(0, 4));
    st.wMonth = static_cast<WORD>(piece(4, 2));
    st.wDay = static_cast<WORD>(piece(6, 2));
    st.wHour = static_cast<WORD>(piece(8, 2));
    st.wMinute = static_cast<WORD>(piece(10, 2));
    st.wSecond = static_cast<WORD>(piece(12, 2));
    // The day is checked against the month's real length, so day 29 of month 2 passes only in a
    // leap year.
    STEP_IF("Check date", st.wYear < 1601 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
                              st.wDay > DaysInMonth(st.wYear, st.wMonth),
            E_INVALIDARG);
    STEP_IF("Check time", st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59, E_INVALIDARG);
    // The text's time is taken as it stands; no zone conversion is made here either.
    STEP_BOOL("SystemTimeToFileTime", SystemTimeToFileTime(&st, pFileTime));
    return S_OK;
}

HRESULT GetLocalTimeText(LPWSTR lpwText, size_t cchText)
{
    TraceHelper trace("GetLocalTimeText");
    STEP_IF("Check parameter", lpwText == NULL, E_INVALIDARG);
    STEP_IF("Check buffer size", cchText < 15, E_SMALL_BUFFER);
    SYSTEMTIME st = {};
    // Local wall-clock time, unlike FileTimeToTimeText, which keeps the FILETIME's own zone.
    GetLocalTime(&st);
    STEP_HR("Format time text", FormatTimeText(st, lpwText, cchText));
    return S_OK;
}

// ---- Paths -------------------------------------------------------------------

HRESULT CombineFilePath(LPCWSTR lpwRelativePath, LPWSTR lpwRoot, BOOL bUseX86Folder)
{
    TraceHelper trace("CombineFilePath");
    // lpwRoot is both input, the macro, and output: on success it is overwritten with the combined
    // path, so it must hold MAX_PATH characters.
    STEP_IF("Check parameter", lpwRelativePath == NULL || lpwRoot == NULL, E_INVALIDARG);
    STEP_IF("Check root length", wcsnlen(lpwRoot, MAX_PATH) >= MAX_PATH, E_INVALIDARG);

    wchar_t wszFolder[MAX_PATH] = {};
    STEP_HR("GetMacroFolder", GetMacroFolder(lpwRoot, bUseX86Folder, wszFolder));

    LPCWSTR lpwRelative = lpwRelativePath;
    // Only one leading separator is dropped. With it kept, PathCombineW would join the relative
    // part to the folder's drive root instead of to the folder.
    if (IsSeparator(lpwRelative[0])) {
        ++lpwRelative;
    }
    // PathCombineW takes inputs of at most MAX_PATH characters; a longer
    // relative path cannot give a result that fits either.
    STEP_IF("Check relative path length", wcsnlen(lpwRelative, MAX_PATH) >= MAX_PATH, E_TOO_LONG_PATH);

    wchar_t wszCombined[MAX_PATH] = {};
    // PathCombineW also resolves "." and ".." parts, and returns NULL when the result would not
    // fit.
    STEP_IF("PathCombine", PathCombineW(wszCombined, wszFolder, lpwRelative) == NULL, E_TOO_LONG_PATH);
    // Forward slashes become backslashes only after combining, so the stored path uses a single
    // separator kind.
    for (wchar_t* p = wszCombined; *p != L'\0'; ++p) {
        if (*p == L'/') {
            *p = L'\\';
        }
    }
    STEP_IF("Check combined length", wcsnlen(wszCombined, MAX_PATH) >= MAX_PATH, E_TOO_LONG_PATH);
    wcscpy(lpwRoot, wszCombined);
    LogValue(trace.Name(), "Path", lpwRoot);
    return S_OK;
}

HRESULT CombineFileURL(LPCWSTR lpwBaseUrl, LPCWSTR lpwRelativePath, LPWSTR lpwResult)
{
    TraceHelper trace("CombineFileURL");
    STEP_IF("Check parameter", lpwBaseUrl == NULL || lpwRelativePath == NULL || lpwResult == NULL, E_INVALIDARG);
    // Exactly one '/' joins the two parts. The base gets one unless it already ends in a
    // separator, and one leading separator of the relative part is dropped: base "x/dir" and
    // "\a\b.txt" give "x/dir/a/b.txt".
    std::wstring url = lpwBaseUrl;
    if (url.empty() || !IsSeparator(url.back())) {
        url += L'/';
    }
    url += IsSeparator(lpwRelativePath[0]) ? lpwRelativePath + 1 : lpwRelativePath;
    // Backslashes from the base as well as from the relative part become '/'.
    for (wchar_t& ch : url) {
        if (ch == L'\\') {
            ch = L'/';
        }
    }
    // lpwResult must hold MAX_PATH characters; the check leaves room for the terminator.
    STEP_IF("Check URL length", url.size() >= MAX_PATH, E_SMALL_BUFFER);
    wcscpy(lpwResult, url.c_str());
    LogValue(trace.Name(), "URL", lpwResult);
    return S_OK;
}

HRESULT CreateDirectories(LPCWSTR lpwPath, BOOL bIsFilePath)
{
    TraceHelper trace("CreateDirectories");
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    LogValue(trace.Name(), "Path", lpwPath);

    std::wstring path = lpwPath;
    const size_t cchRoot = RootLength(path);
    // For example "C:\a\b\f.txt" with bIsFilePath becomes "C:\a\b\", and the trimming below turns
    // that into "C:\a\b".
    if (bIsFilePath) {
        // The part after the last separator is the file's name.
        size_t pos = path.size();
        while (pos > cchRoot && !IsSeparator(path[pos - 1])) {
            --pos;
        }
        path.resize(pos);
    }
    // Trailing separators are removed, but never into the root, so "C:\" stays whole.
    while (path.size() > cchRoot && IsSeparator(path.back())) {
        path.pop_back();
    }

    // Every prefix that ends before a separator, then the whole path.
    for (size_t pos = cchRoot; pos <= path.size(); ++pos) {
        if (pos < path.size() && !IsSeparator(path[pos])) {
            continue;
        }
        // For "C:\a\b" with root length 3, the levels are "C:\a" (at the separator at 4) and then
        // "C:\a\b" (at the end, 6). A path that is only its root creates nothing and succeeds.
        if (pos == cchRoot || IsSeparator(path[pos - 1])) {
            continue;  // the root itself, or doubled separators
        }
        const std::wstring level = path.substr(0, pos);
        // Levels are visited from the top down, so each parent exists before its child is created.
        // Existing directories are left alone.
        if (IsDirectory(level.c_str())) {
            continue;
        }
        if (!CreateDirectoryW(level.c_str(), NULL)) {
            const HRESULT hr = LastErrorResult();
            // Another thread may have made it meanwhile; a file in the way stays an error.
            STEP_IF("CreateDirectory", !IsDirectory(level.c_str()), hr);
        } else {
            LogValue(trace.Name(), "Created", level.c_str());
        }
    }
    return S_OK;
}

HRESULT GetTempDirPath(LPWSTR lpwPath, DWORD cchPath)
{
    TraceHelper trace("GetTempDirPath");
    STEP_IF("Check parameter", lpwPath == NULL || cchPath == 0, E_INVALIDARG);
    lpwPath[0] = L'\0';
    wchar_t wszTemp[MAX_PATH + 1] = {};
    // GetTempPathW returns the length without the terminator when it fits, or the size it needs
    // when it does not; a value above MAX_PATH therefore means it did not fit.
    const DWORD cchTemp = GetTempPathW(MAX_PATH + 1, wszTemp);
    STEP_IF("GetTempPath", cchTemp == 0, LastErrorResult());
    STEP_IF("Check temporary path length", cchTemp > MAX_PATH, E_TOO_LONG_PATH);
    // "C:\Temp\" becomes "C:\Temp", while a bare "C:\" keeps its separator.
    size_t cch = cchTemp;
    // Keep "C:\" whole.
    while (cch > 3 && IsSeparator(wszTemp[cch - 1])) {
        wszTemp[--cch] = L'\0';
    }
    // cch must be below cchPath so that the terminator fits too.
    STEP_IF("Check buffer size", cch >= cchPath, E_SMALL_BUFFER);
    wcscpy(lpwPath, wszTemp);
    return S_OK;
}

HRESULT CreateGUIDStr(std::wstring& guid)
{
    TraceHelper trace("CreateGUIDStr");
    GUID id = {};
    STEP_HR("CoCreateGuid", CoCreateGuid(&id));
    wchar_t wszGuid[40] = {};
    // The braced text has 38 characters plus the terminator, so 40 is enough. StringFromGUID2
    // returns 0 only when the buffer is too small.
    STEP_IF("StringFromGUID2", StringFromGUID2(id, wszGuid, 40) == 0, E_FAIL);
    guid = wszGuid;
    return S_OK;
}

HRESULT MakeUniqueSiblingPath(LPCWSTR lpwNearPath, LPCWSTR lpwSuffix, std::wstring& path)
{
    TraceHelper trace("MakeUniqueSiblingPath");
    STEP_IF("Check parameter", lpwNearPath == NULL || lpwNearPath[0] == L'\0', E_INVALIDARG);
    const size_t cchNear = wcslen(lpwNearPath);
    // The path must name a file, not end in a separator or in ':' as a bare drive does; cchNear is
    // at least 1 here.
    STEP_IF("Check file name", IsSeparator(lpwNearPath[cchNear - 1]) || lpwNearPath[cchNear - 1] == L':',
            E_INVALIDARG);
    std::wstring guid;
    STEP_HR("CreateGUIDStr", CreateGUIDStr(guid));
    // "C:\d\f.bin" with suffix ".tmp" gives "C:\d\f.bin.{…}.tmp" in the same folder, with the new
    // GUID in braces; the uniqueness comes from that GUID.
    std::wstring result = lpwNearPath;
    result += L'.';
    result += guid;
    if (lpwSuffix != NULL) {
        result += lpwSuffix;
    }
    STEP_IF("Check path length", result.size() >= MAX_PATH, E_TOO_LONG_PATH);
    path.swap(result);
    LogValue(trace.Name(), "Path", path.c_str());
    return S_OK;
}

// ---- Strings and files -------------------------------------------------------

HRESULT SplitStrings(const std::wstring& text, LPCWSTR lpwDelimiter, std::vector<std::wstring>& pieces)
{
    TraceHelper trace("SplitStrings");
    // An empty delimiter is rejected because find would match it at start every time without
    // advancing.
    STEP_IF("Check parameter", lpwDelimiter == NULL || lpwDelimiter[0] == L'\0', E_INVALIDARG);
    const std::wstring delimiter = lpwDelimiter;
    std::vector<std::wstring> result;
    size_t start = 0;
    for (;;) {
        // There is always at least one piece, and delimiters at either end or side by side give
        // empty pieces: "a,,b," with "," gives "a", "", "b" and "". An empty text gives one empty
        // piece.
        const size_t found = text.find(delimiter, start);
        if (found == std::wstring::npos) {
            result.push_back(text.substr(start));
            break;
        }
        result.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
    pieces.swap(result);
    return S_OK;
}

HRESULT ReadFileSimple(LPCWSTR lpwPath, BYTE** ppbData, DWORD* pcbData, DWORD cbLimit)
{
    TraceHelper trace("ReadFileSimple");
    STEP_IF("Check parameter", lpwPath == NULL || ppbData == NULL || pcbData == NULL, E_INVALIDARG);
    *ppbData = NULL;
    *pcbData = 0;
    LogValue(trace.Name(), "Path", lpwPath);

    // FILE_SHARE_READ lets others read the file while it is open, but not write to it or delete
    // it.
    UniqueFile file(CreateFileW(lpwPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, NULL));
    STEP_IF("CreateFile", !file, LastErrorResult());
    LARGE_INTEGER liSize = {};
    STEP_BOOL("GetFileSizeEx", GetFileSizeEx(file.get(), &liSize));
    // Two zero bytes follow the data, so the size must leave room for them.
    STEP_IF("Check file size", liSize.QuadPart > cbLimit || liSize.QuadPart > 0xFFFFFFFDLL, VARDEN_E_FILE_TOO_LARGE);

    // The size checks above run on the 64-bit size before it is narrowed to a DWORD.
    const DWORD cbFile = static_cast<DWORD>(liSize.QuadPart);
    UniqueBuffer<BYTE> data(static_cast<BYTE*>(AllocateBuffer(static_cast<size_t>(cbFile) + 2)));
    STEP_IF("New buffer", !data, E_OUTOFMEMORY);
    DWORD cbRead = 0;
    // ReadFile may return fewer bytes than asked, so reads repeat. *pcbData reports the bytes
    // actually read, which can be fewer than the size at open.
    while (cbRead < cbFile) {
        DWORD cbChunk = 0;
        STEP_BOOL("ReadFile", ReadFile(file.get(), data.get() + cbRead, cbFile - cbRead, &cbChunk, NULL));
        if (cbChunk == 0) {
            break;  // the file shrank while we read it
        }
        cbRead += cbChunk;
    }
    *pcbData = cbRead;
    *ppbData = data.release();
    return S_OK;
}

HRESULT ChangeFileAttribute(LPCWSTR lpwPath, DWORD dwAttributes)
{
    TraceHelper trace("ChangeFileAttribute");
    STEP_IF("Check parameter", lpwPath == NULL, E_INVALIDARG);
    LogValue(trace.Name(), "Path", lpwPath);
    // SetFileAttributesW replaces all settable attributes with dwAttributes; it does not add to
    // the existing ones.
    STEP_BOOL("SetFileAttributes", SetFileAttributesW(lpwPath, dwAttributes));
    return S_OK;
}

HRESULT DeleteSpecialFile(LPCWSTR lpwPath)
{
    TraceHelper trace("DeleteSpecialFile");
    STEP_IF("Check parameter", lpwPath == NULL || lpwPath[0] == L'\0', E_INVALIDARG);
    LogValue(trace.Name(), "Path", lpwPath);
    const DWORD dwAttributes = GetFileAttributesW(lpwPath);
    // A missing file or folder counts as already deleted; any other error reading the attributes
    // is returned.
    if (dwAttributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD dwError = GetLastError();
        STEP_IF("GetFileAttributes", dwError != ERROR_FILE_NOT_FOUND && dwError != ERROR_PATH_NOT_FOUND,
                LastErrorResult());
        return S_OK;  // nothing to delete
    }
    // Directories are refused with access denied; only files are deleted.
    STEP_IF("Check file", dwAttributes & FILE_ATTRIBUTE_DIRECTORY, HResultFromWin32Error(ERROR_ACCESS_DENIED));
    // The attributes are reset first, because DeleteFileW fails on a read-only file. If the delete
    // then fails, the attributes stay normal.
    STEP_BOOL("SetFileAttributes", SetFileAttributesW(lpwPath, FILE_ATTRIBUTE_NORMAL));
    STEP_BOOL("DeleteFile", DeleteFileW(lpwPath));
    return S_OK;
}

bool FileExists(LPCWSTR lpwPath)
{
    TraceHelper trace("FileExists");
    if (lpwPath == NULL || lpwPath[0] == L'\0') {
        return false;
    }
    // Any error from GetFileAttributesW, not only a missing path, gives false, and so does a
    // directory.
    const DWORD dwAttributes = GetFileAttributesW(lpwPath);
    return dwAttributes != INVALID_FILE_ATTRIBUTES && !(dwAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

HRESULT ParseDecimalDword(LPCWSTR lpwText, DWORD* pdwValue)
{
    // No sign, spaces or empty text are accepted, though leading zeros are.
    if (lpwText == NULL || lpwText[0] == L'\0' || pdwValue == NULL) {
        return E_INVALIDARG;
    }
    unsigned long long value = 0;
    for (LPCWSTR p = lpwText; *p != L'\0'; ++p) {
        if (*p < L'0' || *p > L'9') {
            return E_INVALIDARG;
        }
        value = value * 10 + static_cast<unsigned>(*p - L'0');
        // The check runs after each digit, and value is at most 0xFFFFFFFF before the multiply, so
        // the 64-bit value cannot wrap. "4294967295" is accepted, "4294967296" gives E_INVALIDARG,
        // and *pdwValue is written only on success.
        if (value > 0xFFFFFFFFULL) {
            return E_INVALIDARG;
        }
    }
    *pdwValue = static_cast<DWORD>(value);
    return S_OK;
}
