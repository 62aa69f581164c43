// The password control's properties: names, types and defaults in the order
// the control writes them, with the checks every new set of values passes,
// and the control's own stream form of them.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <array>
#include <string>

enum class PasswordPropType { Int32, Int16, String, Bool };

struct PasswordPropInfo {
    LPCWSTR name;
    PasswordPropType type;
    LONG defaultNumber;
    LPCWSTR defaultText;
};

enum PasswordPropIndex {
    PWP_VERSION, PWP_EXTENT_X, PWP_STOCK_PROPS, PWP_MAX_LENGTH, PWP_MIN_LENGTH, PWP_MASK_CHAR, PWP_BACK_COLOR,
    PWP_TEXT_COLOR, PWP_BORDER_COLOR, PWP_ACCEPTS, PWP_CAPTION, PWP_CAPTION_COLOR, PWP_CAPTION_FONT, PWP_CAPTION_BOLD,
    PWP_LANG, PWP_CAPTION_SIZE, PWP_COUNT
};

extern const PasswordPropInfo kPasswordProps[PWP_COUNT];

// The most characters the control ever holds.
constexpr LONG PASSWORD_MAX_CHARS = 64;
// The longest text property the control takes.
constexpr size_t PASSWORD_PROP_MAX_CHARS = 1024;

struct PasswordPropValue {
    LONG number = 0;
    std::wstring text;
};

class PasswordProps {
public:
    PasswordProps(); // the defaults

    LONG Number(int index) const { return m_values[index].number; }
    const std::wstring& Text(int index) const { return m_values[index].text; }
    COLORREF Color(int index) const;

    // Index of a property by name (letter case aside), or -1.
    static int Find(LPCWSTR lpwName);

    // One property as a VARIANT of its type, and set from any VARIANT that
    // converts to it; a value that breaks the checks is refused (E_INVALIDARG)
    // and changes nothing.
    HRESULT Get(int index, VARIANT* pValue) const;
    HRESULT Set(int index, const VARIANT& value);

    // The whole set: a property missing from a bag keeps its default; the set
    // is taken only when every value converts and the whole passes the checks.
    HRESULT LoadFromBag(IPropertyBag* pBag);
    HRESULT SaveToBag(IPropertyBag* pBag) const;
    HRESULT LoadFromStream(IStream* pStream);
    HRESULT SaveToStream(IStream* pStream) const;
    ULONG StreamSize() const;

    // The checks: lengths 1-64 with minLength <= maxLength, one mask
    // character, colours "#RRGGBB", "accepts" a regular expression that
    // compiles, no text longer than 1,024 characters.
    bool Valid() const;

private:
    std::array<PasswordPropValue, PWP_COUNT> m_values;
};

// "#RRGGBB" into a COLORREF; false for anything else.
bool ParseHtmlColor(const std::wstring& text, COLORREF* pColor);
