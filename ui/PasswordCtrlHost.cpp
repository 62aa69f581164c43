/*
 * Hosts a COM password-entry control for the page. A property bag that compares names without
 * letter case is filled with the control's fixed settings, and the control, created from its
 * ProgID, loads from that bag and saves its state into a rewound HGLOBAL stream that the page's
 * control host reads. Later calls reach the live control through IDispatch by member name: verify,
 * clear, and setTimestamp followed by getValue to get the sealed value. Each call looks up the
 * member's DISPID again rather than caching it.
 */
#include "ui/PasswordCtrlHost.h"

#include "bankservice/HttpsXMLDataProcess.h"
#include "platform/Owners.h"
#include "platform/Step.h"

const wchar_t kPasswordCtrlProgId[] = L"POWERENTERVRDB.PowerPasswordXVRDBCtrl.1";
const wchar_t kPasswordCtrlCaption[] = L"Varden Bank";

namespace {

VARIANT MakeInt32(LONG value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

VARIANT MakeInt16(SHORT value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I2;
    v.iVal = value;
    return v;
}

VARIANT MakeBool(bool value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return v;
}

// When the BSTR cannot be allocated the VARIANT comes back as VT_EMPTY, which
// AddPasswordCtrlProperties reports as E_OUTOFMEMORY.
VARIANT MakeText(LPCWSTR value)
{
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(value);
    if (v.bstrVal == nullptr) {
        v.vt = VT_EMPTY;
    }
    return v;
}

// Calls a member of the control by name.
HRESULT InvokeByName(IDispatch* pControl, LPCWSTR lpwName, VARIANT* pArg, VARIANT* pResult)
{
    DISPID dispid = DISPID_UNKNOWN;
    LPOLESTR name = const_cast<LPOLESTR>(lpwName);
    HRESULT hr = pControl->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) {
        return hr;
    }
    // At most one positional argument and no named ones: a null pArg passes zero arguments. The
    // caller owns and clears both pArg and pResult.
    DISPPARAMS params = {pArg, NULL, pArg ? 1u : 0u, 0};
    return pControl->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, pResult, NULL, NULL);
}

} // namespace

// ---- CPropertyBag -----------------------------------------------------------

CPropertyBag::~CPropertyBag()
{
    // The bag owns every stored VARIANT, so each one is cleared here, which frees its BSTR.
    for (auto& property : m_properties) {
        VariantClear(&property.second);
    }
}

STDMETHODIMP CPropertyBag::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    // Only IUnknown and IPropertyBag are given out, both as the same pointer.
    if (riid == IID_IUnknown || riid == IID_IPropertyBag) {
        *ppv = static_cast<IPropertyBag*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CPropertyBag::AddRef() { return (ULONG)InterlockedIncrement(&m_refs); }

STDMETHODIMP_(ULONG) CPropertyBag::Release()
{
    // m_refs starts at 1 for the creator, so the object deletes itself when the last holder
    // releases it.
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) {
        delete this;
    }
    return (ULONG)refs;
}

STDMETHODIMP CPropertyBag::Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog*)
{
    if (pszPropName == nullptr || pVar == nullptr) {
        return E_POINTER;
    }
    for (auto& property : m_properties) {
        if (_wcsicmp(property.first.c_str(), pszPropName) != 0) {
            continue;
        }
        // The caller's vt on entry is the type it asks for. Example: a stored VT_I2 of 6 read with
        // VT_BSTR yields the string "6", while VT_EMPTY yields a copy of the stored VT_I2. The
        // first name that matches wins.
        const VARTYPE wanted = pVar->vt;
        VariantInit(pVar);
        if (wanted == VT_EMPTY) {
            return VariantCopy(pVar, &property.second);
        }
        return VariantChangeType(pVar, &property.second, 0, wanted);
    }
    return E_INVALIDARG;
}

