#include "usbkey/softkey/SoftKeyCli.h"

#include <cstdio>

namespace softkey::cli {
namespace {

bool g_json = false;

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

void JsonWriter::BeforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    if (!m_first.empty()) {
        if (!m_first.back()) {
            m_text += L',';
        }
        m_first.back() = false;
    }
}

JsonWriter& JsonWriter::BeginObject()
{
    BeforeValue();
    m_text += L'{';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    m_text += L'}';
    m_first.pop_back();
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    BeforeValue();
    m_text += L'[';
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    m_text += L']';
    m_first.pop_back();
    return *this;
}

JsonWriter& JsonWriter::Key(const wchar_t* name)
{
    String(name);
    m_text += L':';
    m_afterKey = true;
    return *this;
}

JsonWriter& JsonWriter::String(const std::wstring& value)
{
    BeforeValue();
    m_text += L'"';
    for (wchar_t ch : value) {
        switch (ch) {
        case L'"': m_text += L"\\\""; break;
        case L'\\': m_text += L"\\\\"; break;
        case L'\n': m_text += L"\\n"; break;
        case L'\r': m_text += L"\\r"; break;
        case L'\t': m_text += L"\\t"; break;
        default:
            if (ch < 0x20) {
                wchar_t escape[8] = {};
                swprintf(escape, 8, L"\\u%04x", static_cast<unsigned>(ch));
                m_text += escape;
            } else {
                m_text += ch;
            }
        }
    }
    m_text += L'"';
    return *this;
}

JsonWriter& JsonWriter::Number(unsigned long long value)
{
    BeforeValue();
    m_text += std::to_wstring(value);
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value)
{
    BeforeValue();
    m_text += value ? L"true" : L"false";
    return *this;
}

}  // namespace softkey::cli
