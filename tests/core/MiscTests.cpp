/*
 * Checks the shared helpers against fixed inputs and outputs: base64 and hex conversion,
 * UTF-8/UTF-16 conversion, 14-digit time texts, path and URL joining with folder macros, directory
 * creation, GUID-based names, string splitting, whole-file reading, attribute changes, deletion
 * and decimal parsing. Each test works in its own TempDir or TempProgramDir, so the filesystem
 * cases do not interfere. Out-parameters are often primed with stale text, a junk pointer or a
 * sentinel count to show each helper overwrites or resets them. GuardedPath and guard-filled byte
 * arrays detect writes past a buffer, and TraceCapture checks which failing step was logged and
 * with which code.
 */
#include "core/Misc.h"
#include "platform/Memory.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "support/WindowsBits.h"

#include <gtest/gtest.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057);
constexpr HRESULT kPointer = static_cast<HRESULT>(0x80004003);
constexpr HRESULT kNoTranslation = static_cast<HRESULT>(0x80070459);
constexpr HRESULT kSmallBuffer = static_cast<HRESULT>(0x8007007A);
constexpr HRESULT kPathTooLong = static_cast<HRESULT>(0x800700CE);
constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7);

// Narrow casts each wide character straight to char, so non-ASCII text is garbled; it is only used
// for trace labels and failure messages.
std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end());
}

// ShellFolder asks for the folder's current path and records a failure naming the folder id if the
// call fails, still returning whatever the buffer holds.
std::wstring ShellFolder(int nFolder)
{
    wchar_t wszPath[MAX_PATH] = {};
    EXPECT_EQ(S_OK, SHGetFolderPathW(NULL, nFolder, NULL, SHGFP_TYPE_CURRENT, wszPath)) << nFolder;
    return wszPath;
}

// Trailing backslashes are stripped but the path never drops below three characters, so "C:\Temp\"
// becomes "C:\Temp" while a bare "C:\" keeps its root backslash.
std::wstring TempFolder()
{
    wchar_t wszPath[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, wszPath);
    std::wstring path = wszPath;
    while (path.size() > 3 && path.back() == L'\\') {
        path.pop_back();
    }
    return path;
}

// Whether Windows itself is 64-bit (the test program may be a 32-bit or a
// 64-bit build), as the process environment tells it.
bool Is64BitWindows()
{
    return WindowsIs64BitByEnvironment();
}

bool IsDirectoryPath(const std::wstring& path)
{
    // Attributes that cannot be read give false, as does an existing file without the directory
    // bit.
    const DWORD dw = GetFileAttributesW(path.c_str());
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsHexDigit(wchar_t ch)
{
    return (ch >= L'0' && ch <= L'9') || (ch >= L'A' && ch <= L'F') || (ch >= L'a' && ch <= L'f');
}

// A MAX_PATH buffer followed by guard characters that no call may touch.
struct GuardedPath {
    // MAX_PATH usable characters are followed by eight guard characters; the helpers under test
    // get chars as a MAX_PATH buffer, so any write at index 260 or beyond changes a guard.
    wchar_t chars[MAX_PATH + 8];
    explicit GuardedPath(const wchar_t* lpwInitial)
    {
        // Every slot, guards included, is filled with 'Z' before the initial text is copied in;
        // the initial text must be shorter than MAX_PATH.
        wmemset(chars, L'Z', MAX_PATH + 8);
        wcscpy(chars, lpwInitial);
    }
    bool GuardIntact() const
    {
        for (int i = MAX_PATH; i < MAX_PATH + 8; ++i) {
            if (chars[i] != L'Z') {
                return false;
            }
        }
        return true;
    }
};

}  // namespace

// ---- Base64 ------------------------------------------------------------------

struct Base64Case {
    const char* plain;
    const char* encoded;
};
// The seven lengths cover each padding case: one leftover byte gives "==", two give "=", and a
// multiple of three gives none.
const Base64Case kBase64Cases[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, EncodesTheStandardVectorsWithPadding)
{
    for (const auto& c : kBase64Cases) {
        SCOPED_TRACE(c.plain);
        // The "stale" start shows the encoder replaces its output string.
        std::string text = "stale";
        ASSERT_EQ(S_OK, Base64EncodeEx(reinterpret_cast<const BYTE*>(c.plain), strlen(c.plain), text));
        EXPECT_EQ(c.encoded, text);
    }
}

TEST(Base64, DecodesTheStandardVectors)
{
    for (const auto& c : kBase64Cases) {
        SCOPED_TRACE(c.encoded);
        // Starting with three bytes shows the decoder replaces the vector rather than appending.
        std::vector<BYTE> data = {1, 2, 3};
        ASSERT_EQ(S_OK, Base64DecodeEx(c.encoded, strlen(c.encoded), data));
        EXPECT_EQ(std::string(c.plain), std::string(data.begin(), data.end()));
    }
}

struct Base64NoiseCase {
    const char* text;
    size_t cch;
    const char* plain;
};

TEST(Base64, DecoderSkipsEverythingOutsideTheAlphabetAndStopsAtZero)
{
    // Each case must decode to the given text: bytes outside the alphabet, "=" included, are
    // skipped wherever they are; a zero byte or the count ends input; and "Zm9vY" gives 24 bits
    // for "foo" plus 6 more, too few for a fourth byte, so they are dropped.
    const Base64NoiseCase cases[] = {
        {"Zm9v\r\nYmFy", 10, "foobar"},           // line breaks
        {" Z m 9 v\tYm\nFy ", 16, "foobar"},      // white space anywhere
        {"Zm=9vYmFy", 9, "foobar"},               // "=" in the middle is skipped too
        {"Zm9v*Ym.Fy", 10, "foobar"},             // any other character
        {"Zm9v\0YmFy", 9, "foo"},                 // a zero byte ends the text
        {"Zm9vYmFy", 4, "foo"},                   // the count ends it as well
        {"Zm9vY", 5, "foo"},                      // bits short of a byte are dropped
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        std::vector<BYTE> data;
        ASSERT_EQ(S_OK, Base64DecodeEx(c.text, c.cch, data));
        EXPECT_EQ(std::string(c.plain), std::string(data.begin(), data.end()));
    }
}

TEST(Base64, EveryByteValueSurvivesARoundTrip)
{
    // The bytes run from 255 down to 0 so every value appears; sizes 0 to 3 cover each padding
    // remainder, and the length rule (cb+2)/3*4 gives 340 characters for 254 bytes and 344 for
    // 256.
    std::vector<BYTE> bytes;
    for (int i = 0; i < 256; ++i) {
        bytes.push_back(static_cast<BYTE>(255 - i));
    }
    for (size_t cb : {size_t(0), size_t(1), size_t(2), size_t(3), size_t(254), size_t(256)}) {
        SCOPED_TRACE(cb);
        std::string text;
        ASSERT_EQ(S_OK, Base64EncodeEx(bytes.data(), cb, text));
        EXPECT_EQ((cb + 2) / 3 * 4, text.size());
        std::vector<BYTE> back;
        ASSERT_EQ(S_OK, Base64DecodeEx(text.c_str(), text.size(), back));
        EXPECT_EQ(std::vector<BYTE>(bytes.begin(), bytes.begin() + cb), back);
    }
}

