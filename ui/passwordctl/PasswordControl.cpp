/*
 * Implements a windowed OLE control that keeps a typed password in a fixed buffer and never
 * returns the text itself. Create builds the object. The host drives it through
 * IOleObject::DoVerb, which calls ActivateInPlace to create the child window; WndProc sends that
 * window's keys to OnChar and its painting to Paint. Script reaches the control through IDispatch:
 * GetIDsOfNames maps a name to a fixed method id or to a property id offset from
 * PASSWORD_DISPID_PROPERTY, and Invoke dispatches on that id. getValue returns the text only after
 * it is sealed with the module's certificate resource and the time stamp set earlier by
 * setTimestamp. Close, Clear and the destructor wipe the buffer, and the persistence methods load
 * and save only the properties.
 */
#include "ui/passwordctl/PasswordControl.h"

#include "platform/Owners.h"
#include "platform/Step.h"
#include "ui/passwordctl/PasswordSeal.h"

#include <new>
#include <regex>

// {0771326D-2FE1-435B-A95D-72996B578FBB}
const CLSID CLSID_VardenPasswordControl = {0x0771326D, 0x2FE1, 0x435B, {0xA9, 0x5D, 0x72, 0x99, 0x6B, 0x57, 0x8F, 0xBB}};
// DllRegisterServer writes this ProgID both under the class key and as its own key, which points
// back at the class id.
const wchar_t kPasswordControlProgId[] = L"POWERENTERVRDB.PowerPasswordXVRDBCtrl.1";

namespace {

} // namespace

// RegisterControlClass registers this class the first time it is needed, and DllMain unregisters
// it when FreeLibrary unloads the module.
const wchar_t kPasswordControlWindowClass[] = L"VardenPasswordControl";

namespace {

const wchar_t* const kWindowClass = kPasswordControlWindowClass;
// The control's certificate resource: the password service's certificate, PEM.
constexpr WORD kCertificateResource = 1;

struct MethodName {
    LPCWSTR name;
    DISPID id;
};
// These are the method names script can call. GetIDsOfNames compares them without regard to case,
// so "Verify" resolves to PASSWORD_DISPID_VERIFY.
const MethodName kMethods[] = {
    {L"setTimestamp", PASSWORD_DISPID_SET_TIMESTAMP},
    {L"verify", PASSWORD_DISPID_VERIFY},
    {L"getValue", PASSWORD_DISPID_GET_VALUE},
    {L"clear", PASSWORD_DISPID_CLEAR},
    {L"length", PASSWORD_DISPID_LENGTH},
};

// Registers the class once per process and caches the result in the static atom. When the class
// already exists, atom is set to 1 only to record success. CreateWindowExW looks the class up by
// name, so the atom's value is not used.
ATOM RegisterControlClass(WNDPROC wndProc)
{
    static ATOM atom = 0;
    if (atom == 0) {
        WNDCLASSEXW wc = {sizeof(wc)};
        wc.style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
        wc.lpfnWndProc = wndProc;
        wc.hInstance = PasswordModuleHandle();
        wc.hCursor = LoadCursorW(NULL, (LPCWSTR)IDC_IBEAM);
        wc.lpszClassName = kWindowClass;
        atom = RegisterClassExW(&wc);
        if (atom == 0 && GetLastError() == ERROR_CLASS_ALREADY_EXISTS) {
            atom = 1;
        }
    }
    return atom;
}

template <typename I>
void ReleaseInto(I*& p)
{
    // The member is cleared before Release is called, so a Release that reenters this object finds
    // the pointer already null.
    if (I* old = p) {
        p = nullptr;
        old->Release();
    }
}

} // namespace

HRESULT PasswordControl::Create(REFIID riid, void** ppv)
{
    PasswordControl* control = new (std::nothrow) PasswordControl();
    if (control == nullptr) {
        return E_OUTOFMEMORY;
    }
    // QueryInterface adds the caller's reference, and the following Release drops the reference
    // Create held. When the interface is refused, the object therefore does not outlive this call.
    const HRESULT hr = control->QueryInterface(riid, ppv);
    control->Release();
    return hr;
}

// Each live control holds one module lock, which keeps DllCanUnloadNow at S_FALSE until the
// destructor runs.
PasswordControl::PasswordControl() { PasswordModuleLock(true); }

