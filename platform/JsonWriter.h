// Builds one JSON document as text, for the command-line tools' --json
// output: containers and keys in the order they are written, strings
// escaped, no white space.
#pragma once

#include <string>
#include <vector>

class JsonWriter {
public:
    JsonWriter& BeginObject();
    JsonWriter& EndObject();
    JsonWriter& BeginArray();
    JsonWriter& EndArray();
    JsonWriter& Key(const wchar_t* name);
    JsonWriter& String(const std::wstring& value);
    JsonWriter& Number(long long value);
    JsonWriter& Real(double value);
    JsonWriter& Bool(bool value);
    const std::wstring& Text() const { return m_text; }

private:
    void BeforeValue();
    void AppendQuoted(const std::wstring& value);
    std::wstring m_text;
    std::vector<bool> m_first;  // per open container: no element written yet
    bool m_afterKey = false;
};
