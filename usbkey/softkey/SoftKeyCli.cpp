/*
 * Output and error helpers shared by the softkey commands. Every line is written as UTF-8 with a
 * newline and flushed at once. g_json, set by the dispatcher through SetJsonRun, decides whether
 * failures and changed keys come out as JSON on stdout or as text. Fail returns 1 and UsageError
 * returns 2.
 */
#include "usbkey/softkey/SoftKeyCli.h"

#include <cstdio>

namespace softkey::cli {
namespace {

bool g_json = false;

// Converts with a size query first; empty or unconvertible text still prints the newline. Flushing
// each line keeps stdout and stderr in call order.
void Write(FILE* stream, const std::wstring& text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), utf8.data(), n, nullptr, nullptr);
    }
    utf8 += '\n';
    fwrite(utf8.data(), 1, utf8.size(), stream);
    fflush(stream);
}

std::wstring Hex(HRESULT hr)
{
    wchar_t text[16] = {};
    swprintf(text, 16, L"0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Every line of the usage text, split at '\n', gets the prefix 'usage: softkey '; a trailing
// newline would add one more prefixed empty line.
void PrintUsageLines(const Command& command, bool toError)
{
    std::wstring usage = command.usage;
    size_t start = 0;
    while (start <= usage.size()) {
        const size_t end = usage.find(L'\n', start);
        const std::wstring line = L"usage: softkey " + usage.substr(start, end == std::wstring::npos ? end : end - start);
        toError ? PrintErrorLine(line) : PrintLine(line);
        if (end == std::wstring::npos) {
            break;
        }
        start = end + 1;
    }
}

}  // namespace

void SetJsonRun(bool json) { g_json = json; }
bool JsonRun() { return g_json; }

void PrintLine(const std::wstring& text) { Write(stdout, text); }
void PrintErrorLine(const std::wstring& text) { Write(stderr, text); }

// Under --json the error goes to stdout as code and message; otherwise one line goes to stderr.
// Example: E_INVALIDARG prints as 0x80070057.
int Fail(HRESULT hr, const std::wstring& text)
{
    if (g_json) {
        JsonWriter json;
        json.BeginObject().Key(L"code").String(Hex(hr)).Key(L"message").String(text).EndObject();
        PrintLine(json.Text());
    } else {
        PrintErrorLine(L"softkey: error " + Hex(hr) + L": " + text);
    }
    return 1;
}

int Fail(const Status& status)
{
    return Fail(status.hr, status.message);
}

// Usage errors always go to stderr as text, even under --json.
int UsageError(const Command& command, const std::wstring& message)
{
    PrintErrorLine(std::wstring(L"softkey ") + command.name + L": " + message);
    PrintUsageLines(command, true);
    PrintErrorLine(std::wstring(L"Try 'softkey ") + command.name + L" --help'.");
    return 2;
}

void PrintCommandHelp(const Command& command)
{
    PrintUsageLines(command, false);
}

bool ReadExistingKey(const std::wstring& serial, KeyRecord* key, int* exitCode)
{
    Status status = ReadKey(serial, key);
    if (!status) {
        *exitCode = Fail(status);
        return false;
    }
    return true;
}

int PrintChangedKey(const KeyRecord& key, const wchar_t* what)
{
    if (g_json) {
        JsonWriter json;
        WriteKeyJson(json, key, nullptr);
        PrintLine(json.Text());
    } else {
        PrintLine(std::wstring(what) + L" " + key.serial);
    }
    return 0;
}

// containers is optional: null leaves the field out, and an empty list writes an empty array.
void WriteKeyJson(JsonWriter& json, const KeyRecord& key, const std::vector<std::wstring>* containers)
{
    json.BeginObject()
        .Key(L"serial").String(key.serial)
        .Key(L"type").Number(key.type)
        .Key(L"inserted").Bool(key.inserted)
        .Key(L"locked").Bool(key.locked)
        .Key(L"initialized").Bool(key.initialized)
        .Key(L"pinRetries").Number(key.pinRetries);
    if (containers) {
        json.Key(L"containers").BeginArray();
        for (const std::wstring& name : *containers) {
            json.String(name);
        }
        json.EndArray();
    }
    json.EndObject();
}

}  // namespace softkey::cli