TEST(Base64, NullInputIsAnInvalidArgument)
{
    std::string text;
    std::vector<BYTE> data;
    // A null input with a nonzero length is refused before anything is read.
    EXPECT_EQ(kInvalidArg, Base64EncodeEx(NULL, 3, text));
    EXPECT_EQ(kInvalidArg, Base64DecodeEx(NULL, 3, data));
}

// ---- Hex -----------------------------------------------------------------------

TEST(Hex, BytesBecomeLowerCaseDigitPairs)
{
    // Each byte becomes two lower-case digits, with a leading zero kept; a zero length gives an
    // empty string and replaces the previous text.
    const BYTE bytes[] = {0x00, 0xAB, 0x0F, 0xF0, 0x7e};
    std::wstring hex;
    ASSERT_EQ(S_OK, ConvertHexDataToString(bytes, sizeof(bytes), hex));
    EXPECT_EQ(L"00ab0ff07e", hex);
    ASSERT_EQ(S_OK, ConvertHexDataToString(bytes, 0, hex));
    EXPECT_EQ(L"", hex);
}

TEST(Hex, Wstr2BinaryReadsEitherCase)
{
    // The count starts at 99 to show it is always written; mixed-case digits decode the same, and
    // an empty string gives zero bytes with S_OK.
    BYTE buffer[8] = {};
    DWORD cb = 99;
    ASSERT_EQ(S_OK, Wstr2Binary(L"00aBfF7e", buffer, sizeof(buffer), &cb));
    ASSERT_EQ(4u, cb);
    const BYTE want[] = {0x00, 0xAB, 0xFF, 0x7E};
    EXPECT_EQ(0, memcmp(want, buffer, sizeof(want)));

    ASSERT_EQ(S_OK, Wstr2Binary(L"", buffer, sizeof(buffer), &cb));
    EXPECT_EQ(0u, cb);
}

TEST(Hex, Wstr2BinaryRoundTripsConvertHexDataToString)
{
    // The values i*7+3 wrap modulo 256, giving 200 varied bytes and a 400-digit string that must
    // decode back byte for byte.
    BYTE bytes[200];
    for (int i = 0; i < 200; ++i) {
        bytes[i] = static_cast<BYTE>(i * 7 + 3);
    }
    std::wstring hex;
    ASSERT_EQ(S_OK, ConvertHexDataToString(bytes, sizeof(bytes), hex));
    BYTE back[200] = {};
    DWORD cb = 0;
    ASSERT_EQ(S_OK, Wstr2Binary(hex.c_str(), back, sizeof(back), &cb));
    EXPECT_EQ(200u, cb);
    EXPECT_EQ(0, memcmp(bytes, back, sizeof(bytes)));
}

struct HexFailCase {
    const wchar_t* text;
    HRESULT want;
};

TEST(Hex, Wstr2BinaryNeverWritesPastItsBuffer)
{
    // Four usable bytes between guards.
    const HexFailCase cases[] = {
        {L"0102030405", kSmallBuffer},    // one byte too many
        {L"01020304050607080910", kSmallBuffer},
        {L"0102030", kInvalidArg},        // odd length
        {L"01g203", kInvalidArg},         // not a hex digit
        {L"01 02", kInvalidArg},
    };
    // The usable four bytes are area[4] to area[7], with 0xCC guards on both sides. On a bad
    // length or a bad digit nothing may be written, not even the bytes that would fit, and the
    // count is reset to 0, so the text must be fully checked before the first byte is stored.
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        BYTE area[12];
        memset(area, 0xCC, sizeof(area));
        DWORD cb = 99;
        EXPECT_EQ(c.want, Wstr2Binary(c.text, area + 4, 4, &cb));
        EXPECT_EQ(0u, cb);
        for (BYTE b : area) {
            EXPECT_EQ(0xCC, b);  // nothing written at all, guards included
        }
    }

    BYTE area[12];
    memset(area, 0xCC, sizeof(area));
    DWORD cb = 0;
    // Eight digits fill exactly four bytes, so the last byte lands in area[7] while area[3] and
    // area[8] keep their guard value.
    ASSERT_EQ(S_OK, Wstr2Binary(L"01020304", area + 4, 4, &cb));  // exactly fits
    EXPECT_EQ(4u, cb);
    EXPECT_EQ(0xCC, area[3]);
    EXPECT_EQ(0xCC, area[8]);
    EXPECT_EQ(0x04, area[7]);
}

TEST(Hex, Wstr2BinaryRejectsNullArguments)
{
    BYTE buffer[4];
    // A null text, or a null buffer with a nonzero size, is an invalid argument; a null buffer of
    // size 0 is a too-small buffer, since "01" needs one byte. The count pointer is null in all
    // three calls.
    EXPECT_EQ(kInvalidArg, Wstr2Binary(NULL, buffer, 4, NULL));
    EXPECT_EQ(kInvalidArg, Wstr2Binary(L"01", NULL, 4, NULL));
    EXPECT_EQ(kSmallBuffer, Wstr2Binary(L"01", NULL, 0, NULL));
}

// ---- UTF-8 / UTF-16 -------------------------------------------------------------

// "héllo 中文 😀": two-, three- and four-byte sequences (a surrogate pair).
const char kUtf8Sample[] = "h\xC3\xA9llo \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80";
// Written as UTF-16 code units, so the emoji is two units; wcslen gives 11 units for this text,
// against 18 UTF-8 bytes in the sample above.
const wchar_t kUtf16Sample[] = L"h\u00E9llo \u4E2D\u6587 \xD83D\xDE00";

TEST(Utf, ConvertsBothWaysIntoCallerFreedBuffers)
{
    LPWSTR lpwText = NULL;
    DWORD cch = 0;
    // The returned count excludes the terminator, which still sits at lpwText[cch].
    ASSERT_EQ(S_OK, UTF8ToUTF16(kUtf8Sample, &lpwText, &cch));
    ASSERT_NE(nullptr, lpwText);
    EXPECT_EQ(wcslen(kUtf16Sample), cch);
    EXPECT_STREQ(kUtf16Sample, lpwText);
    EXPECT_EQ(L'\0', lpwText[cch]);

    LPSTR lpText = NULL;
    DWORD cb = 0;
    // The UTF-16 result feeds the reverse conversion, so it is freed only after both are checked;
    // both buffers are released with FreeBuffer.
    ASSERT_EQ(S_OK, UTF16ToUTF8(lpwText, &lpText, &cb));
    ASSERT_NE(nullptr, lpText);
    EXPECT_EQ(strlen(kUtf8Sample), cb);
    EXPECT_STREQ(kUtf8Sample, lpText);
    FreeBuffer(lpText);
    FreeBuffer(lpwText);
}