PasswordControl::~PasswordControl()
{
    if (m_hWnd) {
        DestroyWindow(m_hWnd);
    }
    // The password buffer is zeroed before the object's memory is freed.
    WipeText();
    ReleaseInto(m_inPlaceSite);
    ReleaseInto(m_site);
    ReleaseInto(m_adviseHolder);
    ReleaseInto(m_viewSink);
    PasswordModuleLock(false);
}

// ---- IUnknown ---------------------------------------------------------------

STDMETHODIMP PasswordControl::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    // IUnknown is answered with the IDispatch pointer, so every query for IUnknown on this object
    // returns the same identity pointer.
    if (riid == IID_IUnknown || riid == IID_IDispatch) *ppv = static_cast<IDispatch*>(this);
    else if (riid == IID_IOleObject) *ppv = static_cast<IOleObject*>(this);
    else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceObject) *ppv = static_cast<IOleInPlaceObject*>(this);
    else if (riid == IID_IOleInPlaceActiveObject) *ppv = static_cast<IOleInPlaceActiveObject*>(this);
    else if (riid == IID_IViewObject || riid == IID_IViewObject2) *ppv = static_cast<IViewObject2*>(this);
    else if (riid == IID_IPersistPropertyBag) *ppv = static_cast<IPersistPropertyBag*>(this);
    else if (riid == IID_IPersist || riid == IID_IPersistStreamInit) *ppv = static_cast<IPersistStreamInit*>(this);
    else return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) PasswordControl::AddRef() { return (ULONG)InterlockedIncrement(&m_refs); }

STDMETHODIMP_(ULONG) PasswordControl::Release()
{
    const LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0) {
        delete this;
    }
    return (ULONG)refs;
}

// ---- IDispatch --------------------------------------------------------------

STDMETHODIMP PasswordControl::GetTypeInfoCount(UINT* pctinfo)
{
    if (pctinfo == nullptr) {
        return E_POINTER;
    }
    *pctinfo = 0;
    return S_OK;
}

STDMETHODIMP PasswordControl::GetTypeInfo(UINT, LCID, ITypeInfo** ppTInfo)
{
    if (ppTInfo) {
        *ppTInfo = nullptr;
    }
    return E_NOTIMPL;
}

