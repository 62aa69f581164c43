/*
 * Gives every command UTF-8 output, one error format and option parsing. Text goes from Print,
 * PrintLine and PrintErrorLine through WriteUtf8 to the standard handles. Fail and UsageError
 * build the failure output; Fail reads the JSON switch that SetJsonRun stores in g_bJsonRun, so
 * the dispatcher must call SetJsonRun before any command fails. TakeOption and TakeFlag remove
 * what they recognise from the args vector, so whatever is left afterwards counts as an unexpected
 * argument.
 */
#include "Cli.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace cli {

namespace {

// The whole text is converted first, and a failed conversion prints nothing. The bytes are then
// written in a loop that moves forward by the count actually written and stops on a failed or
// zero-byte write.
void WriteUtf8(DWORD dwStdHandle, const std::wstring& text)
{
    std::string utf8;
    if (FAILED(UTF16ToUTF8(text.data(), text.size(), utf8))) {
        return;
    }
    HANDLE hOut = GetStdHandle(dwStdHandle);
    DWORD cbWritten = 0;
    size_t offset = 0;
    while (offset < utf8.size()) {
        // Each write is capped at 1 MiB so the count fits a DWORD; for example, 2.5 MiB of UTF-8
        // takes three writes.
        const DWORD cbChunk = static_cast<DWORD>(std::min<size_t>(utf8.size() - offset, 1 << 20));
        if (!WriteFile(hOut, utf8.data() + offset, cbChunk, &cbWritten, NULL) || cbWritten == 0) {
            return;
        }
        offset += cbWritten;
    }
}

// Only Fail reads this flag, and only SetJsonRun sets it.
bool g_bJsonRun = false;

}  // namespace

void SetJsonRun(bool bJson) { g_bJsonRun = bJson; }

void Print(const std::wstring& text) { WriteUtf8(STD_OUTPUT_HANDLE, text); }
void PrintLine(const std::wstring& text) { WriteUtf8(STD_OUTPUT_HANDLE, text + L"\n"); }
void PrintErrorLine(const std::wstring& text) { WriteUtf8(STD_ERROR_HANDLE, text + L"\n"); }

std::wstring Format(const wchar_t* format, ...)
{
    wchar_t wszBuffer[2048] = {};
    va_list args;
    va_start(args, format);
    // At most 2047 characters are formatted. The last element of the zeroed buffer is never
    // written, so longer output is cut off but still terminated.
    _vsnwprintf(wszBuffer, 2047, format, args);
    va_end(args);
    return wszBuffer;
}

// An empty text is replaced by the system description of hr, with its trailing "(0x...)" and
// spaces removed, or by "failed" when there is none. The code is always printed as eight hex
// digits, for example E_FAIL gives "0x80004005". The return value is always 1.
int Fail(HRESULT hr, const std::wstring& text)
{
    std::wstring message = text;
    if (message.empty()) {
        LPWSTR lpwDescription = NULL;
        if (SUCCEEDED(GetLastErrorDesc(hr, &lpwDescription)) && lpwDescription != NULL) {
            message = lpwDescription;
            FreeBuffer(lpwDescription);
            // The description ends in "(0x........)", which the line already shows.
            const size_t open = message.rfind(L"(0x");
            // rfind cuts at the last "(0x" only, so any earlier parentheses in the description
            // stay.
            if (open != std::wstring::npos) {
                message.erase(open);
            }
            while (!message.empty() && iswspace(message.back())) {
                message.pop_back();
            }
        }
        if (message.empty()) {
            message = L"failed";
        }
    }
    const std::wstring code = Format(L"0x%08X", static_cast<unsigned>(hr));
    if (g_bJsonRun) {
        JsonWriter json;
        json.BeginObject().Key(L"code").String(code).Key(L"message").String(message).EndObject();
        PrintLine(json.Text());
    } else {
        PrintErrorLine(L"error " + code + L": " + message);
    }
    return 1;
}

namespace {

// The usage lines of a command: its forms, each with the lines that explain
// it indented below.
void PrintUsage(void (*print)(const std::wstring&), const Command& command)
{
    std::vector<std::wstring> lines;
    SplitStrings(command.usage, L"\n", lines);
    const std::wstring name = command.name;
    for (const auto& line : lines) {
        // A form begins with the command's name; the lines after it explain.
        const bool bForm = line.compare(0, name.size(), name) == 0;
        print((bForm ? L"  vardenctl " : L"            ") + line);
    }
}

}  // namespace

int UsageError(const Command& command, const std::wstring& message)
{
    PrintErrorLine(L"vardenctl " + std::wstring(command.name) + L": " + message);
    PrintErrorLine(L"usage:");
    PrintUsage(PrintErrorLine, command);
    PrintErrorLine(L"Try 'vardenctl " + std::wstring(command.name) + L" --help'.");
    // Usage mistakes exit with 2, which keeps them apart from Fail's 1.
    return 2;
}

void PrintCommandHelp(const Command& command)
{
    PrintLine(L"usage:");
    PrintUsage([](const std::wstring& line) { PrintLine(line); }, command);
    PrintLine();
    PrintLine(L"OPTIONS: --program-dir DIR, --trace FILE, --server URL (see vardenctl --help).");
}

// Only the first occurrence is taken. When the name is absent the result is true and *pValue is
// left as it was, so callers set defaults beforehand. The next argument is taken as the value
// whatever it looks like: {"--cn","Bob","x"} gives "Bob" and leaves {"x"}, and a trailing "--cn"
// returns false and leaves args as they were.
bool TakeOption(Args& args, const wchar_t* lpwName, std::wstring* pValue, bool* pbFound)
{
    if (pbFound != nullptr) {
        *pbFound = false;
    }
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == lpwName) {
            if (i + 1 >= args.size() || args[i + 1].empty()) {
                return false;
            }
            *pValue = args[i + 1];
            if (pbFound != nullptr) {
                *pbFound = true;
            }
            args.erase(args.begin() + static_cast<ptrdiff_t>(i), args.begin() + static_cast<ptrdiff_t>(i) + 2);
            return true;
        }
    }
    return true;
}

// Only one occurrence is removed, so a repeated flag stays behind as a leftover argument.
bool TakeFlag(Args& args, const wchar_t* flag)
{
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (*it == flag) {
            args.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace cli