TEST(Utf, EmptyInputGivesAnEmptyString)
{
    LPWSTR lpwText = NULL;
    // Empty input still yields an allocated, terminated buffer rather than a null pointer, and the
    // 77 sentinel is reset to 0.
    DWORD cch = 77;
    ASSERT_EQ(S_OK, UTF8ToUTF16("", &lpwText, &cch));
    ASSERT_NE(nullptr, lpwText);
    EXPECT_EQ(0u, cch);
    EXPECT_EQ(L'\0', lpwText[0]);
    FreeBuffer(lpwText);

    LPSTR lpText = NULL;
    DWORD cb = 77;
    ASSERT_EQ(S_OK, UTF16ToUTF8(L"", &lpText, &cb));
    ASSERT_NE(nullptr, lpText);
    EXPECT_EQ(0u, cb);
    EXPECT_EQ('\0', lpText[0]);
    FreeBuffer(lpText);

    std::wstring wide = L"stale";
    std::string narrow = "stale";
    // The counted string overloads with a count of 0 must clear the previous "stale" contents.
    EXPECT_EQ(S_OK, UTF8ToUTF16("", 0, wide));
    EXPECT_EQ(S_OK, UTF16ToUTF8(L"", 0, narrow));
    EXPECT_EQ(L"", wide);
    EXPECT_EQ("", narrow);
}

TEST(Utf, NullInputIsEPointer)
{
    LPWSTR lpwText = NULL;
    LPSTR lpText = NULL;
    DWORD cch = 0;
    // Null inputs and null out-pointers give E_POINTER here, unlike the other helpers in this
    // file, which answer nulls with E_INVALIDARG.
    EXPECT_EQ(kPointer, UTF8ToUTF16(NULL, &lpwText, &cch));
    EXPECT_EQ(kPointer, UTF16ToUTF8(NULL, &lpText, &cch));
    EXPECT_EQ(kPointer, UTF8ToUTF16("x", NULL, &cch));
    EXPECT_EQ(kPointer, UTF16ToUTF8(L"x", NULL, &cch));
    std::wstring wide;
    std::string narrow;
    EXPECT_EQ(kPointer, UTF8ToUTF16(NULL, 3, wide));
    EXPECT_EQ(kPointer, UTF16ToUTF8(NULL, 3, narrow));
}

TEST(Utf, InvalidUtf8FailsWithTheWin32Error)
{
    // Each malformed sequence must fail with the Win32 no-translation code, and the junk
    // out-pointer must come back null; the counted overload must fail the same way.
    const char* const cases[] = {
        "\xC3\x28",           // a lead byte without its continuation
        "abc\xFF",            // never valid in UTF-8
        "\xE4\xB8",           // cut short
        "\xC0\xAF",           // over-long form of '/'
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        LPWSTR lpwText = reinterpret_cast<LPWSTR>(1);
        DWORD cch = 5;
        EXPECT_EQ(kNoTranslation, UTF8ToUTF16(text, &lpwText, &cch));
        EXPECT_EQ(nullptr, lpwText);
        std::wstring wide;
        EXPECT_EQ(kNoTranslation, UTF8ToUTF16(text, strlen(text), wide));
    }
}

TEST(Utf, LoneSurrogateFailsWithTheWin32Error)
{
    LPSTR lpText = NULL;
    DWORD cb = 0;
    // A lone high surrogate in the middle of text, and a lone low surrogate given with a count of
    // 1, both fail instead of being replaced with a substitute character.
    EXPECT_EQ(kNoTranslation, UTF16ToUTF8(L"a\xD800z", &lpText, &cb));
    EXPECT_EQ(nullptr, lpText);
    std::string narrow;
    EXPECT_EQ(kNoTranslation, UTF16ToUTF8(L"\xDC00", 1, narrow));
}

TEST(Utf, FailedConversionIsLoggedWithItsCode)
{
    TraceCapture capture;
    LPWSTR lpwText = NULL;
    // A null count pointer is accepted; the failing API step must be logged as a step error
    // carrying the same code that is returned.
    ASSERT_EQ(kNoTranslation, UTF8ToUTF16("\xC3\x28", &lpwText, NULL));
    TraceRecord record;
    ASSERT_TRUE(capture.FindStep(L"UTF8ToUTF16 - MultiByteToWideChar", &record));
    EXPECT_EQ(TRACE_MSG_STEP_ERROR, record.message);
    EXPECT_EQ(kNoTranslation, record.code);
}

TEST(Utf, StringVersionsTakeCountedTextWithZeros)
{
    // The counted overloads go by the length alone: the embedded zero is kept, no terminator is
    // needed after 'z', and C3 A9 becomes one UTF-16 unit, giving 4 units that convert back to the
    // same 5 bytes.
    const char bytes[] = {'a', '\0', '\xC3', '\xA9', 'z'};  // not terminated after 'z'
    std::wstring wide;
    ASSERT_EQ(S_OK, UTF8ToUTF16(bytes, sizeof(bytes), wide));
    EXPECT_EQ(std::wstring(L"a\0\u00E9z", 4), wide);
    std::string narrow;
    ASSERT_EQ(S_OK, UTF16ToUTF8(wide.data(), wide.size(), narrow));
    EXPECT_EQ(std::string(bytes, sizeof(bytes)), narrow);

    ASSERT_EQ(S_OK, UTF8ToUTF16(kUtf8Sample, strlen(kUtf8Sample), wide));
    EXPECT_EQ(kUtf16Sample, wide);
}

// ---- Time text -----------------------------------------------------------------

TEST(TimeText, RoundTripsWithoutTimeZoneChange)
{
    // Texts are yyyymmddhhmmss with 14 digits; the set includes the first year of file time, year
    // 9999 and a leap day, and each must come back unchanged.
    const wchar_t* const texts[] = {L"20261212213001", L"16010101000000", L"99991231235959",
                                    L"20240229120000", L"20000101000000"};
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(Narrow(text));
        FILETIME ft = {};
        ASSERT_EQ(S_OK, TimeTextToFileTime(text, &ft));
        wchar_t wszBack[15] = {};
        ASSERT_EQ(S_OK, FileTimeToTimeText(&ft, wszBack, 15));
        EXPECT_STREQ(text, wszBack);
    }

    // The file time is the text's fields taken as they are.
    SYSTEMTIME st = {2026, 12, 0, 12, 21, 30, 1, 0};
    FILETIME want = {};
    // The fields of st above read 2026-12-12 21:30:01, and the parsed text must match the
    // converted file time exactly, so no local-to-UTC shift is applied.
    ASSERT_TRUE(SystemTimeToFileTime(&st, &want));
    FILETIME got = {};
    ASSERT_EQ(S_OK, TimeTextToFileTime(L"20261212213001", &got));
    EXPECT_EQ(want.dwLowDateTime, got.dwLowDateTime);
    EXPECT_EQ(want.dwHighDateTime, got.dwHighDateTime);
}