STDMETHODIMP CPropertyBag::Write(LPCOLESTR pszPropName, VARIANT* pVar)
{
    if (pszPropName == nullptr || pVar == nullptr) {
        return E_POINTER;
    }
    // The bag keeps its own copy, so the caller still owns and clears pVar. A known name is
    // replaced in place, keeping its position, and a new name is appended.
    VARIANT copy;
    VariantInit(&copy);
    const HRESULT hr = VariantCopy(&copy, pVar);
    if (FAILED(hr)) {
        return hr;
    }
    for (auto& property : m_properties) {
        if (_wcsicmp(property.first.c_str(), pszPropName) == 0) {
            VariantClear(&property.second);
            property.second = copy;
            return S_OK;
        }
    }
    m_properties.emplace_back(pszPropName, copy);
    return S_OK;
}

std::vector<std::wstring> CPropertyBag::Names() const
{
    std::vector<std::wstring> names;
    for (const auto& property : m_properties) {
        names.push_back(property.first);
    }
    return names;
}

HRESULT CPropertyBag::AddPasswordCtrlProperties(LPCWSTR lpwCaption)
{
    TraceHelper trace("CPropertyBag::AddPasswordCtrlProperties");
    STEP_IF("Check parameter", lpwCaption == NULL, E_INVALIDARG);
    // Each MakeText allocates a BSTR. The loop below clears every entry, whether it was written or
    // not, because Write stores its own copy.
    const std::pair<LPCWSTR, VARIANT> properties[] = {
        {L"_Version", MakeInt32(65536)},
        {L"_ExtentX", MakeInt32(6085)},
        {L"_StockProps", MakeInt32(0)},
        {L"maxLength", MakeInt16(6)},
        {L"minLength", MakeInt16(6)},
        {L"maskChar", MakeText(L"*")},
        {L"backColor", MakeText(L"#FFFFFF")},
        {L"textColor", MakeText(L"#0000FF")},
        {L"borderColor", MakeText(L"#7F9DB9")},
        {L"accepts", MakeText(L"^[a-zA-Z0-9]{6,14}$")},
        {L"caption", MakeText(lpwCaption)},
        {L"captionColor", MakeText(L"#FFFFFF")},
        {L"captionFont", MakeText(L"")},
        {L"captionBold", MakeBool(true)},
        {L"lang", MakeText(L"zh_CN")},
        {L"captionSize", MakeInt16(0)},
    };
    HRESULT hr = S_OK;
    for (const auto& property : properties) {
        VARIANT value = property.second;
        if (SUCCEEDED(hr)) {
            // After the first failure the remaining entries are no longer written, but they are
            // still cleared.
            hr = value.vt == VT_EMPTY ? E_OUTOFMEMORY : Write(property.first, &value);
        }
        VariantClear(&value);
    }
    STEP_HR("Write", hr);
    return S_OK;
}

// ---- The control ------------------------------------------------------------

HRESULT GetPasswordCtrlInitStream(IStream** ppStream, LPCWSTR lpwCaption)
{
    TraceHelper trace("GetPasswordCtrlInitStream");
    STEP_IF("Check parameter", ppStream == NULL, E_INVALIDARG);
    *ppStream = NULL;
    CLSID clsid;
    STEP_HR("CLSIDFromProgID", CLSIDFromProgID(kPasswordCtrlProgId, &clsid));
    ComPtr<IPersistPropertyBag> persistBag;
    STEP_HR("CoCreateInstance",
            CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IPersistPropertyBag, persistBag.put_void()));
    // The bag starts with one reference, which bagRef adopts. Any early return from a failing step
    // therefore releases it through bagRef.
    CPropertyBag* bag = new CPropertyBag();
    ComPtr<IPropertyBag> bagRef;
    *bagRef.put() = bag; // takes the creator's reference
    STEP_HR("AddPasswordCtrlProperties", bag->AddPasswordCtrlProperties(lpwCaption));
    STEP_HR("IPersistPropertyBag::Load", persistBag->Load(bagRef.get(), NULL));
    ComPtr<IPersistStreamInit> persistStream;
    STEP_HR("QueryInterface(IPersistStreamInit)",
            persistBag->QueryInterface(IID_IPersistStreamInit, persistStream.put_void()));
    ComPtr<IStream> stream;
    // A NULL HGLOBAL with TRUE makes a growable block that is freed together with the stream.
    STEP_HR("CreateStreamOnHGlobal", CreateStreamOnHGlobal(NULL, TRUE, stream.put()));
    STEP_HR("IPersistStreamInit::Save", persistStream->Save(stream.get(), TRUE));
    LARGE_INTEGER zero = {};
    // Save leaves the position at the end, so the stream is rewound for the host that reads it.
    STEP_HR("IStream::Seek", stream->Seek(zero, STREAM_SEEK_SET, NULL));
    *ppStream = stream.release();
    return S_OK;
}