STDMETHODIMP PasswordControl::GetIDsOfNames(REFIID, LPOLESTR* rgszNames, UINT cNames, LCID, DISPID* rgDispId)
{
    // Only rgszNames[0] is looked up. Properties are checked after the methods, so a property with
    // the same name as a method takes that name. When cNames is above 1, rgDispId[0] is still
    // filled but the call returns DISP_E_UNKNOWNNAME.
    if (rgszNames == nullptr || rgDispId == nullptr || cNames == 0) {
        return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    for (UINT i = 0; i < cNames; ++i) {
        rgDispId[i] = DISPID_UNKNOWN;
    }
    // Only the member name (the first) can be known: the methods take
    // positional arguments.
    for (const MethodName& method : kMethods) {
        if (_wcsicmp(rgszNames[0], method.name) == 0) {
            rgDispId[0] = method.id;
        }
    }
    const int property = PasswordProps::Find(rgszNames[0]);
    if (property >= 0) {
        // Property ids form one contiguous range. For example, property index 2 gets
        // PASSWORD_DISPID_PROPERTY + 2, and Invoke gets back to index 2 by subtracting.
        rgDispId[0] = PASSWORD_DISPID_PROPERTY + property;
    }
    if (rgDispId[0] == DISPID_UNKNOWN || cNames > 1) {
        hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

STDMETHODIMP PasswordControl::Invoke(DISPID dispIdMember, REFIID, LCID, WORD wFlags, DISPPARAMS* pDispParams,
                                     VARIANT* pVarResult, EXCEPINFO*, UINT* puArgErr)
{
    DISPPARAMS none = {};
    if (pDispParams == nullptr) {
        // A null DISPPARAMS is treated as a call with no arguments.
        pDispParams = &none;
    }
    if (pVarResult) {
        VariantInit(pVarResult);
    }
    const UINT cArgs = pDispParams->cArgs;
    // Either flag counts as a call, so a member without arguments answers a method call and a
    // property get alike.
    const bool call = (wFlags & (DISPATCH_METHOD | DISPATCH_PROPERTYGET)) != 0;

    if (dispIdMember >= PASSWORD_DISPID_PROPERTY && dispIdMember < PASSWORD_DISPID_PROPERTY + (DISPID)PWP_COUNT) {
        const int index = dispIdMember - PASSWORD_DISPID_PROPERTY;
        if (wFlags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) {
            if (cArgs != 1) {
                return DISP_E_BADPARAMCOUNT;
            }
            // With exactly one argument, rgvarg[0] is that argument.
            const HRESULT hr = m_props.Set(index, pDispParams->rgvarg[0]);
            if (FAILED(hr)) {
                if (puArgErr) {
                    *puArgErr = 0;
                }
                // Any failure from Set other than E_INVALIDARG is reported as a type mismatch,
                // with argument 0 at fault.
                return hr == E_INVALIDARG ? E_INVALIDARG : DISP_E_TYPEMISMATCH;
            }
            // Marks the properties as changed for persistence, then repaints so a new color or
            // mask shows at once.
            m_dirty = true;
            if (m_hWnd) {
                InvalidateRect(m_hWnd, NULL, TRUE);
            }
            return S_OK;
        }
        if (!call || cArgs != 0) {
            // A read with arguments reports a bad parameter count. A call with none of the get,
            // put or method flags reports member not found.
            return cArgs != 0 ? DISP_E_BADPARAMCOUNT : DISP_E_MEMBERNOTFOUND;
        }
        return pVarResult ? m_props.Get(index, pVarResult) : S_OK;
    }

    if (!call) {
        return DISP_E_MEMBERNOTFOUND;
    }
    switch (dispIdMember) {
    case PASSWORD_DISPID_SET_TIMESTAMP: {
        if (cArgs != 1) {
            return DISP_E_BADPARAMCOUNT;
        }
        VARIANT text;
        VariantInit(&text);
        // Any argument that converts to a string is accepted; a number, for example, becomes its
        // text form. When conversion fails, puArgErr points at argument 0.
        if (FAILED(VariantChangeType(&text, &pDispParams->rgvarg[0], 0, VT_BSTR))) {
            if (puArgErr) {
                *puArgErr = 0;
            }
            return DISP_E_TYPEMISMATCH;
        }
        // The length comes from SysStringLen, so embedded nulls are kept, and a null BSTR becomes
        // an empty string.
        std::wstring passTime(text.bstrVal ? text.bstrVal : L"", SysStringLen(text.bstrVal));
        VariantClear(&text);
        if (!IsValidPassTime(passTime)) {
            // A bad time stamp also forgets the last good one: no stale value.
            m_passTime.clear();
            return E_INVALIDARG;
        }
        m_passTime = passTime;
        return S_OK;
    }
    case PASSWORD_DISPID_VERIFY:
        if (cArgs != 0) {
            return DISP_E_BADPARAMCOUNT;
        }
        if (pVarResult) {
            pVarResult->vt = VT_BOOL;
            pVarResult->boolVal = VerifyFormat() ? VARIANT_TRUE : VARIANT_FALSE;
        }
        return S_OK;
    case PASSWORD_DISPID_GET_VALUE: {
        if (cArgs != 0) {
            return DISP_E_BADPARAMCOUNT;
        }
        BSTR value = nullptr;
        const HRESULT hr = GetSealedValue(&value);
        if (FAILED(hr)) {
            return hr;
        }
        // The caller owns the sealed string through pVarResult. When the caller asked for no
        // result, the string is freed here.
        if (pVarResult) {
            pVarResult->vt = VT_BSTR;
            pVarResult->bstrVal = value;
        } else {
            SysFreeString(value);
        }
        return S_OK;
    }
    case PASSWORD_DISPID_CLEAR:
        if (cArgs != 0) {
            return DISP_E_BADPARAMCOUNT;
        }
        Clear();
        return S_OK;
    case PASSWORD_DISPID_LENGTH:
        if (cArgs != 0) {
            return DISP_E_BADPARAMCOUNT;
        }
        if (pVarResult) {
            pVarResult->vt = VT_I4;
            // Only the character count is returned, never the characters themselves.
            pVarResult->lVal = (LONG)m_cchText;
        }
        return S_OK;
    default:
        return DISP_E_MEMBERNOTFOUND;
    }
}

// ---- The typed text ---------------------------------------------------------

void PasswordControl::WipeText()
{
    // The whole buffer is zeroed, not just the first m_cchText characters, and SecureZeroMemory is
    // not removed by the optimizer.
    SecureZeroMemory(m_text, sizeof(m_text));
    m_cchText = 0;
}

void PasswordControl::Clear()
{
    TraceHelper trace("PasswordControl::Clear");
    WipeText();
    m_passTime.clear();
    if (m_hWnd) {
        InvalidateRect(m_hWnd, NULL, TRUE);
    }
}

bool PasswordControl::VerifyFormat() const
{
    TraceHelper trace("PasswordControl::VerifyFormat");
    const size_t minLength = (size_t)m_props.Number(PWP_MIN_LENGTH);
    const size_t maxLength = (size_t)m_props.Number(PWP_MAX_LENGTH);
    // For example, with min 8 and max 16, a 7-character password fails here, and lengths 8 to 16
    // go on to the pattern check.
    if (m_cchText < minLength || m_cchText > maxLength) {
        LOG_STEP_FAILURE("Check length", "cchText < minLength || cchText > maxLength", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
        return false;
    }
    try {
        // The pattern is compiled from the accepts property on every call, using ECMAScript
        // syntax. regex_match requires the whole text to match, so the pattern [0-9]+ rejects
        // "12a". A malformed pattern throws, and that counts as a failed check.
        const std::wregex pattern(m_props.Text(PWP_ACCEPTS), std::regex::ECMAScript);
        if (!std::regex_match(m_text, m_text + m_cchText, pattern)) {
            LOG_STEP_FAILURE("Check accepts", "!regex_match", HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
            return false;
        }
    } catch (const std::exception&) {
        LOG_STEP_FAILURE("Check accepts", "regex_error", E_UNEXPECTED);
        return false;
    }
    return true;
}

HRESULT PasswordControl::GetSealedValue(BSTR* pValue) const
{
    TraceHelper trace("PasswordControl::GetSealedValue");
    *pValue = nullptr;
    // A missing time stamp or an empty password produces an empty string with S_OK, not an error.
    if (m_passTime.empty() || m_cchText == 0) {
        // No value without a time stamp or without a password.
        LOG_STEP("No time stamp or no password: no value");
        *pValue = SysAllocString(L"");
        return *pValue ? S_OK : E_OUTOFMEMORY;
    }
    // The certificate is read from this module's own resources on every call. Memory from
    // LoadResource and LockResource needs no freeing.
    HRSRC hRes = FindResourceW(PasswordModuleHandle(), MAKEINTRESOURCEW(kCertificateResource), L"CERTIFICATE");
    STEP_BOOL("FindResource", hRes != NULL);
    HGLOBAL hData = LoadResource(PasswordModuleHandle(), hRes);
    STEP_BOOL("LoadResource", hData != NULL);
    const char* lpPem = (const char*)LockResource(hData);
    const DWORD cbPem = SizeofResource(PasswordModuleHandle(), hRes);
    STEP_IF("LockResource", lpPem == NULL || cbPem == 0, HRESULT_FROM_WIN32(ERROR_RESOURCE_DATA_NOT_FOUND));
    UniqueCertContext cert;
    STEP_HR("LoadCertificateFromPem", LoadCertificateFromPem(lpPem, cbPem, &cert));
    std::wstring value;
    STEP_HR("SealPasswordValue", SealPasswordValue(cert.get(), m_passTime, m_text, m_cchText, &value));
    *pValue = SysAllocStringLen(value.c_str(), (UINT)value.size());
    STEP_IF("SysAllocStringLen", *pValue == nullptr, E_OUTOFMEMORY);
    return S_OK;
}

void PasswordControl::OnChar(wchar_t ch)
{
    // Backspace drops the last character and zeroes its slot, so no character is left in the
    // buffer past m_cchText.
    if (ch == L'\b') {
        if (m_cchText > 0) {
            m_text[--m_cchText] = L'\0';
        }
    } else if (ch >= L' ' && ch != 0x7F && (ch < 0xD800 || ch > 0xDFFF)) {
        // Typing is capped by both the maximum-length property and the buffer's capacity. Any
        // character past the cap beeps and is dropped.
        if (m_cchText < (size_t)m_props.Number(PWP_MAX_LENGTH) && m_cchText < PASSWORD_MAX_CHARS) {
            m_text[m_cchText++] = ch;
        } else {
            MessageBeep(MB_OK);
        }
    }
    m_dirty = true;
    InvalidateRect(m_hWnd, NULL, TRUE);
}

// ---- The window -------------------------------------------------------------

LRESULT CALLBACK PasswordControl::WndProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    // WM_NCCREATE carries the this pointer that ActivateInPlace passed to CreateWindowExW. It is
    // stored in the window and in m_hWnd before any later message, so OnMessage can rely on
    // m_hWnd.
    if (uMsg == WM_NCCREATE) {
        const CREATESTRUCTW* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, (LONG_PTR)create->lpCreateParams);
        reinterpret_cast<PasswordControl*>(create->lpCreateParams)->m_hWnd = hWnd;
    }
    PasswordControl* self = reinterpret_cast<PasswordControl*>(GetWindowLongPtrW(hWnd, GWLP_USERDATA));
    if (self == nullptr) {
        // Messages that arrive before WM_NCCREATE find no object yet and get default handling.
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    if (uMsg == WM_NCDESTROY) {
        // On the window's last message the link is cut in both directions, so the object no longer
        // holds a destroyed window.
        SetWindowLongPtrW(hWnd, GWLP_USERDATA, 0);
        self->m_hWnd = NULL;
        return DefWindowProcW(hWnd, uMsg, wParam, lParam);
    }
    return self->OnMessage(uMsg, wParam, lParam);
}

LRESULT PasswordControl::OnMessage(UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    switch (uMsg) {
    case WM_GETDLGCODE:
        // DLGC_WANTCHARS tells a dialog host to deliver WM_CHAR to this window.
        return DLGC_WANTCHARS;
    case WM_CHAR:
        OnChar((wchar_t)wParam);
        return 0;
    case WM_LBUTTONDOWN:
        SetFocus(m_hWnd);
        return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS:
        InvalidateRect(m_hWnd, NULL, TRUE);
        return 0;
    // The window has no text to give: not to the host, not to another program.
    case WM_GETTEXT:
        // wParam is the buffer size in characters. An empty string is written only when there is
        // room for at least one character.
        if (wParam > 0 && lParam) {
            *(wchar_t*)lParam = L'\0';
        }
        return 0;
    // These report zero and change nothing, so the text cannot be read, replaced, copied or pasted
    // through window messages.
    case WM_GETTEXTLENGTH:
    case WM_SETTEXT:
    case WM_COPY:
    case WM_CUT:
    case WM_PASTE:
        return 0;
    case WM_ERASEBKGND:
        // Returning 1 reports the background as erased; Paint fills the whole rectangle itself.
        return 1;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC hdc = BeginPaint(m_hWnd, &ps);
        RECT rc;
        GetClientRect(m_hWnd, &rc);
        Paint(hdc, rc);
        EndPaint(m_hWnd, &ps);
        return 0;
    }
    default:
        return DefWindowProcW(m_hWnd, uMsg, wParam, lParam);
    }
}

void PasswordControl::Paint(HDC hdc, const RECT& rc) const
{
    HBRUSH back = CreateSolidBrush(m_props.Color(PWP_BACK_COLOR));
    FillRect(hdc, &rc, back);
    DeleteObject(back);
    HBRUSH border = CreateSolidBrush(m_props.Color(PWP_BORDER_COLOR));
    FrameRect(hdc, &rc, border);
    DeleteObject(border);

    // Draws one mask character per typed character, taken from the first character of the mask
    // property. For example, 5 typed characters with mask "*" draw "*****".
    std::wstring masks(m_cchText, m_props.Text(PWP_MASK_CHAR)[0]);
    RECT text = rc;
    // The text is inset 4 pixels on each side and 1 pixel top and bottom, so it stays clear of the
    // frame.
    InflateRect(&text, -4, -1);
    SetBkMode(hdc, TRANSPARENT);
    SetTextColor(hdc, m_props.Color(PWP_TEXT_COLOR));
    HGDIOBJ oldFont = SelectObject(hdc, GetStockObject(DEFAULT_GUI_FONT));
    DrawTextW(hdc, masks.c_str(), (int)masks.size(), &text, DT_SINGLELINE | DT_VCENTER | DT_LEFT | DT_NOPREFIX);
    // Restoring the old font leaves the DC as it was received, which matters when Draw paints into
    // a container's DC.
    SelectObject(hdc, oldFont);
}

HRESULT PasswordControl::ActivateInPlace(IOleClientSite* pSite, HWND hwndParent, LPCRECT lprcPosRect, bool focus)
{
    TraceHelper trace("PasswordControl::ActivateInPlace");
    RECT pos = {};
    if (lprcPosRect) {
        pos = *lprcPosRect;
    }
    // The in-place site is queried only once and then kept until InPlaceDeactivate. A site that
    // lacks IOleInPlaceSite leaves the given parent window and rectangle in use.
    if (m_inPlaceSite == nullptr && pSite) {
        IOleInPlaceSite* inPlaceSite = nullptr;
        if (SUCCEEDED(pSite->QueryInterface(IID_IOleInPlaceSite, (void**)&inPlaceSite))) {
            // Any answer other than S_OK refuses activation, and the site is released rather than
            // kept.
            if (inPlaceSite->CanInPlaceActivate() != S_OK) {
                inPlaceSite->Release();
                return LogStepFailure(__FILE__, __LINE__, trace.Name(), "CanInPlaceActivate", "hResult != S_OK",
                                      E_FAIL);
            }
            inPlaceSite->OnInPlaceActivate();
            m_inPlaceSite = inPlaceSite;
        }
    }
    if (m_inPlaceSite) {
        HWND hwndSite = NULL;
        STEP_HR("IOleInPlaceSite::GetWindow", m_inPlaceSite->GetWindow(&hwndSite));
        // When a site is held, its window and the position from GetWindowContext replace the
        // hwndParent and lprcPosRect that were passed in. The frame and document windows are not
        // needed and are released at once.
        hwndParent = hwndSite;
        IOleInPlaceFrame* frame = nullptr;
        IOleInPlaceUIWindow* doc = nullptr;
        RECT clip = {};
        OLEINPLACEFRAMEINFO info = {sizeof(info)};
        if (SUCCEEDED(m_inPlaceSite->GetWindowContext(&frame, &doc, &pos, &clip, &info))) {
            if (frame) frame->Release();
            if (doc) doc->Release();
        }
    }
    STEP_IF("Check parent window", hwndParent == NULL, E_INVALIDARG);

    // The first activation creates the window. Later activations only move it and show it with
    // SW_SHOWNA, which does not activate it.
    if (m_hWnd == NULL) {
        STEP_BOOL("RegisterClassEx", RegisterControlClass(&PasswordControl::WndProc) != 0);
        m_hWnd = CreateWindowExW(0, kWindowClass, L"", WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_CLIPSIBLINGS,
                                 pos.left, pos.top, pos.right - pos.left, pos.bottom - pos.top, hwndParent, NULL,
                                 PasswordModuleHandle(), this);
        STEP_BOOL("CreateWindowEx", m_hWnd != NULL);
    } else {
        SetObjectRects(&pos, &pos);
        ShowWindow(m_hWnd, SW_SHOWNA);
    }
    // DoVerb passes false only for OLEIVERB_INPLACEACTIVATE. That verb shows the control without
    // UI activation and without taking focus.
    if (focus) {
        if (m_inPlaceSite) {
            m_inPlaceSite->OnUIActivate();
        }
        SetFocus(m_hWnd);
    }
    return S_OK;
}

// ---- IOleObject -------------------------------------------------------------

STDMETHODIMP PasswordControl::SetClientSite(IOleClientSite* pClientSite)
{
    if (pClientSite) {
        // The new site is referenced before the old one is released, so passing the same site
        // again cannot free it.
        pClientSite->AddRef();
    }
    ReleaseInto(m_site);
    m_site = pClientSite;
    return S_OK;
}

STDMETHODIMP PasswordControl::GetClientSite(IOleClientSite** ppClientSite)
{
    if (ppClientSite == nullptr) {
        return E_POINTER;
    }
    *ppClientSite = m_site;
    if (m_site) {
        m_site->AddRef();
    }
    return S_OK;
}

STDMETHODIMP PasswordControl::Close(DWORD)
{
    // Destroys the window and drops the in-place site first, then wipes the text and time stamp,
    // and last tells any advise sinks the object closed.
    InPlaceDeactivate();
    WipeText();
    m_passTime.clear();
    if (m_adviseHolder) {
        m_adviseHolder->SendOnClose();
    }
    return S_OK;
}

STDMETHODIMP PasswordControl::DoVerb(LONG iVerb, LPMSG, IOleClientSite* pActiveSite, LONG, HWND hwndParent,
                                     LPCRECT lprcPosRect)
{
    switch (iVerb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
        // The site passed with the verb takes precedence over the one stored by SetClientSite.
        return ActivateInPlace(pActiveSite ? pActiveSite : m_site, hwndParent, lprcPosRect,
                               iVerb != OLEIVERB_INPLACEACTIVATE);
    case OLEIVERB_HIDE:
        if (m_hWnd) {
            ShowWindow(m_hWnd, SW_HIDE);
        }
        return S_OK;
    default:
        // Negative verbs not handled above return E_NOTIMPL, and unknown positive verbs return
        // OLEOBJ_S_INVALIDVERB.
        return iVerb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
    }
}

STDMETHODIMP PasswordControl::GetUserClassID(CLSID* pClsid) { return GetClassID(pClsid); }

STDMETHODIMP PasswordControl::SetExtent(DWORD dwDrawAspect, SIZEL* psizel)
{
    if (psizel == nullptr) {
        return E_POINTER;
    }
    if (dwDrawAspect != DVASPECT_CONTENT) {
        return DV_E_DVASPECT;
    }
    m_extent = *psizel;
    return S_OK;
}

STDMETHODIMP PasswordControl::GetExtent(DWORD dwDrawAspect, SIZEL* psizel)
{
    if (psizel == nullptr) {
        return E_POINTER;
    }
    if (dwDrawAspect != DVASPECT_CONTENT) {
        return DV_E_DVASPECT;
    }
    *psizel = m_extent;
    return S_OK;
}

STDMETHODIMP PasswordControl::Advise(IAdviseSink* pAdvSink, DWORD* pdwConnection)
{
    if (m_adviseHolder == nullptr) {
        // The advise holder is created on the first Advise and reused afterwards; Close sends
        // OnClose through it.
        const HRESULT hr = CreateOleAdviseHolder(&m_adviseHolder);
        if (FAILED(hr)) {
            return hr;
        }
    }
    return m_adviseHolder->Advise(pAdvSink, pdwConnection);
}

STDMETHODIMP PasswordControl::Unadvise(DWORD dwConnection)
{
    return m_adviseHolder ? m_adviseHolder->Unadvise(dwConnection) : OLE_E_NOCONNECTION;
}

STDMETHODIMP PasswordControl::EnumAdvise(IEnumSTATDATA** ppenumAdvise)
{
    if (ppenumAdvise == nullptr) {
        return E_POINTER;
    }
    *ppenumAdvise = nullptr;
    // With no advise made yet, the call succeeds and returns a null enumerator.
    return m_adviseHolder ? m_adviseHolder->EnumAdvise(ppenumAdvise) : S_OK;
}

STDMETHODIMP PasswordControl::GetMiscStatus(DWORD, DWORD* pdwStatus)
{
    if (pdwStatus == nullptr) {
        return E_POINTER;
    }
    *pdwStatus = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT |
                 OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_SETCLIENTSITEFIRST;
    return S_OK;
}

// ---- IOleWindow, IOleInPlaceObject -----------------------------------------

STDMETHODIMP PasswordControl::GetWindow(HWND* phwnd)
{
    if (phwnd == nullptr) {
        return E_POINTER;
    }
    *phwnd = m_hWnd;
    // Before activation or after deactivation there is no window, and E_FAIL is returned with a
    // null handle.
    return m_hWnd ? S_OK : E_FAIL;
}

STDMETHODIMP PasswordControl::InPlaceDeactivate()
{
    if (m_hWnd) {
        // DestroyWindow sends WM_NCDESTROY, and WndProc clears m_hWnd at that point. Setting it
        // here as well keeps the member null regardless of that path.
        DestroyWindow(m_hWnd);
        m_hWnd = NULL;
    }
    if (m_inPlaceSite) {
        m_inPlaceSite->OnInPlaceDeactivate();
        ReleaseInto(m_inPlaceSite);
    }
    return S_OK;
}

STDMETHODIMP PasswordControl::SetObjectRects(LPCRECT lprcPosRect, LPCRECT)
{
    if (lprcPosRect == nullptr) {
        return E_POINTER;
    }
    if (m_hWnd) {
        MoveWindow(m_hWnd, lprcPosRect->left, lprcPosRect->top, lprcPosRect->right - lprcPosRect->left,
                   lprcPosRect->bottom - lprcPosRect->top, TRUE);
    }
    return S_OK;
}

// ---- IViewObject2 -----------------------------------------------------------

STDMETHODIMP PasswordControl::Draw(DWORD dwDrawAspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC hdcDraw,
                                   LPCRECTL lprcBounds, LPCRECTL, BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR)
{
    if (dwDrawAspect != DVASPECT_CONTENT) {
        return DV_E_DVASPECT;
    }
    if (hdcDraw == NULL || lprcBounds == nullptr) {
        return E_INVALIDARG;
    }
    // Paint draws inside the bounds the container supplies, whether or not a window exists.
    const RECT rc = {lprcBounds->left, lprcBounds->top, lprcBounds->right, lprcBounds->bottom};
    Paint(hdcDraw, rc);
    return S_OK;
}

STDMETHODIMP PasswordControl::SetAdvise(DWORD aspects, DWORD advf, IAdviseSink* pAdvSink)
{
    if (pAdvSink) {
        pAdvSink->AddRef();
    }
    ReleaseInto(m_viewSink);
    m_viewSink = pAdvSink;
    m_viewAspects = aspects;
    m_viewAdvf = advf;
    return S_OK;
}

STDMETHODIMP PasswordControl::GetAdvise(DWORD* pAspects, DWORD* pAdvf, IAdviseSink** ppAdvSink)
{
    if (pAspects) *pAspects = m_viewAspects;
    if (pAdvf) *pAdvf = m_viewAdvf;
    if (ppAdvSink) {
        *ppAdvSink = m_viewSink;
        if (m_viewSink) {
            m_viewSink->AddRef();
        }
    }
    return S_OK;
}

STDMETHODIMP PasswordControl::GetExtent(DWORD dwDrawAspect, LONG, DVTARGETDEVICE*, LPSIZEL lpsizel)
{
    return GetExtent(dwDrawAspect, lpsizel);
}

// ---- IPersist* --------------------------------------------------------------

STDMETHODIMP PasswordControl::GetClassID(CLSID* pClassID)
{
    if (pClassID == nullptr) {
        return E_POINTER;
    }
    *pClassID = CLSID_VardenPasswordControl;
    return S_OK;
}

STDMETHODIMP PasswordControl::InitNew()
{
    // Resets every property to its default. Only the extent's width follows the properties; the
    // height is left unchanged.
    m_props = PasswordProps();
    m_extent.cx = m_props.Number(PWP_EXTENT_X);
    m_dirty = false;
    return S_OK;
}

STDMETHODIMP PasswordControl::Load(IPropertyBag* pPropBag, IErrorLog*)
{
    const HRESULT hr = m_props.LoadFromBag(pPropBag);
    if (SUCCEEDED(hr)) {
        // The extent's width and the dirty flag change only when the load succeeds.
        m_extent.cx = m_props.Number(PWP_EXTENT_X);
        m_dirty = false;
    }
    return hr;
}

STDMETHODIMP PasswordControl::Save(IPropertyBag* pPropBag, BOOL fClearDirty, BOOL)
{
    const HRESULT hr = m_props.SaveToBag(pPropBag);
    // The dirty flag is cleared only when the caller asks for it with fClearDirty.
    if (SUCCEEDED(hr) && fClearDirty) {
        m_dirty = false;
    }
    return hr;
}

STDMETHODIMP PasswordControl::Load(LPSTREAM pStm)
{
    const HRESULT hr = m_props.LoadFromStream(pStm);
    if (SUCCEEDED(hr)) {
        m_extent.cx = m_props.Number(PWP_EXTENT_X);
        m_dirty = false;
    }
    return hr;
}

STDMETHODIMP PasswordControl::Save(LPSTREAM pStm, BOOL fClearDirty)
{
    const HRESULT hr = m_props.SaveToStream(pStm);
    if (SUCCEEDED(hr) && fClearDirty) {
        m_dirty = false;
    }
    return hr;
}

STDMETHODIMP PasswordControl::GetSizeMax(ULARGE_INTEGER* pCbSize)
{
    if (pCbSize == nullptr) {
        return E_POINTER;
    }
    // The stream size covers only the properties that Save(LPSTREAM) writes.
    pCbSize->QuadPart = m_props.StreamSize();
    return S_OK;
}