TEST(TimeText, FileTimeFractionsOfASecondAreDropped)
{
    // 678 milliseconds after 05 seconds still prints "05": the fraction is cut off, not rounded.
    SYSTEMTIME st = {2026, 1, 0, 2, 3, 4, 5, 678};
    FILETIME ft = {};
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    wchar_t wszText[32] = {};
    ASSERT_EQ(S_OK, FileTimeToTimeText(&ft, wszText, 32));
    EXPECT_STREQ(L"20260102030405", wszText);
}

TEST(TimeText, BadTextsAreInvalidArguments)
{
    // Only exactly 14 ASCII digits forming a real date and time from 1601 onward are accepted;
    // month 0 or 13, 30 February, 29 February in 2023, hour 24, minute 60 and second 60 are all
    // refused.
    const wchar_t* const texts[] = {
        L"2026131201010",     // 13 digits
        L"202612122130011",   // 15 digits
        L"",
        L"2026121221300a",    // not a digit
        L"2026-12-1221300",
        L" 2026121221300",
        L"20261312010101",    // month 13
        L"20260012010101",    // month 0
        L"20261200010101",    // day 0
        L"20260230010101",    // 30 February
        L"20230229000000",    // 29 February outside a leap year
        L"20261212240000",    // hour 24
        L"20261212236000",    // minute 60
        L"20261212235960",    // second 60
        L"15991231000000",    // before file times begin
    };
    for (const wchar_t* text : texts) {
        SCOPED_TRACE(Narrow(text));
        FILETIME ft = {};
        EXPECT_EQ(kInvalidArg, TimeTextToFileTime(text, &ft));
    }
    FILETIME ft = {};
    EXPECT_EQ(kInvalidArg, TimeTextToFileTime(NULL, &ft));
    EXPECT_EQ(kInvalidArg, TimeTextToFileTime(L"20261212213001", NULL));
}

TEST(TimeText, ShortBufferIsRefused)
{
    FILETIME ft = {};
    ASSERT_EQ(S_OK, TimeTextToFileTime(L"20261212213001", &ft));
    // The buffer is filled with '#' first; 14 characters cannot hold 14 digits plus a terminator,
    // so the call fails and wszText[14] must stay '#'.
    wchar_t wszText[20];
    wmemset(wszText, L'#', 20);
    EXPECT_EQ(kSmallBuffer, FileTimeToTimeText(&ft, wszText, 14));
    EXPECT_EQ(L'#', wszText[14]);
    EXPECT_EQ(kSmallBuffer, GetLocalTimeText(wszText, 14));
}

TEST(TimeText, LocalTimeTextIsTheClockNow)
{
    SYSTEMTIME before = {};
    GetLocalTime(&before);
    wchar_t wszText[15] = {};
    ASSERT_EQ(S_OK, GetLocalTimeText(wszText, 15));
    SYSTEMTIME after = {};
    GetLocalTime(&after);

    FILETIME ftText = {}, ftBefore = {}, ftAfter = {};
    ASSERT_EQ(S_OK, TimeTextToFileTime(wszText, &ftText));
    // The text has no fraction of a second, so before is cut to whole seconds: if the clock read
    // 12:00:00.500, the text "…120000" would otherwise compare earlier than before and fail.
    before.wMilliseconds = 0;
    ASSERT_TRUE(SystemTimeToFileTime(&before, &ftBefore));
    ASSERT_TRUE(SystemTimeToFileTime(&after, &ftAfter));
    EXPECT_GE(CompareFileTime(&ftText, &ftBefore), 0);
    EXPECT_LE(CompareFileTime(&ftText, &ftAfter), 0);
}

// ---- CombineFilePath -------------------------------------------------------------

struct MacroCase {
    // Macro names match ignoring case and have aliases; "%ProgramFiles(x86)%" without the flag
    // still gives the native Program Files folder, so only the flag chooses the x86 folder.
    const wchar_t* macro;
    int nFolder;     // without the x86 flag
    int nFolderX86;  // with it
};
const MacroCase kMacros[] = {
    {L"%SYSTEM32%", CSIDL_SYSTEM, CSIDL_SYSTEMX86},
    {L"%system%", CSIDL_SYSTEM, CSIDL_SYSTEMX86},
    {L"%PROGRAMFILES%", CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86},
    {L"%Program%", CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86},
    {L"%ProgramFiles(x86)%", CSIDL_PROGRAM_FILES, CSIDL_PROGRAM_FILESX86},
};

TEST(CombineFilePath, ShellFolderMacrosWithAndWithoutTheX86Flag)
{
    for (const auto& c : kMacros) {
        for (BOOL bX86 : {FALSE, TRUE}) {
            SCOPED_TRACE(Narrow(c.macro) + (bX86 ? " x86" : ""));
            wchar_t wszRoot[MAX_PATH] = {};
            wcscpy(wszRoot, c.macro);
            // The root buffer is rewritten in place: a macro goes in and the full folder, a
            // backslash and the relative path come out.
            ASSERT_EQ(S_OK, CombineFilePath(L"Sub\\File.dll", wszRoot, bX86));
            EXPECT_EQ(ShellFolder(bX86 ? c.nFolderX86 : c.nFolder) + L"\\Sub\\File.dll", wszRoot);
        }
    }
}

TEST(CombineFilePath, X86FlagPicksSysWow64OnlyOn64BitWindows)
{
    // With an empty relative path the result is just the folder, so PathFindFileNameW gives its
    // last component.
    wchar_t wszNative[MAX_PATH] = L"%SYSTEM32%";
    wchar_t wszX86[MAX_PATH] = L"%SYSTEM32%";
    ASSERT_EQ(S_OK, CombineFilePath(L"", wszNative, FALSE));
    ASSERT_EQ(S_OK, CombineFilePath(L"", wszX86, TRUE));
    if (Is64BitWindows()) {
        EXPECT_EQ(0, _wcsicmp(L"syswow64", PathFindFileNameW(wszX86))) << Narrow(wszX86);
        EXPECT_EQ(0, _wcsicmp(L"system32", PathFindFileNameW(wszNative))) << Narrow(wszNative);
    } else {
        EXPECT_STREQ(wszNative, wszX86);
        EXPECT_EQ(0, _wcsicmp(L"system32", PathFindFileNameW(wszX86))) << Narrow(wszX86);
    }
}