HRESULT VerifyTradePwdFormat(IDispatch* pControl, bool* pValid)
{
    TraceHelper trace("VerifyTradePwdFormat");
    STEP_IF("Check parameter", pControl == NULL || pValid == NULL, E_INVALIDARG);
    *pValid = false;
    VARIANT result;
    VariantInit(&result);
    STEP_HR("Invoke(verify)", InvokeByName(pControl, L"verify", NULL, &result));
    *pValid = result.vt == VT_BOOL && result.boolVal != VARIANT_FALSE;
    VariantClear(&result);
    return S_OK;
}

HRESULT ClearPasswordCtrl(IDispatch* pControl)
{
    TraceHelper trace("ClearPasswordCtrl");
    STEP_IF("Check parameter", pControl == NULL, E_INVALIDARG);
    STEP_HR("Invoke(clear)", InvokeByName(pControl, L"clear", NULL, NULL));
    return S_OK;
}

HRESULT GetTradePasswordValue(IDispatch* pControl, const PassTimeSource& passTime, std::wstring* pValue)
{
    TraceHelper trace("GetTradePasswordValue");
    STEP_IF("Check parameter", pControl == NULL || pValue == NULL || !passTime, E_INVALIDARG);
    pValue->clear();
    std::wstring stamp;
    // The time stamp has to reach the control before getValue. The argument is cleared before its
    // result is checked, so a failed setTimestamp does not leak the BSTR.
    STEP_HR("GetStandardTime", passTime(&stamp));
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocStringLen(stamp.c_str(), (UINT)stamp.size());
    STEP_IF("SysAllocStringLen", arg.bstrVal == NULL, E_OUTOFMEMORY);
    const HRESULT hrStamp = InvokeByName(pControl, L"setTimestamp", &arg, NULL);
    VariantClear(&arg);
    STEP_HR("Invoke(setTimestamp)", hrStamp);
    VARIANT result;
    VariantInit(&result);
    STEP_HR("Invoke(getValue)", InvokeByName(pControl, L"getValue", NULL, &result));
    // Only a non-null BSTR result is taken. Anything else leaves the value empty, which the check
    // below turns into ERROR_INVALID_DATA.
    if (result.vt == VT_BSTR && result.bstrVal) {
        pValue->assign(result.bstrVal, SysStringLen(result.bstrVal));
    }
    VariantClear(&result);
    STEP_IF("Check value", pValue->empty(), HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
    return S_OK;
}

HRESULT GetTradePasswordValue(IDispatch* pControl, LPCWSTR lpwServerURL, std::wstring* pValue)
{
    // The lambda captures only the URL pointer, but passTime is called synchronously inside the
    // other overload, so the caller's string only needs to live through this call. The FILETIME
    // that GetStandardTime fills is discarded.
    return GetTradePasswordValue(
        pControl,
        [lpwServerURL](std::wstring* pPassTime) {
            FILETIME time = {};
            return GetStandardTime(lpwServerURL, &time, pPassTime);
        },
        pValue);
}
