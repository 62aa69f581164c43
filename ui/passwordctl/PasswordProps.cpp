/*
 * Holds the control's property values in an array indexed by PasswordPropIndex and moves them
 * between VARIANTs, property bags and a binary stream. Set, LoadFromBag and LoadFromStream each
 * fill a separate PasswordProps. They run Valid on the whole set and only then move it into *this,
 * so a refused value or a broken source leaves the old set untouched. kPasswordProps supplies the
 * names, types and defaults for every path, and its order is the order of the stream layout.
 */
#include "ui/passwordctl/PasswordProps.h"

#include "platform/Owners.h"
#include "platform/Step.h"

#include <regex>

// Entries must stay in PasswordPropIndex order, since both are indexed by the same number. The
// stream header checks only magic, version and count, so reordering entries would make saved
// streams load into the wrong properties.
const PasswordPropInfo kPasswordProps[PWP_COUNT] = {
    {L"_Version", PasswordPropType::Int32, 65536, L""},
    {L"_ExtentX", PasswordPropType::Int32, 6085, L""},
    {L"_StockProps", PasswordPropType::Int32, 0, L""},
    {L"maxLength", PasswordPropType::Int16, 6, L""},
    {L"minLength", PasswordPropType::Int16, 6, L""},
    {L"maskChar", PasswordPropType::String, 0, L"*"},
    {L"backColor", PasswordPropType::String, 0, L"#FFFFFF"},
    {L"textColor", PasswordPropType::String, 0, L"#0000FF"},
    {L"borderColor", PasswordPropType::String, 0, L"#7F9DB9"},
    {L"accepts", PasswordPropType::String, 0, L"^[a-zA-Z0-9]{6,14}$"},
    {L"caption", PasswordPropType::String, 0, L""},
    {L"captionColor", PasswordPropType::String, 0, L"#FFFFFF"},
    {L"captionFont", PasswordPropType::String, 0, L""},
    {L"captionBold", PasswordPropType::Bool, 1, L""},
    {L"lang", PasswordPropType::String, 0, L"zh_CN"},
    {L"captionSize", PasswordPropType::Int16, 0, L""},
};

namespace {

constexpr DWORD kStreamMagic = 0x43575056; // "VPWC"
constexpr DWORD kStreamVersion = 1;

VARTYPE VarTypeOf(PasswordPropType type)
{
    switch (type) {
    case PasswordPropType::Int32: return VT_I4;
    case PasswordPropType::Int16: return VT_I2;
    case PasswordPropType::Bool: return VT_BOOL;
    default: return VT_BSTR;
    }
}

bool IsText(int index) { return kPasswordProps[index].type == PasswordPropType::String; }

// Converts any VARIANT into the property's value.
HRESULT ConvertValue(int index, const VARIANT& value, PasswordPropValue* pOut)
{
    VARIANT converted;
    VariantInit(&converted);
    // With no flags the usual OLE coercion applies: the string "12" becomes 12 for an Int16
    // property, while 70000 fails with an overflow error for Int16, and that HRESULT is returned
    // unchanged.
    HRESULT hr = VariantChangeType(&converted, const_cast<VARIANT*>(&value), 0, VarTypeOf(kPasswordProps[index].type));
    if (FAILED(hr)) {
        return hr;
    }
    switch (kPasswordProps[index].type) {
    case PasswordPropType::Int32: pOut->number = converted.lVal; break;
    case PasswordPropType::Int16: pOut->number = converted.iVal; break;
    case PasswordPropType::Bool: pOut->number = converted.boolVal != VARIANT_FALSE ? 1 : 0; break;
    case PasswordPropType::String:
        // A VT_BSTR may hold a null pointer for an empty string; SysStringLen gives 0 for it, so
        // the text becomes empty.
        pOut->text.assign(converted.bstrVal ? converted.bstrVal : L"", SysStringLen(converted.bstrVal));
        break;
    }
    VariantClear(&converted);
    return S_OK;
}

HRESULT ReadExact(IStream* pStream, void* pv, ULONG cb)
{
    ULONG cbRead = 0;
    const HRESULT hr = pStream->Read(pv, cb, &cbRead);
    if (FAILED(hr)) {
        return hr;
    }
    // A short read counts as end of file, so a truncated stream fails instead of leaving zeros in
    // the rest of the buffer.
    return cbRead == cb ? S_OK : HRESULT_FROM_WIN32(ERROR_HANDLE_EOF);
}

HRESULT WriteExact(IStream* pStream, const void* pv, ULONG cb)
{
    ULONG cbWritten = 0;
    const HRESULT hr = pStream->Write(pv, cb, &cbWritten);
    if (FAILED(hr)) {
        return hr;
    }
    return cbWritten == cb ? S_OK : STG_E_MEDIUMFULL;
}

} // namespace