TEST(CombineFilePath, TempMacroIsTheTemporaryFolderWithoutItsBackslash)
{
    // %TEMP% matches ignoring case and gives the same folder whatever the x86 flag is.
    for (const wchar_t* macro : {L"%TEMP%", L"%temp%"}) {
        for (BOOL bX86 : {FALSE, TRUE}) {
            wchar_t wszRoot[MAX_PATH] = {};
            wcscpy(wszRoot, macro);
            ASSERT_EQ(S_OK, CombineFilePath(L"a.txt", wszRoot, bX86));
            EXPECT_EQ(TempFolder() + L"\\a.txt", wszRoot);
        }
    }
}

TEST(CombineFilePath, EmptyRootIsTheProgramDirectory)
{
    // While dir lives, its Path() is what the tests expect an empty root to expand to.
    TempProgramDir dir;
    for (BOOL bX86 : {FALSE, TRUE}) {
        wchar_t wszRoot[MAX_PATH] = {};
        ASSERT_EQ(S_OK, CombineFilePath(L"xml\\XMLTemplate.xml", wszRoot, bX86));
        EXPECT_EQ(dir.Path() + L"\\xml\\XMLTemplate.xml", wszRoot);
    }
}

struct RelativeCase {
    const wchar_t* relative;
    const wchar_t* tail;  // what follows the program directory
};

TEST(CombineFilePath, DropsOneLeadingSeparatorAndTurnsSlashesIntoBackslashes)
{
    TempProgramDir dir;
    // One leading slash or backslash is dropped and a single backslash is put between folder and
    // path; forward slashes anywhere become backslashes, and an empty relative path adds nothing,
    // not even a separator.
    const RelativeCase cases[] = {
        {L"\\USBKey\\Key.dll", L"\\USBKey\\Key.dll"},
        {L"/USBKey/Key.dll", L"\\USBKey\\Key.dll"},
        {L"Download/sub\\file.exe", L"\\Download\\sub\\file.exe"},
        {L"a.ini", L"\\a.ini"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.relative));
        wchar_t wszRoot[MAX_PATH] = {};
        ASSERT_EQ(S_OK, CombineFilePath(c.relative, wszRoot, FALSE));
        EXPECT_EQ(dir.Path() + c.tail, wszRoot);
        EXPECT_EQ(nullptr, wcschr(wszRoot, L'/'));
    }
}

TEST(CombineFilePath, UnknownMacroIsAnInvalidArgumentAndLeavesRoot)
{
    // The root must be empty or exactly a known macro: an unclosed macro, a bare word, a real
    // path, a macro with a suffix or one with a leading space is refused and the buffer is left as
    // it was.
    const wchar_t* const roots[] = {L"%WINDIR%", L"%SYSTEM32", L"SYSTEM32", L"C:\\", L"%TEMP%\\x", L" %TEMP%"};
    for (const wchar_t* root : roots) {
        SCOPED_TRACE(Narrow(root));
        wchar_t wszRoot[MAX_PATH] = {};
        wcscpy(wszRoot, root);
        EXPECT_EQ(kInvalidArg, CombineFilePath(L"a.txt", wszRoot, FALSE));
        EXPECT_STREQ(root, wszRoot);
    }
}

TEST(CombineFilePath, NullArgumentsAreInvalid)
{
    wchar_t wszRoot[MAX_PATH] = {};
    EXPECT_EQ(kInvalidArg, CombineFilePath(NULL, wszRoot, FALSE));
    EXPECT_EQ(kInvalidArg, CombineFilePath(L"a", NULL, FALSE));
}

TEST(CombineFilePath, ResultLongerThanMaxPathFailsWithoutOverflow)
{
    TempProgramDir dir;
    // fits is sized so that folder, backslash and fits make MAX_PATH-1 = 259 characters plus the
    // terminator; with a 20-character folder, fits is 238 characters.
    const size_t cchDir = dir.Path().size();
    // "<dir>\<relative>" of exactly 259 characters fits with its terminator.
    const std::wstring fits(MAX_PATH - 1 - cchDir - 1, L'f');
    {
        GuardedPath root(L"");
        ASSERT_EQ(S_OK, CombineFilePath(fits.c_str(), root.chars, FALSE));
        EXPECT_EQ(dir.Path() + L"\\" + fits, root.chars);
        EXPECT_TRUE(root.GuardIntact());
    }
    // One character past the limit, and far longer inputs, must give the path-too-long code with
    // the root still empty and the guards untouched.
    const std::wstring lengths[] = {fits + L"g", std::wstring(300, L'x'), std::wstring(1000, L'y')};
    for (const auto& relative : lengths) {
        SCOPED_TRACE(relative.size());
        GuardedPath root(L"");
        EXPECT_EQ(kPathTooLong, CombineFilePath(relative.c_str(), root.chars, FALSE));
        EXPECT_STREQ(L"", root.chars);
        EXPECT_TRUE(root.GuardIntact());
    }
}

TEST(CombineFilePath, UnknownMacroIsLogged)
{
    TraceCapture capture;
    wchar_t wszRoot[MAX_PATH] = L"%NOPE%";
    ASSERT_EQ(kInvalidArg, CombineFilePath(L"a.txt", wszRoot, FALSE));
    TraceRecord record;
    // The failure is logged twice with the same code: once by the inner macro lookup step and once
    // by CombineFilePath's own step.
    ASSERT_TRUE(capture.FindStep(L"GetMacroFolder - Check root macro", &record));
    EXPECT_EQ(TRACE_MSG_STEP_ERROR, record.message);
    EXPECT_EQ(kInvalidArg, record.code);
    ASSERT_TRUE(capture.FindStep(L"CombineFilePath - GetMacroFolder", &record));
    EXPECT_EQ(kInvalidArg, record.code);
}

// ---- CombineFileURL ----------------------------------------------------------------

struct UrlCase {
    const wchar_t* base;
    const wchar_t* relative;
    const wchar_t* want;
};

