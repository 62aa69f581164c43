/*
 * Builds JSON text through chained calls that append to m_text. m_first holds one flag per open
 * object or array, true until its first member, and BeforeValue uses it to put a comma before
 * every later member. m_afterKey lets the value right after Key skip that step, because the comma
 * already went before the key. Each Begin must be paired with its End, and inside objects Key must
 * come before each value; e.g. BeginObject, Key("a"), Number(1), Key("b"), Bool(true), EndObject
 * gives {"a":1,"b":true}.
 */
#include "platform/JsonWriter.h"

#include <cwchar>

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

JsonWriter& JsonWriter::BeginObject()
{
    BeforeValue();
    m_text += L"{";
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndObject()
{
    m_first.pop_back();
    m_text += L"}";
    return *this;
}

JsonWriter& JsonWriter::BeginArray()
{
    BeforeValue();
    m_text += L"[";
    m_first.push_back(true);
    return *this;
}

JsonWriter& JsonWriter::EndArray()
{
    m_first.pop_back();
    m_text += L"]";
    return *this;
}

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
                wchar_t wszEscape[8] = {};
                swprintf(wszEscape, 8, L"\\u%04x", static_cast<unsigned>(c));
                m_text += wszEscape;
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
    wchar_t wszNumber[32] = {};
    // %.9g keeps nine significant digits and may use exponent form, e.g. 1e20 gives 1e+20.
    swprintf(wszNumber, 32, L"%.9g", value);
    m_text += wszNumber;
    return *this;
}

JsonWriter& JsonWriter::Bool(bool value)
{
    BeforeValue();
    m_text += value ? L"true" : L"false";
    return *this;
}