// Takes exactly '#' plus six hex digits in either case, folded into 0xRRGGBB and then reordered by
// RGB: "#7F9DB9" gives rgb 0x7F9DB9 and the COLORREF 0x00B99D7F.
bool ParseHtmlColor(const std::wstring& text, COLORREF* pColor)
{
    if (text.size() != 7 || text[0] != L'#') {
        return false;
    }
    DWORD rgb = 0;
    for (size_t i = 1; i < 7; ++i) {
        const wchar_t c = text[i];
        DWORD digit;
        if (c >= L'0' && c <= L'9') digit = c - L'0';
        else if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
        else if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
        else return false;
        rgb = rgb << 4 | digit;
    }
    *pColor = RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
    return true;
}

PasswordProps::PasswordProps()
{
    for (int i = 0; i < PWP_COUNT; ++i) {
        m_values[i].number = kPasswordProps[i].defaultNumber;
        m_values[i].text = kPasswordProps[i].defaultText;
    }
}

// If the text does not parse, the colour stays 0 (black); the four colour properties always pass
// Valid, so this concerns other indexes.
COLORREF PasswordProps::Color(int index) const
{
    COLORREF color = 0;
    ParseHtmlColor(Text(index), &color);
    return color;
}

int PasswordProps::Find(LPCWSTR lpwName)
{
    // A null name fails the loop condition at once and gives -1.
    for (int i = 0; lpwName && i < PWP_COUNT; ++i) {
        if (_wcsicmp(lpwName, kPasswordProps[i].name) == 0) {
            return i;
        }
    }
    return -1;
}