TEST(CombineFileURL, JoinsWithOneSlashAndTurnsBackslashes)
{
    // Exactly one '/' joins base and relative: a trailing separator on the base and one leading
    // separator on the relative collapse into it, backslashes in either become '/', a second
    // leading slash is kept, and an empty relative still gets the '/'.
    const UrlCase cases[] = {
        {L"https://ebank.varden.test:9444/perdemo/qmtx", L"xml\\XMLTemplate.xml",
         L"https://ebank.varden.test:9444/perdemo/qmtx/xml/XMLTemplate.xml"},
        {L"https://h/base/", L"RemedraUpdateIndex.ini", L"https://h/base/RemedraUpdateIndex.ini"},
        {L"https://h/base\\", L"a\\b.cab", L"https://h/base/a/b.cab"},
        {L"https://h/base", L"/a.txt", L"https://h/base/a.txt"},
        {L"https://h/base", L"\\a.txt", L"https://h/base/a.txt"},
        {L"https://h/base/", L"\\a.txt", L"https://h/base/a.txt"},
        {L"https://h/base", L"//a.txt", L"https://h/base//a.txt"},  // only one separator is dropped
        {L"https://h/base", L"", L"https://h/base/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.base) + " + " + Narrow(c.relative));
        wchar_t wszUrl[MAX_PATH] = {};
        ASSERT_EQ(S_OK, CombineFileURL(c.base, c.relative, wszUrl));
        EXPECT_STREQ(c.want, wszUrl);
    }
}

TEST(CombineFileURL, NullArgumentsAreInvalid)
{
    wchar_t wszUrl[MAX_PATH] = {};
    EXPECT_EQ(kInvalidArg, CombineFileURL(NULL, L"a", wszUrl));
    EXPECT_EQ(kInvalidArg, CombineFileURL(L"https://h", NULL, wszUrl));
    EXPECT_EQ(kInvalidArg, CombineFileURL(L"https://h", L"a", NULL));
}

TEST(CombineFileURL, TooLongFailsWithoutOverflow)
{
    // The output has no size parameter and is treated as MAX_PATH; a 10-character base plus 249
    // characters makes 259 and fits, while one more gives the small-buffer code, unlike
    // CombineFilePath's path-too-long code.
    const std::wstring base = L"https://h/";
    const std::wstring fits(MAX_PATH - 1 - base.size(), L'a');
    {
        GuardedPath url(L"");
        ASSERT_EQ(S_OK, CombineFileURL(base.c_str(), fits.c_str(), url.chars));
        EXPECT_EQ(base + fits, url.chars);
        EXPECT_TRUE(url.GuardIntact());
    }
    for (const auto& relative : {fits + L"b", std::wstring(2000, L'c')}) {
        GuardedPath url(L"");
        EXPECT_EQ(kSmallBuffer, CombineFileURL(base.c_str(), relative.c_str(), url.chars));
        EXPECT_TRUE(url.GuardIntact());
    }
}

// ---- Directories -------------------------------------------------------------------

TEST(CreateDirectories, CreatesEveryMissingLevel)
{
    TempDir dir;
    const std::wstring deep = dir.Path() + L"\\a\\b\\c";
    // Every missing level is created, and calling again on existing levels is still S_OK.
    ASSERT_EQ(S_OK, CreateDirectories(deep.c_str(), FALSE));
    EXPECT_TRUE(IsDirectoryPath(dir.File(L"a")));
    EXPECT_TRUE(IsDirectoryPath(dir.File(L"a\\b")));
    EXPECT_TRUE(IsDirectoryPath(deep));
    // Existing levels are fine, and a deeper call only adds what is missing.
    EXPECT_EQ(S_OK, CreateDirectories(deep.c_str(), FALSE));
    EXPECT_EQ(S_OK, CreateDirectories((deep + L"\\d").c_str(), FALSE));
    EXPECT_TRUE(IsDirectoryPath(deep + L"\\d"));
}

TEST(CreateDirectories, TrailingSeparatorsAndSlashes)
{
    TempDir dir;
    // Doubled trailing backslashes, forward slashes and doubled slashes are all accepted and give
    // the same folders as single backslashes.
    ASSERT_EQ(S_OK, CreateDirectories((dir.Path() + L"\\x\\y\\\\").c_str(), FALSE));
    EXPECT_TRUE(IsDirectoryPath(dir.File(L"x\\y")));
    ASSERT_EQ(S_OK, CreateDirectories((dir.Path() + L"/s//t/").c_str(), FALSE));
    EXPECT_TRUE(IsDirectoryPath(dir.File(L"s\\t")));
}

TEST(CreateDirectories, FilePathLeavesTheFileNameAlone)
{
    TempDir dir;
    // TRUE marks the last component as a file name: only its parent folders are made, and no file
    // is created.
    ASSERT_EQ(S_OK, CreateDirectories(dir.File(L"p\\q\\file.txt").c_str(), TRUE));
    EXPECT_TRUE(IsDirectoryPath(dir.File(L"p\\q")));
    EXPECT_FALSE(dir.Exists(L"p\\q\\file.txt"));
    // A file path directly under an existing folder needs nothing.
    EXPECT_EQ(S_OK, CreateDirectories(dir.File(L"only.txt").c_str(), TRUE));
    EXPECT_FALSE(dir.Exists(L"only.txt"));
}

TEST(CreateDirectories, AFileInTheWayFails)
{
    TempDir dir;
    dir.WriteBytes(L"f", "data");
    TraceCapture capture;
    // A file named like a needed folder stops the walk with the already-exists code, logged on the
    // CreateDirectory step, and the file is not replaced.
    EXPECT_EQ(kAlreadyExists, CreateDirectories(dir.File(L"f\\g").c_str(), FALSE));
    EXPECT_FALSE(IsDirectoryPath(dir.File(L"f")));
    TraceRecord record;
    ASSERT_TRUE(capture.FindStep(L"CreateDirectories - CreateDirectory", &record));
    EXPECT_EQ(kAlreadyExists, record.code);
}

TEST(CreateDirectories, ADriveRootAloneNeedsNothing)
{
    // A drive root, a bare drive, or a file directly on a drive root leaves nothing to create and
    // succeeds.
    EXPECT_EQ(S_OK, CreateDirectories(L"C:\\", FALSE));
    EXPECT_EQ(S_OK, CreateDirectories(L"C:", FALSE));
    EXPECT_EQ(S_OK, CreateDirectories(L"C:\\file.txt", TRUE));
}

TEST(CreateDirectories, EmptyOrNullPathIsInvalid)
{
    EXPECT_EQ(kInvalidArg, CreateDirectories(NULL, FALSE));
    EXPECT_EQ(kInvalidArg, CreateDirectories(L"", TRUE));
}

TEST(GetTempDirPath, IsTheTemporaryFolderWithoutItsBackslash)
{
    wchar_t wszPath[MAX_PATH] = {};
    // The result must equal the TempFolder helper's, with no trailing backslash, and name an
    // existing folder; a 4-character buffer is too small and a null buffer is an invalid argument.
    ASSERT_EQ(S_OK, GetTempDirPath(wszPath, MAX_PATH));
    EXPECT_EQ(TempFolder(), wszPath);
    EXPECT_NE(L'\\', wszPath[wcslen(wszPath) - 1]);
    EXPECT_TRUE(IsDirectoryPath(wszPath));

    wchar_t wszSmall[4] = {};
    EXPECT_EQ(kSmallBuffer, GetTempDirPath(wszSmall, 4));
    EXPECT_EQ(kInvalidArg, GetTempDirPath(NULL, MAX_PATH));
}

TEST(CreateGUIDStr, GivesANewBracedGuidEachTime)
{
    std::wstring first, second;
    ASSERT_EQ(S_OK, CreateGUIDStr(first));
    ASSERT_EQ(S_OK, CreateGUIDStr(second));
    EXPECT_NE(first, second);
    // 38 characters: two braces, 32 hex digits and 4 dashes; with '{' at index 0 the dashes fall
    // at 9, 14, 19 and 24.
    ASSERT_EQ(38u, first.size());
    EXPECT_EQ(L'{', first[0]);
    EXPECT_EQ(L'}', first[37]);
    for (size_t i = 1; i < 37; ++i) {
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            EXPECT_EQ(L'-', first[i]);
        } else {
            EXPECT_TRUE(IsHexDigit(first[i])) << i;
        }
    }
    GUID guid = {};
    EXPECT_EQ(S_OK, CLSIDFromString(first.c_str(), &guid));
}

