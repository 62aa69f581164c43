#include "Cli.h"

#include "core/Misc.h"
#include "platform/Memory.h"
#include "platform/Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cwchar>

namespace cli {

namespace {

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
        const DWORD cbChunk = static_cast<DWORD>(std::min<size_t>(utf8.size() - offset, 1 << 20));
        if (!WriteFile(hOut, utf8.data() + offset, cbChunk, &cbWritten, NULL) || cbWritten == 0) {
            return;
        }
        offset += cbWritten;
    }
}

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
    _vsnwprintf(wszBuffer, 2047, format, args);
    va_end(args);
    return wszBuffer;
}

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
    return 2;
}

void PrintCommandHelp(const Command& command)
{
    PrintLine(L"usage:");
    PrintUsage([](const std::wstring& line) { PrintLine(line); }, command);
    PrintLine();
    PrintLine(L"OPTIONS: --program-dir DIR, --trace FILE, --server URL (see vardenctl --help).");
}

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

void JsonWriter::BeforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back()) {
            m_text += L",";
        }
        m_first.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject() { BeforeValue(); m_text += L"{"; m_first.push_back(true); return *this; }
JsonWriter& JsonWriter::EndObject() { m_first.pop_back(); m_text += L"}"; return *this; }
JsonWriter& JsonWriter::BeginArray() { BeforeValue(); m_text += L"["; m_first.push_back(true); return *this; }
JsonWriter& JsonWriter::EndArray() { m_first.pop_back(); m_text += L"]"; return *this; }

JsonWriter& JsonWriter::Key(const wchar_t* name)
{
    BeforeValue();
    AppendQuoted(name);
    m_text += L":";
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::wstring& value)
{
    BeforeValue();
    AppendQuoted(value);
    return *this;
}

void JsonWriter::AppendQuoted(const std::wstring& value)
{
    m_text += L"\"";
    for (wchar_t c : value) {
        switch (c) {
        case L'"': m_text += L"\\\""; break;
        case L'\\': m_text += L"\\\\"; break;
        case L'\n': m_text += L"\\n"; break;
        case L'\r': m_text += L"\\r"; break;
        case L'\t': m_text += L"\\t"; break;
        default:
            if (c < 0x20) {
                m_text += Format(L"\\u%04x", static_cast<unsigned>(c));
            } else {
                m_text += c;
            }
        }
    }
    m_text += L"\"";
}

JsonWriter& JsonWriter::Number(long long value)
{
    BeforeValue();
    m_text += std::to_wstring(value);
    return *this;
}

JsonWriter& JsonWriter::Real(double value)
{
    BeforeValue();
    m_text += Format(L"%.9g", value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value)
{
    BeforeValue();
    m_text += value ? L"true" : L"false";
    return *this;
}

}  // namespace cli