bool PasswordProps::Valid() const
{
    // The whole set is checked because some rules span two properties, such as minLength not
    // exceeding maxLength.
    const LONG maxLength = Number(PWP_MAX_LENGTH), minLength = Number(PWP_MIN_LENGTH);
    if (maxLength < 1 || maxLength > PASSWORD_MAX_CHARS || minLength < 1 || minLength > maxLength) {
        return false;
    }
    // The mask must be one character at or above space, so control characters are refused.
    if (Text(PWP_MASK_CHAR).size() != 1 || Text(PWP_MASK_CHAR)[0] < L' ') {
        return false;
    }
    for (int i = 0; i < PWP_COUNT; ++i) {
        if (m_values[i].text.size() > PASSWORD_PROP_MAX_CHARS) {
            return false;
        }
    }
    COLORREF color;
    for (int i : {PWP_BACK_COLOR, PWP_TEXT_COLOR, PWP_BORDER_COLOR, PWP_CAPTION_COLOR}) {
        if (!ParseHtmlColor(Text(i), &color)) {
            return false;
        }
    }
    // Compiling is the only test that the pattern is usable; std::regex_error derives from
    // std::exception, so a pattern such as "[a-" makes the set invalid. The compiled pattern is
    // discarded.
    try {
        std::wregex pattern(Text(PWP_ACCEPTS), std::regex::ECMAScript);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

HRESULT PasswordProps::Get(int index, VARIANT* pValue) const
{
    if (index < 0 || index >= PWP_COUNT || pValue == NULL) {
        return E_INVALIDARG;
    }
    VariantInit(pValue);
    // vt is set first so that a failed allocation can reset it to VT_EMPTY, leaving a VARIANT that
    // VariantClear can take.
    pValue->vt = VarTypeOf(kPasswordProps[index].type);
    switch (kPasswordProps[index].type) {
    case PasswordPropType::Int32: pValue->lVal = Number(index); break;
    case PasswordPropType::Int16: pValue->iVal = (SHORT)Number(index); break;
    case PasswordPropType::Bool: pValue->boolVal = Number(index) ? VARIANT_TRUE : VARIANT_FALSE; break;
    case PasswordPropType::String:
        pValue->bstrVal = SysAllocStringLen(Text(index).c_str(), (UINT)Text(index).size());
        if (pValue->bstrVal == NULL) {
            pValue->vt = VT_EMPTY;
            return E_OUTOFMEMORY;
        }
        break;
    }
    return S_OK;
}

HRESULT PasswordProps::Set(int index, const VARIANT& value)
{
    if (index < 0 || index >= PWP_COUNT) {
        return E_INVALIDARG;
    }
    // Because Valid judges the whole set, the order of calls matters: with the defaults maxLength
    // 6 and minLength 6, setting minLength to 8 is refused until maxLength has been raised to 8 or
    // more.
    PasswordProps candidate = *this;
    const HRESULT hr = ConvertValue(index, value, &candidate.m_values[index]);
    if (FAILED(hr)) {
        return hr;
    }
    if (!candidate.Valid()) {
        return E_INVALIDARG;
    }
    *this = std::move(candidate);
    return S_OK;
}

HRESULT PasswordProps::LoadFromBag(IPropertyBag* pBag)
{
    TraceHelper trace("PasswordProps::LoadFromBag");
    STEP_IF("Check parameter", pBag == NULL, E_POINTER);
    // A fresh set starts from the defaults, so a property absent from the bag takes its default,
    // not its current value.
    PasswordProps loaded;
    for (int i = 0; i < PWP_COUNT; ++i) {
        VARIANT value;
        VariantInit(&value);
        // VT_EMPTY: the bag's own type, so that a value of the wrong kind is
        // refused here rather than taken for a missing one.
        if (FAILED(pBag->Read(kPasswordProps[i].name, &value, NULL))) {
            VariantClear(&value);
            continue; // not in the bag: the default stays
        }
        // A value that is present but will not convert ends the whole load, after its name is
        // logged.
        const HRESULT hr = ConvertValue(i, value, &loaded.m_values[i]);
        VariantClear(&value);
        if (FAILED(hr)) {
            LogValue(trace.Name(), "Property", kPasswordProps[i].name);
            STEP_HR("VariantChangeType", hr);
        }
    }
    STEP_IF("Check values", !loaded.Valid(), E_INVALIDARG);
    *this = std::move(loaded);
    return S_OK;
}

HRESULT PasswordProps::SaveToBag(IPropertyBag* pBag) const
{
    TraceHelper trace("PasswordProps::SaveToBag");
    STEP_IF("Check parameter", pBag == NULL, E_POINTER);
    for (int i = 0; i < PWP_COUNT; ++i) {
        VARIANT value;
        STEP_HR("Get", Get(i, &value));
        const HRESULT hr = pBag->Write(kPasswordProps[i].name, &value);
        VariantClear(&value);
        STEP_HR("IPropertyBag::Write", hr);
    }
    return S_OK;
}

ULONG PasswordProps::StreamSize() const
{
    // Three header DWORDs, then one DWORD per property, plus the UTF-16 text of each String
    // property without a terminator; "#FFFFFF" adds 4 + 14 bytes.
    ULONG cb = 3 * sizeof(DWORD);
    for (int i = 0; i < PWP_COUNT; ++i) {
        cb += sizeof(DWORD) + (IsText(i) ? (ULONG)(Text(i).size() * sizeof(wchar_t)) : 0);
    }
    return cb;
}

HRESULT PasswordProps::SaveToStream(IStream* pStream) const
{
    TraceHelper trace("PasswordProps::SaveToStream");
    STEP_IF("Check parameter", pStream == NULL, E_POINTER);
    // The layout is magic, version and count, then each property in table order as a DWORD number,
    // or as a DWORD character count followed by that many wchar_t.
    const DWORD header[3] = {kStreamMagic, kStreamVersion, PWP_COUNT};
    STEP_HR("Write header", WriteExact(pStream, header, sizeof(header)));
    for (int i = 0; i < PWP_COUNT; ++i) {
        if (IsText(i)) {
            const DWORD cch = (DWORD)Text(i).size();
            STEP_HR("Write length", WriteExact(pStream, &cch, sizeof(cch)));
            STEP_HR("Write text", WriteExact(pStream, Text(i).data(), cch * sizeof(wchar_t)));
        } else {
            const DWORD number = (DWORD)Number(i);
            STEP_HR("Write number", WriteExact(pStream, &number, sizeof(number)));
        }
    }
    return S_OK;
}

HRESULT PasswordProps::LoadFromStream(IStream* pStream)
{
    TraceHelper trace("PasswordProps::LoadFromStream");
    STEP_IF("Check parameter", pStream == NULL, E_POINTER);
    DWORD header[3] = {};
    STEP_HR("Read header", ReadExact(pStream, header, sizeof(header)));
    // A stream of another layout, version or property count is refused as a whole.
    STEP_IF("Check header", header[0] != kStreamMagic || header[1] != kStreamVersion || header[2] != PWP_COUNT,
            HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    PasswordProps loaded;
    for (int i = 0; i < PWP_COUNT; ++i) {
        DWORD word = 0;
        STEP_HR("Read value", ReadExact(pStream, &word, sizeof(word)));
        if (!IsText(i)) {
            loaded.m_values[i].number = (LONG)word;
            continue;
        }
        // The count is checked before allocating, so a damaged length cannot ask for more than
        // 1,024 characters (2,048 bytes).
        STEP_IF("Check text length", word > PASSWORD_PROP_MAX_CHARS, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        loaded.m_values[i].text.assign(word, L'\0');
        STEP_HR("Read text", ReadExact(pStream, loaded.m_values[i].text.data(), word * sizeof(wchar_t)));
    }
    // The loaded set replaces the current one only after the same checks that Set and LoadFromBag
    // apply.
    STEP_IF("Check values", !loaded.Valid(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    *this = std::move(loaded);
    return S_OK;
}