TEST(MakeUniqueSiblingPath, NamesAFreshFileBesideTheGivenOne)
{
    TempDir dir;
    // The name is the given path, a '.', a 38-character braced GUID and the extension, so ".tmp"
    // gives nearPath.size()+43 characters; two calls differ, nothing is created, and a null
    // extension leaves it off.
    const std::wstring nearPath = dir.File(L"CustomConfig.dat");
    std::wstring first, second;
    ASSERT_EQ(S_OK, MakeUniqueSiblingPath(nearPath.c_str(), L".tmp", first));
    ASSERT_EQ(S_OK, MakeUniqueSiblingPath(nearPath.c_str(), L".tmp", second));
    EXPECT_NE(first, second);
    ASSERT_EQ(nearPath.size() + 1 + 38 + 4, first.size());
    EXPECT_EQ(nearPath + L".{", first.substr(0, nearPath.size() + 2));
    EXPECT_EQ(L"}.tmp", first.substr(first.size() - 5));
    GUID guid = {};
    EXPECT_EQ(S_OK, CLSIDFromString(first.substr(nearPath.size() + 1, 38).c_str(), &guid));
    // Same folder, nothing created.
    EXPECT_EQ(dir.Path(), first.substr(0, first.rfind(L'\\')));
    EXPECT_FALSE(FileExists(first.c_str()));

    std::wstring bare;
    ASSERT_EQ(S_OK, MakeUniqueSiblingPath(nearPath.c_str(), NULL, bare));
    EXPECT_EQ(nearPath.size() + 1 + 38, bare.size());
}

TEST(MakeUniqueSiblingPath, NeedsAFileName)
{
    // A null, empty or folder-only path is refused and leaves the output untouched; "C:\" plus 230
    // characters is 233, and adding 43 gives 276, past the limit, hence the path-too-long code.
    std::wstring path = L"unchanged";
    EXPECT_EQ(kInvalidArg, MakeUniqueSiblingPath(NULL, L".tmp", path));
    EXPECT_EQ(kInvalidArg, MakeUniqueSiblingPath(L"", L".tmp", path));
    EXPECT_EQ(kInvalidArg, MakeUniqueSiblingPath(L"C:\\dir\\", L".tmp", path));
    EXPECT_EQ(L"unchanged", path);
    const std::wstring longName = L"C:\\" + std::wstring(230, L'n');
    EXPECT_EQ(kPathTooLong, MakeUniqueSiblingPath(longName.c_str(), L".tmp", path));
}

// ---- SplitStrings ------------------------------------------------------------------

struct SplitCase {
    const wchar_t* text;
    const wchar_t* delimiter;
    std::vector<std::wstring> want;
};

TEST(SplitStrings, SplitsAtEveryDelimiterKeepingEmptyPieces)
{
    // Every delimiter splits and empty pieces are kept, so empty text gives one empty piece; "::"
    // as a delimiter leaves the single ':' inside "2:3"; the "stale" entry shows the vector is
    // replaced.
    const SplitCase cases[] = {
        {L"a,b,c", L",", {L"a", L"b", L"c"}},
        {L"a,,b", L",", {L"a", L"", L"b"}},
        {L",a,", L",", {L"", L"a", L""}},
        {L"abc", L";", {L"abc"}},
        {L"", L",", {L""}},
        {L"1::2:3::", L"::", {L"1", L"2:3", L""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        std::vector<std::wstring> pieces = {L"stale"};
        ASSERT_EQ(S_OK, SplitStrings(c.text, c.delimiter, pieces));
        EXPECT_EQ(c.want, pieces);
    }
}

TEST(SplitStrings, EmptyDelimiterIsInvalid)
{
    // An empty or null delimiter is refused, and the vector keeps its old contents.
    std::vector<std::wstring> pieces = {L"kept"};
    EXPECT_EQ(kInvalidArg, SplitStrings(L"a,b", L"", pieces));
    EXPECT_EQ(kInvalidArg, SplitStrings(L"a,b", NULL, pieces));
    EXPECT_EQ(std::vector<std::wstring>{L"kept"}, pieces);
}

// ---- Files -------------------------------------------------------------------------

TEST(ReadFileSimple, ReadsTheWholeFileWithTwoZerosAfter)
{
    TempDir dir;
    const std::string content("ab\0cd\xFF", 6);
    // The content holds an embedded zero and a 0xFF byte, which must come back unchanged; two zero
    // bytes follow the data, and HeapSize expects a process-heap allocation of at least 8 bytes.
    dir.WriteBytes(L"data.bin", content);
    BYTE* pbData = NULL;
    DWORD cbData = 0;
    ASSERT_EQ(S_OK, ReadFileSimple(dir.File(L"data.bin").c_str(), &pbData, &cbData));
    ASSERT_NE(nullptr, pbData);
    ASSERT_EQ(6u, cbData);
    EXPECT_EQ(content, std::string(reinterpret_cast<char*>(pbData), cbData));
    EXPECT_EQ(0, pbData[6]);
    EXPECT_EQ(0, pbData[7]);
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, pbData), 8u);
    FreeBuffer(pbData);
}

TEST(ReadFileSimple, EmptyFileGivesAnEmptyTerminatedBuffer)
{
    TempDir dir;
    dir.WriteBytes(L"empty", "");
    BYTE* pbData = NULL;
    // An empty file still gives a non-null buffer holding the two zero bytes, and the 5 sentinel
    // is reset to 0.
    DWORD cbData = 5;
    ASSERT_EQ(S_OK, ReadFileSimple(dir.File(L"empty").c_str(), &pbData, &cbData));
    ASSERT_NE(nullptr, pbData);
    EXPECT_EQ(0u, cbData);
    EXPECT_EQ(0, pbData[0]);
    EXPECT_EQ(0, pbData[1]);
    FreeBuffer(pbData);
}

TEST(ReadFileSimple, FileAboveTheLimitIsRefused)
{
    TempDir dir;
    dir.WriteBytes(L"ten", "0123456789");
    TraceCapture capture;
    // The optional fourth argument is a byte limit: a 10-byte file over a limit of 9 is refused
    // with the pointer nulled, the count zeroed and the size step logged, while a limit of 10
    // reads it.
    BYTE* pbData = reinterpret_cast<BYTE*>(1);
    DWORD cbData = 5;
    EXPECT_EQ(kFileTooLarge, ReadFileSimple(dir.File(L"ten").c_str(), &pbData, &cbData, 9));
    EXPECT_EQ(nullptr, pbData);
    EXPECT_EQ(0u, cbData);
    TraceRecord record;
    ASSERT_TRUE(capture.FindStep(L"ReadFileSimple - Check file size", &record));
    EXPECT_EQ(kFileTooLarge, record.code);

    ASSERT_EQ(S_OK, ReadFileSimple(dir.File(L"ten").c_str(), &pbData, &cbData, 10));
    EXPECT_EQ(10u, cbData);
    FreeBuffer(pbData);
}

TEST(ReadFileSimple, MissingFileGivesTheWin32Error)
{
    TempDir dir;
    BYTE* pbData = NULL;
    DWORD cbData = 0;
    // A missing file passes the Win32 not-found code through with a null pointer; a null path or a
    // null data pointer is an invalid argument.
    EXPECT_EQ(kFileNotFound, ReadFileSimple(dir.File(L"missing").c_str(), &pbData, &cbData));
    EXPECT_EQ(nullptr, pbData);
    EXPECT_EQ(kInvalidArg, ReadFileSimple(NULL, &pbData, &cbData));
    EXPECT_EQ(kInvalidArg, ReadFileSimple(dir.File(L"x").c_str(), NULL, &cbData));
}

TEST(ChangeFileAttribute, SetsTheAttributes)
{
    TempDir dir;
    dir.WriteBytes(L"f.txt", "x");
    const std::wstring path = dir.File(L"f.txt");
    // The given attributes replace the current ones, so setting FILE_ATTRIBUTE_NORMAL afterwards
    // clears read-only.
    ASSERT_EQ(S_OK, ChangeFileAttribute(path.c_str(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    const DWORD dw = GetFileAttributesW(path.c_str());
    EXPECT_TRUE(dw & FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(dw & FILE_ATTRIBUTE_HIDDEN);
    ASSERT_EQ(S_OK, ChangeFileAttribute(path.c_str(), FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(kFileNotFound, ChangeFileAttribute(dir.File(L"missing").c_str(), FILE_ATTRIBUTE_NORMAL));
}

TEST(DeleteSpecialFile, DeletesReadOnlyAndHiddenFiles)
{
    TempDir dir;
    const DWORD attributes[] = {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN,
                                FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
    // Read-only, hidden and system files are all removed; the same name is rewritten for each
    // attribute set.
    for (DWORD dw : attributes) {
        SCOPED_TRACE(dw);
        dir.WriteBytes(L"victim", "x");
        ASSERT_TRUE(SetFileAttributesW(dir.File(L"victim").c_str(), dw));
        EXPECT_EQ(S_OK, DeleteSpecialFile(dir.File(L"victim").c_str()));
        EXPECT_FALSE(dir.Exists(L"victim"));
    }
}

TEST(DeleteSpecialFile, MissingFileIsSuccessAndAFolderIsNotDeleted)
{
    TempDir dir;
    // A missing file, even one inside missing folders, counts as success, while a folder gives a
    // failure code and stays in place.
    EXPECT_EQ(S_OK, DeleteSpecialFile(dir.File(L"missing").c_str()));
    EXPECT_EQ(S_OK, DeleteSpecialFile(dir.File(L"no\\such\\dir\\file").c_str()));
    ASSERT_TRUE(CreateDirectoryW(dir.File(L"sub").c_str(), NULL));
    EXPECT_LT(DeleteSpecialFile(dir.File(L"sub").c_str()), 0);
    EXPECT_TRUE(IsDirectoryPath(dir.File(L"sub")));
}

TEST(FileExists, OnlyForFiles)
{
    // FileExists is true only for an existing file: a folder, a missing path, an empty string and
    // null all give false.
    TempDir dir;
    dir.WriteBytes(L"f", "x");
    EXPECT_TRUE(FileExists(dir.File(L"f").c_str()));
    EXPECT_FALSE(FileExists(dir.Path().c_str()));
    EXPECT_FALSE(FileExists(dir.File(L"missing").c_str()));
    EXPECT_FALSE(FileExists(L""));
    EXPECT_FALSE(FileExists(NULL));
}

TEST(ParseDecimalDword, WholeNumbersUpToTheDwordLimitOnly)
{
    struct Case {
        const wchar_t* text;
        HRESULT hr;
        DWORD value;
    };
    // Only plain ASCII digits are accepted, leading zeros included, up to 4294967295; signs,
    // spaces, a hex prefix, non-ASCII digits and overflow are refused, and each failure leaves the
    // preset 7 untouched.
    const Case cases[] = {
        {L"0", S_OK, 0},
        {L"16", S_OK, 16},
        {L"4294967295", S_OK, 0xFFFFFFFFu},
        {L"000000000016", S_OK, 16},
        {L"4294967296", E_INVALIDARG, 7},
        {L"99999999999999999999999", E_INVALIDARG, 7},
        {L"", E_INVALIDARG, 7},
        {L"-1", E_INVALIDARG, 7},
        {L"+1", E_INVALIDARG, 7},
        {L" 1", E_INVALIDARG, 7},
        {L"1 ", E_INVALIDARG, 7},
        {L"0x10", E_INVALIDARG, 7},
        {L"1\x0661", E_INVALIDARG, 7},  // an Arabic-Indic digit
    };
    for (const Case& c : cases) {
        DWORD dwValue = 7;
        EXPECT_EQ(c.hr, ParseDecimalDword(c.text, &dwValue)) << c.text;
        EXPECT_EQ(c.value, dwValue) << c.text;
    }
    DWORD dwValue = 0;
    EXPECT_EQ(E_INVALIDARG, ParseDecimalDword(NULL, &dwValue));
    EXPECT_EQ(E_INVALIDARG, ParseDecimalDword(L"1", NULL));
}
