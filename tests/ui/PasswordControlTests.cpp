// The trade-password control as the retrieve page uses it: the shipped DLL
// registered in the prefix, created by its ProgID, loaded from the page's
// property bag and driven through IDispatch. The tests that type need a
// window and so a display, which the entries ui_password_window_tests and
// ui_password_trace_tests give them: a window that cannot be made fails.
//
// VARDEN_PASSWORD_VALUE_OUT names a file that SealedValuesForTheBank fills
// with time stamps, passwords and sealed values for the integration test
// that opens them with OpenSSL.
#include "ui/PasswordCtrlHost.h"
#include "ui/RetrieveInputChecks.h"

#include "platform/Owners.h"
#include "platform/Trace.h"
#include "support/Display.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The DLL the tests register and load, under the directory VARDEN_TEST_DIST_DIR names; the
// registration test compares its full path with the registered InprocServer32.
const wchar_t kDllPath[] = VARDEN_TEST_DIST_DIR L"\\VardenPasswordCtl.dll";
// Expected text of the class ID the ProgID resolves to, in the braced form StringFromGUID2 writes.
const wchar_t kClsidText[] = L"{0771326D-2FE1-435B-A95D-72996B578FBB}";

using ServerFn = HRESULT(STDAPICALLTYPE*)();

// Loads the DLL for one call and runs a no-argument export such as DllRegisterServer; a failed
// load gives its Win32 error as an HRESULT, a missing export ERROR_PROC_NOT_FOUND.
HRESULT CallServerExport(const char* name)
{
    UniqueLibrary dll(LoadLibraryW(kDllPath));
    if (!dll) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    auto fn = reinterpret_cast<ServerFn>(reinterpret_cast<void*>(GetProcAddress(dll.get(), name)));
    return fn ? fn() : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
}

std::wstring ReadClassesValue(const std::wstring& subKey, LPCWSTR lpwName)
{
    wchar_t value[MAX_PATH * 2] = {};
    // One wchar_t is held back so the value stays null-terminated even when it fills the rest of
    // the buffer.
    DWORD cb = sizeof(value) - sizeof(wchar_t);
    // Reads from HKEY_CLASSES_ROOT and accepts REG_SZ only; any failure, a missing key included,
    // gives the "<missing>" text the unregistration checks look for.
    if (RegGetValueW(HKEY_CLASSES_ROOT, subKey.c_str(), lpwName, RRF_RT_REG_SZ, NULL, value, &cb) != ERROR_SUCCESS) {
        return L"<missing>";
    }
    return value;
}

// Resolves the ProgID on each call, so it works only while the environment's registration is in
// place; EXPECT rather than ASSERT because the function returns a value, and on failure the empty
// pointer goes back for callers to check.
ComPtr<IDispatch> CreateControl()
{
    CLSID clsid;
    ComPtr<IDispatch> control;
    EXPECT_EQ(S_OK, CLSIDFromProgID(kPasswordCtrlProgId, &clsid));
    EXPECT_EQ(S_OK, CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDispatch, control.put_void()));
    return control;
}

// A control initialised the way the page's host does it: from the stream.
ComPtr<IDispatch> CreateInitialisedControl()
{
    // The stream comes from the same GetPasswordCtrlInitStream the page's host uses; if it or the
    // control is missing, an empty pointer is returned before any Load.
    ComPtr<IStream> stream;
    EXPECT_EQ(S_OK, GetPasswordCtrlInitStream(stream.put()));
    ComPtr<IDispatch> control = CreateControl();
    ComPtr<IPersistStreamInit> persist;
    if (!control || !stream) {
        return {};
    }
    EXPECT_EQ(S_OK, control->QueryInterface(IID_IPersistStreamInit, persist.put_void()));
    EXPECT_EQ(S_OK, persist->Load(stream.get()));
    return control;
}

HRESULT Call(IDispatch* control, LPCWSTR name, VARIANT* pResult, WORD flags = DISPATCH_METHOD,
             const VARIANT* pArg = nullptr)
{
    // The DISPID is looked up by name first, so a misspelt name returns GetIDsOfNames' error and
    // Invoke is not reached.
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    HRESULT hr = control->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (FAILED(hr)) {
        return hr;
    }
    VARIANT arg;
    VariantInit(&arg);
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS params = {};
    if (pArg) {
        // The argument is copied into a local, so the caller's VARIANT stays the caller's to free,
        // and the copy is cleared here after Invoke.
        VariantCopy(&arg, const_cast<VARIANT*>(pArg));
        // A property put passes its value as the single named argument DISPID_PROPERTYPUT, as
        // IDispatch requires; a method gets it as one positional argument with no names.
        params = {&arg, flags == DISPATCH_PROPERTYPUT ? &put : NULL, 1, flags == DISPATCH_PROPERTYPUT ? 1u : 0u};
    }
    VARIANT ignored;
    VariantInit(&ignored);
    // With no result wanted, Invoke writes into ignored, which is cleared afterwards so a returned
    // BSTR is freed.
    hr = control->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params, pResult ? pResult : &ignored, NULL,
                         NULL);
    VariantClear(&arg);
    VariantClear(&ignored);
    return hr;
}

std::wstring TextOf(IDispatch* control, LPCWSTR name, WORD flags = DISPATCH_PROPERTYGET)
{
    VARIANT v;
    VariantInit(&v);
    // Converting in place to VT_BSTR turns numbers into text: maxLength 6 reads "6", and a value
    // of -1 such as captionBold's reads "-1"; any failure gives "<failed>", which no expected text
    // matches.
    if (FAILED(Call(control, name, &v, flags)) || FAILED(VariantChangeType(&v, &v, 0, VT_BSTR))) {
        return L"<failed>";
    }
    // The BSTR's stored length, not a terminator, sets the size of the copy.
    std::wstring text(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    return text;
}

HRESULT SetTimestamp(IDispatch* control, LPCWSTR stamp)
{
    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_BSTR;
    arg.bstrVal = SysAllocString(stamp);
    // The stamp goes to the setTimestamp method as one BSTR argument, and the method's HRESULT
    // comes back unchanged.
    const HRESULT hr = Call(control, L"setTimestamp", NULL, DISPATCH_METHOD, &arg);
    VariantClear(&arg);
    return hr;
}

// Registers the DLL once before any test in the program and unregisters it after all of them; a
// failed registration fails the setup.
class PasswordControlEnvironment : public testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(S_OK, CallServerExport("DllRegisterServer")); }
    void TearDown() override { EXPECT_EQ(S_OK, CallServerExport("DllUnregisterServer")); }
};
// Added during static initialisation so it is in place before the tests run; Google Test takes
// ownership of the object.
const testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new PasswordControlEnvironment);

// ---- Registration and initialisation ----------------------------------------

TEST(PasswordControl, RegistersItsProgIdAndClassAndUnregistersThem)
{
    // Checks what registration writes under HKEY_CLASSES_ROOT, then unregisters and registers
    // again so the tests that follow still find the class.
    const std::wstring classKey = std::wstring(L"CLSID\\") + kClsidText;
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromProgID(kPasswordCtrlProgId, &clsid));
    wchar_t text[40] = {};
    StringFromGUID2(clsid, text, 40);
    EXPECT_STREQ(kClsidText, text);
    wchar_t full[MAX_PATH] = {};
    GetFullPathNameW(kDllPath, MAX_PATH, full, NULL);
    EXPECT_EQ(0, _wcsicmp(full, ReadClassesValue(classKey + L"\\InprocServer32", NULL).c_str()))
        << ReadClassesValue(classKey + L"\\InprocServer32", NULL);
    EXPECT_EQ(L"Apartment", ReadClassesValue(classKey + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(kPasswordCtrlProgId, ReadClassesValue(classKey + L"\\ProgID", NULL));

    ASSERT_EQ(S_OK, CallServerExport("DllUnregisterServer"));
    EXPECT_NE(S_OK, CLSIDFromProgID(kPasswordCtrlProgId, &clsid));
    EXPECT_EQ(L"<missing>", ReadClassesValue(classKey + L"\\InprocServer32", NULL));
    EXPECT_EQ(S_OK, CallServerExport("DllUnregisterServer")) << "a second unregistration finds nothing to do";
    // Registered again so the remaining tests can still create the control.
    ASSERT_EQ(S_OK, CallServerExport("DllRegisterServer"));
    EXPECT_EQ(S_OK, CLSIDFromProgID(kPasswordCtrlProgId, &clsid));
}

struct PropertyCase {
    LPCWSTR name;
    LPCWSTR text; // as read back, converted to text
};
// Order matters: the same sequence must come from reading the properties, from the control's Save
// and from the page's own bag; each text is as TextOf reads it back.
const PropertyCase kPageProperties[] = {
    {L"_Version", L"65536"},       {L"_ExtentX", L"6085"},       {L"_StockProps", L"0"},
    {L"maxLength", L"6"},          {L"minLength", L"6"},         {L"maskChar", L"*"},
    {L"backColor", L"#FFFFFF"},    {L"textColor", L"#0000FF"},   {L"borderColor", L"#7F9DB9"},
    {L"accepts", L"^[a-zA-Z0-9]{6,14}$"}, {L"caption", L"Varden Bank"}, {L"captionColor", L"#FFFFFF"},
    {L"captionFont", L""},         {L"captionBold", L"-1"},    {L"lang", L"zh_CN"},
    {L"captionSize", L"0"},
};

TEST(PasswordControl, InitStreamCarriesThePagesPropertiesInOrder)
{
    ComPtr<IDispatch> control = CreateInitialisedControl();
    ASSERT_TRUE(control);
    for (const PropertyCase& c : kPageProperties) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text, TextOf(control.get(), c.name));
    }
    // Saved into a bag of ours, the control writes the same names in order.
    CPropertyBag* bag = new CPropertyBag();
    // The bag is made with new and handed to bagRef through put(), so bagRef holds the reference
    // to release while the raw pointer is still used for Names().
    ComPtr<IPropertyBag> bagRef;
    *bagRef.put() = bag;
    ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(S_OK, control->QueryInterface(IID_IPersistPropertyBag, persist.put_void()));
    ASSERT_EQ(S_OK, persist->Save(bagRef.get(), TRUE, TRUE));
    std::vector<std::wstring> expected;
    for (const PropertyCase& c : kPageProperties) {
        expected.push_back(c.name);
    }
    EXPECT_EQ(expected, bag->Names());
    CPropertyBag pageBag;
    // The page's own bag, filled by AddPasswordCtrlProperties, must list the names in the order
    // the control saves them.
    ASSERT_EQ(S_OK, pageBag.AddPasswordCtrlProperties(kPasswordCtrlCaption));
    EXPECT_EQ(expected, pageBag.Names());
}

TEST(PasswordControl, BagThatBreaksTheRulesIsRefusedAndChangesNothing)
{
    struct BadCase {
        LPCWSTR name;
        VARIANT value;
    };
    auto text = [](LPCWSTR s) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(s);
        return v;
    };
    auto number = [](SHORT n) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I2;
        v.iVal = n;
        return v;
    };
    // Each case starts from the full valid bag and overwrites one property, so the bad value is
    // the only thing wrong with it.
    BadCase cases[] = {
        {L"minLength", number(7)},     // above maxLength
        {L"maxLength", number(65)},    // more than the control holds
        {L"maxLength", number(0)},
        {L"accepts", text(L"^[a-z")},  // does not compile
        {L"maskChar", text(L"")},
        {L"maskChar", text(L"**")},
        {L"backColor", text(L"white")},
        {L"minLength", text(L"six")},  // no number
    };
    for (BadCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)) + " = " +
                     (c.value.vt == VT_BSTR ? testing::PrintToString(std::wstring(c.value.bstrVal))
                                            : std::to_string(c.value.iVal)));
        ComPtr<IDispatch> control = CreateControl();
        ASSERT_TRUE(control);
        CPropertyBag* bag = new CPropertyBag();
        ComPtr<IPropertyBag> bagRef;
        *bagRef.put() = bag;
        ASSERT_EQ(S_OK, bag->AddPasswordCtrlProperties(L"Bank"));
        ASSERT_EQ(S_OK, bag->Write(c.name, &c.value));
        ComPtr<IPersistPropertyBag> persist;
        ASSERT_EQ(S_OK, control->QueryInterface(IID_IPersistPropertyBag, persist.put_void()));
        // Load fails as a whole: the caption "Bank" that the same bag carries is not taken either.
        EXPECT_TRUE(FAILED(persist->Load(bagRef.get(), NULL)));
        EXPECT_EQ(L"", TextOf(control.get(), L"caption")) << "nothing of the bag was taken";
        // The same value put through IDispatch is refused as well.
        EXPECT_TRUE(FAILED(Call(control.get(), c.name, NULL, DISPATCH_PROPERTYPUT, &c.value)));
        // A fresh control's lengths are 6 and 6; they must still read so after both refusals.
        EXPECT_EQ(L"6", TextOf(control.get(), L"maxLength"));
        EXPECT_EQ(L"6", TextOf(control.get(), L"minLength"));
        // The loop owns each case's VARIANT and clears it after use, freeing the BSTRs the text
        // lambda made.
        VariantClear(&c.value);
    }
}

TEST(PasswordControl, DamagedStreamIsRefused)
{
    ComPtr<IStream> good;
    ASSERT_EQ(S_OK, GetPasswordCtrlInitStream(good.put()));
    STATSTG stat = {};
    // The size comes from Stat so the copy holds the whole good stream; only LowPart is used.
    ASSERT_EQ(S_OK, good->Stat(&stat, STATFLAG_NONAME));
    std::vector<BYTE> bytes(stat.cbSize.LowPart);
    ULONG cbRead = 0;
    ASSERT_EQ(S_OK, good->Read(bytes.data(), (ULONG)bytes.size(), &cbRead));

    struct Damage {
        const char* why;
        std::vector<BYTE> bytes;
    };
    std::vector<BYTE> badMagic = bytes;
    // Flipping every bit of the first byte changes the format's leading bytes.
    badMagic[0] ^= 0xFF;
    // 12 + 5 * 4 = 32 is where that length starts, so index 35 is the fourth byte from there, and
    // 0x7F in it pushes the length past what the loader accepts.
    std::vector<BYTE> hugeText = bytes;
    // The first text length (maskChar's) follows the header and five numbers.
    hugeText[12 + 5 * 4 + 3] = 0x7F;
    const Damage damages[] = {
        {"cut short", std::vector<BYTE>(bytes.begin(), bytes.end() - 3)},
        {"another format", badMagic},
        {"a text length beyond the limit", hugeText},
        {"empty", {}},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.why);
        ComPtr<IStream> stream;
        ASSERT_EQ(S_OK, CreateStreamOnHGlobal(NULL, TRUE, stream.put()));
        // The empty case writes nothing, leaving a zero-length stream.
        if (!d.bytes.empty()) {
            ASSERT_EQ(S_OK, stream->Write(d.bytes.data(), (ULONG)d.bytes.size(), NULL));
        }
        LARGE_INTEGER zero = {};
        // Write leaves the position at the end, so the stream is rewound before Load reads it.
        stream->Seek(zero, STREAM_SEEK_SET, NULL);
        ComPtr<IDispatch> control = CreateControl();
        ComPtr<IPersistStreamInit> persist;
        ASSERT_EQ(S_OK, control->QueryInterface(IID_IPersistStreamInit, persist.put_void()));
        EXPECT_TRUE(FAILED(persist->Load(stream.get())));
        // A refused stream leaves the caption empty: nothing of it was taken.
        EXPECT_EQ(L"", TextOf(control.get(), L"caption"));
    }
}

TEST(PasswordControl, NoValueWithoutTimeStampOrTypedText)
{
    ComPtr<IDispatch> control = CreateInitialisedControl();
    ASSERT_TRUE(control);
    // With no time stamp getValue gives an empty string, and a stamp alone is not enough while
    // nothing is typed.
    EXPECT_EQ(L"", TextOf(control.get(), L"getValue", DISPATCH_METHOD));
    EXPECT_EQ(S_OK, SetTimestamp(control.get(), L"1700000000123"));
    EXPECT_EQ(L"", TextOf(control.get(), L"getValue", DISPATCH_METHOD)) << "nothing typed";
    // Refused stamps: empty, letters, a '|' separator, 33 digits and a minus sign; each gets
    // E_INVALIDARG.
    for (LPCWSTR bad : {L"", L"12ab", L"1700000000123|x", L"123456789012345678901234567890123", L"-1"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(E_INVALIDARG, SetTimestamp(control.get(), bad));
    }
    // Without a password nothing reaches the time source's consumer either.
    std::wstring value = L"stale";
    // The time source succeeds here, but with nothing typed the call fails with ERROR_INVALID_DATA
    // and still empties the output that held "stale".
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
              GetTradePasswordValue(control.get(), [](std::wstring* p) { *p = L"1700000000123"; return S_OK; }, &value));
    EXPECT_EQ(L"", value);
}

// ---- The retrieve page's checks ---------------------------------------------

TEST(RetrieveInputChecks, FirstFailingCheckGivesItsState)
{
    // An 18-character identity ending in X and a 19-digit card that pass their checks; most cases
    // change one input from these.
    const std::wstring id18 = L"11010519491231002X";
    const std::wstring card = L"6222020200112233445";
    struct Case {
        const char* why;
        std::wstring identityId, cardId;
        bool formatValid, valueObtained;
        std::wstring code;
        int state;
    };
    // States by check: 5 identity, 6 card, 15 password format, 16 no password value, 11 code, 0
    // all passed. Identities pass at 15 or 18 characters, cards at 1 to 35 ASCII letters or
    // digits, codes at four letters or digits; the last two cases fail several checks at once,
    // showing identity comes before card and card before password.
    const Case cases[] = {
        {"all good, 18-character identity", id18, card, true, true, L"a1B2", 0},
        {"15-digit identity", L"110105491231002", card, true, true, L"0000", 0},
        {"17-character identity", id18.substr(0, 17), card, true, true, L"a1B2", 5},
        {"16-character identity", id18.substr(0, 16), card, true, true, L"a1B2", 5},
        {"identity with a hyphen", L"11010519491231-02X", card, true, true, L"a1B2", 5},
        {"empty identity", L"", card, true, true, L"a1B2", 5},
        {"35-character card", id18, std::wstring(35, L'9'), true, true, L"a1B2", 0},
        {"1-character card", id18, L"Z", true, true, L"a1B2", 0},
        {"36-character card", id18, std::wstring(36, L'9'), true, true, L"a1B2", 6},
        {"empty card", id18, L"", true, true, L"a1B2", 6},
        {"card with a space", id18, L"6222 0202", true, true, L"a1B2", 6},
        {"non-ASCII digit in the card", id18, L"6222\xFF10", true, true, L"a1B2", 6},
        {"password format", id18, card, false, true, L"a1B2", 15},
        {"no password value", id18, card, true, false, L"a1B2", 16},
        {"code with a hyphen", id18, card, true, true, L"a1-2", 11},
        {"5-character code", id18, card, true, true, L"a1B2c", 11},
        {"3-character code", id18, card, true, true, L"a1B", 11},
        {"identity checked before the card", L"1", L"", false, false, L"", 5},
        {"card checked before the password", id18, L"", false, false, L"", 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        RetrieveSmsInputs inputs{c.identityId, c.cardId, c.formatValid, c.valueObtained, c.code};
        EXPECT_EQ(c.state, CheckRetrieveSmsInputs(inputs));
    }
    EXPECT_TRUE(VerifyVerificationCodeFormat(L"Zz09"));
    EXPECT_FALSE(VerifyVerificationCodeFormat(L"Zz0 "));
    // The last two arguments bound the length: "abc" is under a minimum of 4, "abcd" fits exactly
    // 4 to 4.
    EXPECT_FALSE(VerifyInputCardNumFormat(L"abc", 4, 10));
    EXPECT_TRUE(VerifyInputCardNumFormat(L"abcd", 4, 4));
}

// ---- Typing into the window -------------------------------------------------

// A parent window and the control activated in place inside it, as a host
// without a site of its own does.
class TypingFixture {
public:
    // A step that fails returns early and leaves hWnd NULL, which REQUIRE_WINDOW then reports.
    TypingFixture()
    {
        m_parent = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 100, NULL, NULL,
                                   GetModuleHandleW(NULL), NULL);
        // Read straight after CreateWindowExW for ASSERT_WINDOW_MADE's message, before any other
        // call can change it.
        dwParentError = GetLastError();
        if (m_parent == NULL) {
            return;
        }
        control = CreateInitialisedControl();
        ComPtr<IOleObject> ole;
        if (!control || FAILED(control->QueryInterface(IID_IOleObject, ole.put_void()))) {
            return;
        }
        const RECT rc = {10, 10, 160, 34};
        // With no client site, DoVerb gets the parent window and the rectangle directly.
        EXPECT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, NULL, NULL, 0, m_parent, &rc));
        ComPtr<IOleWindow> window;
        EXPECT_EQ(S_OK, control->QueryInterface(IID_IOleWindow, window.put_void()));
        // The control's own window, where Type sends the keys.
        EXPECT_EQ(S_OK, window->GetWindow(&hWnd));
    }
    ~TypingFixture()
    {
        // Close comes before the parent is destroyed, so the control takes down its window while
        // the parent still exists.
        ComPtr<IOleObject> ole;
        if (control && SUCCEEDED(control->QueryInterface(IID_IOleObject, ole.put_void()))) {
            ole->Close(OLECLOSE_NOSAVE);
        }
        if (m_parent) {
            DestroyWindow(m_parent);
        }
    }
    void Type(const std::wstring& keys) const
    {
        for (wchar_t c : keys) {
            // Each key goes as WM_CHAR with a repeat count of 1; SendMessageW handles it before
            // the next, so the text is complete when Type returns.
            SendMessageW(hWnd, WM_CHAR, c, 1);
        }
    }
    // "length" is read as text and parsed; a failed read gives "<failed>", which _wtol turns into
    // 0.
    LONG Length() const { return _wtol(TextOf(control.get(), L"length").c_str()); }

    HWND Parent() const { return m_parent; }

    ComPtr<IDispatch> control;
    HWND hWnd = NULL;
    DWORD dwParentError = 0;   // why no parent window was made

private:
    HWND m_parent = NULL;
};

// A parent window needs the display; the control's own window in it is the
// control's part.
#define REQUIRE_WINDOW(f)                                                              \
    do {                                                                               \
        ASSERT_WINDOW_MADE((f).Parent(), (f).dwParentError);                           \
        ASSERT_NE(HWND(NULL), (f).hWnd) << "the control made no window in its parent"; \
    } while (0)

TEST(PasswordControlWindow, TypingShowsMasksAndFormatCheckFollowsTheRules)
{
    TypingFixture f;
    REQUIRE_WINDOW(f);
    struct Case {
        LPCWSTR keys;
        LONG length;
        bool valid;
    };
    // maxLength 6, minLength 6 and the accepts pattern from the init stream decide these: in
    // "abc129\b3" six keys fill the control, backspace removes the 9 and the 3 takes its place,
    // giving abc123 of length 6.
    const Case cases[] = {
        {L"abc123", 6, true},
        {L"Ab9Zz0", 6, true},
        {L"abc12", 5, false},        // shorter than minLength
        {L"abc12!", 6, false},       // outside "accepts"
        {L"abc 12", 6, false},
        {L"abc1234", 6, true},       // the seventh key does not fit
        {L"abc129\b3", 6, true},     // backspace takes the last one back
        {L"\b\babc123", 6, true},    // backspace on nothing does nothing
        {L"ab\t\r\x1b" L"c123", 6, true}, // control keys are not text
        {L"", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.keys)));
        // Each pass starts empty, so text typed in one case does not carry into the next.
        ASSERT_EQ(S_OK, ClearPasswordCtrl(f.control.get()));
        f.Type(c.keys);
        EXPECT_EQ(c.length, f.Length());
        // Starts as the opposite of the expected answer, so the check passes only if
        // VerifyTradePwdFormat writes the flag.
        bool valid = !c.valid;
        EXPECT_EQ(S_OK, VerifyTradePwdFormat(f.control.get(), &valid));
        EXPECT_EQ(c.valid, valid);
    }
    // The window gives no text away.
    ASSERT_EQ(S_OK, ClearPasswordCtrl(f.control.get()));
    f.Type(L"abc123");
    // The buffer starts non-empty, so reading back an empty string shows WM_GETTEXT wrote an empty
    // text rather than leaving the buffer alone.
    wchar_t text[32] = L"untouched";
    EXPECT_EQ(0, GetWindowTextW(f.hWnd, text, 32));
    EXPECT_EQ(0, SendMessageW(f.hWnd, WM_GETTEXT, 32, (LPARAM)text));
    EXPECT_STREQ(L"", text);
    EXPECT_EQ(0, SendMessageW(f.hWnd, WM_GETTEXTLENGTH, 0, 0));
}

TEST(PasswordControlWindow, ValueOnlyAfterTimeStampAndGoneAfterClear)
{
    TypingFixture f;
    REQUIRE_WINDOW(f);
    // Typed text alone gives no value until a time stamp exists.
    f.Type(L"abc123");
    EXPECT_EQ(L"", TextOf(f.control.get(), L"getValue", DISPATCH_METHOD)) << "no time stamp yet";

    std::wstring value;
    // GetTradePasswordValue takes its stamp from the given time source; this one reports a fixed
    // stamp.
    ASSERT_EQ(S_OK, GetTradePasswordValue(
                        f.control.get(), [](std::wstring* p) { *p = L"1700000000123"; return S_OK; }, &value));
    // 2048-bit RSA: 256 bytes, 344 Base64 characters, no line breaks.
    EXPECT_EQ(344u, value.size());
    // Standard Base64 letters, digits, '+', '/' and '=' padding; any other character, a line break
    // included, fails.
    EXPECT_EQ(std::wstring::npos, value.find_first_not_of(
                                      L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="));
    std::wstring again;
    ASSERT_EQ(S_OK, GetTradePasswordValue(
                        f.control.get(), [](std::wstring* p) { *p = L"1700000000123"; return S_OK; }, &again));
    EXPECT_NE(value, again) << "PKCS#1 v1.5 padding is random";

    // A failing time source: its code, no value, and the old stamp is not used.
    std::wstring failed = L"stale";
    // The time source's own failure code comes back unchanged and the output that held "stale" is
    // emptied.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INTERNET_CANNOT_CONNECT),
              GetTradePasswordValue(
                  f.control.get(), [](std::wstring*) { return HRESULT_FROM_WIN32(ERROR_INTERNET_CANNOT_CONNECT); },
                  &failed));
    EXPECT_EQ(L"", failed);
    // A source that returns a stamp that is not a number gives E_INVALIDARG, and the control drops
    // the stamp it held.
    EXPECT_EQ(E_INVALIDARG, GetTradePasswordValue(
                                f.control.get(), [](std::wstring* p) { *p = L"not a time"; return S_OK; }, &failed));
    EXPECT_EQ(L"", TextOf(f.control.get(), L"getValue", DISPATCH_METHOD)) << "a bad stamp forgets the good one";

    // A good stamp is set again, then Clear empties the text to length 0 and forgets that stamp,
    // so typing afresh still gives no value.
    ASSERT_EQ(S_OK, SetTimestamp(f.control.get(), L"1700000000123"));
    ASSERT_EQ(S_OK, ClearPasswordCtrl(f.control.get()));
    EXPECT_EQ(0, f.Length());
    f.Type(L"abc123");
    EXPECT_EQ(L"", TextOf(f.control.get(), L"getValue", DISPATCH_METHOD)) << "clear forgets the time stamp";
}

// A host's site, as a dialog's control host gives one: the control asks it
// for the parent window and its place, and tells it when it comes and goes.
class TestSite final : public IOleClientSite, public IOleInPlaceSite {
public:
    // m_hWnd is the parent window the control asks for through GetWindow.
    explicit TestSite(HWND hWnd) : m_hWnd(hWnd) {}
    // IOleWindow is answered with the IOleInPlaceSite base, which derives from it; each pointer
    // handed out is counted in refs through AddRef.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IOleClientSite) *ppv = static_cast<IOleClientSite*>(this);
        else if (riid == IID_IOleWindow || riid == IID_IOleInPlaceSite) *ppv = static_cast<IOleInPlaceSite*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; } // lives on the test's stack
    STDMETHODIMP SaveObject() override { return S_OK; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    // No container: the pointer is nulled and E_NOINTERFACE returned.
    STDMETHODIMP GetContainer(IOleContainer** pp) override { *pp = nullptr; return E_NOINTERFACE; }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }
    STDMETHODIMP GetWindow(HWND* phwnd) override { *phwnd = m_hWnd; return S_OK; }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP CanInPlaceActivate() override { return S_OK; }
    STDMETHODIMP OnInPlaceActivate() override { ++activations; return S_OK; }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    // No frame or document window; the position {20, 30, 170, 54} is a 150 by 24 rectangle, which
    // the test then finds on the control's window.
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** ppFrame, IOleInPlaceUIWindow** ppDoc, LPRECT lprcPosRect,
                                  LPRECT lprcClipRect, LPOLEINPLACEFRAMEINFO) override
    {
        *ppFrame = nullptr;
        *ppDoc = nullptr;
        *lprcPosRect = {20, 30, 170, 54};
        *lprcClipRect = *lprcPosRect;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override { ++deactivations; return S_OK; }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    STDMETHODIMP OnPosRectChange(LPCRECT) override { return S_OK; }

    // Starts at 1 for the test's own hold; the test expects it back at 1 once the control has let
    // go.
    ULONG refs = 1;
    // Counted so the test can require exactly one in-place activation and one deactivation.
    int activations = 0, deactivations = 0;

private:
    HWND m_hWnd;
};

TEST(PasswordControlWindow, HostSitePlacesTheWindowAndSeesItGo)
{
    HWND parent = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 300, 100, NULL, NULL,
                                  GetModuleHandleW(NULL), NULL);
    const DWORD dwError = GetLastError();
    ASSERT_WINDOW_MADE(parent, dwError);
    TestSite site(parent);
    {
        ComPtr<IDispatch> control = CreateInitialisedControl();
        ComPtr<IOleObject> ole;
        ASSERT_EQ(S_OK, control->QueryInterface(IID_IOleObject, ole.put_void()));
        DWORD misc = 0;
        EXPECT_EQ(S_OK, ole->GetMiscStatus(DVASPECT_CONTENT, &misc));
        // OLEMISC_SETCLIENTSITEFIRST asks the host to give the site before loading or activating,
        // which the next call does.
        EXPECT_TRUE(misc & OLEMISC_SETCLIENTSITEFIRST);
        ASSERT_EQ(S_OK, ole->SetClientSite(&site));
        // No parent or rectangle here: the control must take both from the site's GetWindow and
        // GetWindowContext.
        ASSERT_EQ(S_OK, ole->DoVerb(OLEIVERB_INPLACEACTIVATE, NULL, &site, 0, NULL, NULL));
        EXPECT_EQ(1, site.activations);
        ComPtr<IOleInPlaceObject> inPlace;
        ASSERT_EQ(S_OK, control->QueryInterface(IID_IOleInPlaceObject, inPlace.put_void()));
        HWND hWnd = NULL;
        ASSERT_EQ(S_OK, inPlace->GetWindow(&hWnd));
        EXPECT_EQ(parent, GetParent(hWnd));
        RECT rc = {};
        GetWindowRect(hWnd, &rc);
        // MapWindowPoints converts the two corners from screen into the parent's client
        // coordinates, so left and top compare with the site's 20 and 30.
        MapWindowPoints(NULL, parent, (POINT*)&rc, 2);
        EXPECT_EQ(20, rc.left);
        EXPECT_EQ(30, rc.top);
        EXPECT_EQ(150, rc.right - rc.left);
        EXPECT_EQ(24, rc.bottom - rc.top);
        const RECT moved = {5, 6, 105, 26};
        // The moved rectangle is 105 - 5 = 100 wide, so the window's width must follow.
        EXPECT_EQ(S_OK, inPlace->SetObjectRects(&moved, &moved));
        GetWindowRect(hWnd, &rc);
        EXPECT_EQ(100, rc.right - rc.left);

        // Closing without saving deactivates in place once and destroys the control's window.
        EXPECT_EQ(S_OK, ole->Close(OLECLOSE_NOSAVE));
        EXPECT_EQ(1, site.deactivations);
        EXPECT_FALSE(IsWindow(hWnd));
        // Clearing the site lets the control release its hold on it; the inner scope then releases
        // the control before refs is checked.
        ole->SetClientSite(NULL);
    }
    EXPECT_EQ(1u, site.refs) << "the control gave back every reference to the site";
    DestroyWindow(parent);
}

// The control draws itself for a host that asks (IViewObject): its back and
// border colours from the properties.
TEST(PasswordControlWindow, DrawsItsColours)
{
    // No window is needed, only a drawing surface; GetDC(NULL) fails without a display.
    ComPtr<IDispatch> control = CreateInitialisedControl();
    ASSERT_TRUE(control);
    HDC screen = GetDC(NULL);
    const DWORD dwError = GetLastError();
    ASSERT_NE(HDC(NULL), screen) << NoDisplayMessage(dwError);
    HDC hdc = CreateCompatibleDC(screen);
    // The bitmap is made compatible with the screen, not with the memory DC, whose default bitmap
    // is monochrome, so the colours survive.
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 100, 20);
    ReleaseDC(NULL, screen);
    ASSERT_NE(HDC(NULL), hdc) << "no memory drawing surface: " << NoDisplayMessage(GetLastError());
    ASSERT_NE(HBITMAP(NULL), bitmap) << "no bitmap to draw into: " << NoDisplayMessage(GetLastError());
    HGDIOBJ old = SelectObject(hdc, bitmap);
    ComPtr<IViewObject> view;
    ASSERT_EQ(S_OK, control->QueryInterface(IID_IViewObject, view.put_void()));
    const RECTL bounds = {0, 0, 100, 20};
    // lindex -1 with no target device or draw info: the whole content is drawn into the 100 by 20
    // bounds.
    ASSERT_EQ(S_OK, view->Draw(DVASPECT_CONTENT, -1, NULL, NULL, NULL, hdc, &bounds, NULL, NULL, 0));
    // The corners carry borderColor #7F9DB9 from the init stream; the middle carries backColor
    // #FFFFFF.
    EXPECT_EQ(RGB(0x7F, 0x9D, 0xB9), GetPixel(hdc, 0, 0)) << "border";
    EXPECT_EQ(RGB(0x7F, 0x9D, 0xB9), GetPixel(hdc, 99, 19)) << "border";
    EXPECT_EQ(RGB(0xFF, 0xFF, 0xFF), GetPixel(hdc, 50, 10)) << "back";
    VARIANT colour;
    VariantInit(&colour);
    colour.vt = VT_BSTR;
    colour.bstrVal = SysAllocString(L"#102030");
    // A backColor put through IDispatch changes what the next Draw fills the middle with.
    ASSERT_EQ(S_OK, Call(control.get(), L"backColor", NULL, DISPATCH_PROPERTYPUT, &colour));
    VariantClear(&colour);
    ASSERT_EQ(S_OK, view->Draw(DVASPECT_CONTENT, -1, NULL, NULL, NULL, hdc, &bounds, NULL, NULL, 0));
    EXPECT_EQ(RGB(0x10, 0x20, 0x30), GetPixel(hdc, 50, 10));
    // The DC's original bitmap goes back first, so the bitmap is no longer selected when
    // DeleteObject runs.
    SelectObject(hdc, old);
    DeleteObject(bitmap);
    DeleteDC(hdc);
}

// Writes sealed values for the integration test that opens them with the
// bank's key; without VARDEN_PASSWORD_VALUE_OUT it only checks they are made.
TEST(PasswordControlWindow, SealedValuesForTheBank)
{
    TypingFixture f;
    REQUIRE_WINDOW(f);
    ASSERT_EQ(S_OK, ClearPasswordCtrl(f.control.get()));
    VARIANT twelve;
    VariantInit(&twelve);
    twelve.vt = VT_I4;
    twelve.lVal = 12;
    // Raised from 6 to 12 with a VT_I4 value; the refusal test put lengths as VT_I2.
    ASSERT_EQ(S_OK, Call(f.control.get(), L"maxLength", NULL, DISPATCH_PROPERTYPUT, &twelve));
    // Each pair is a time stamp and the password typed after it; the line written pairs the plain
    // text "stamp|password" with its sealed value.
    const std::pair<LPCWSTR, LPCWSTR> cases[] = {
        {L"1700000000123", L"abc123"},
        {L"1", L"Zz9|x|"},          // the bank splits at the first '|'
        {L"1765000000000", L"p\x00E4ss\x20AC" L"1"}, // UTF-8 of more than one byte
    };
    std::string lines;
    for (const auto& [stamp, password] : cases) {
        ASSERT_EQ(S_OK, ClearPasswordCtrl(f.control.get()));
        // Typed as WM_CHAR keys, so each non-ASCII character of the third case goes in as one
        // UTF-16 unit.
        f.Type(password);
        std::wstring value;
        const std::wstring stampText = stamp;
        ASSERT_EQ(S_OK, GetTradePasswordValue(
                            f.control.get(), [stampText](std::wstring* p) { *p = stampText; return S_OK; }, &value));
        // The longest plain text here is the third: 13 + 1 + 9 bytes, with ä taking two and €
        // three, well inside 256.
        char utf8[256] = {};
        WideCharToMultiByte(CP_UTF8, 0, (std::wstring(stamp) + L"|" + password).c_str(), -1, utf8, sizeof(utf8),
                            NULL, NULL);
        // Each Base64 character is narrowed by truncation, which leaves it unchanged because the
        // alphabet is ASCII; a line is plain text, a tab, the sealed value and a newline.
        lines += std::string(utf8) + "\t" + std::string(value.begin(), value.end()) + "\n";
    }
    wchar_t out[MAX_PATH] = {};
    // Without the variable the values are still made and checked above, but nothing is written.
    if (GetEnvironmentVariableW(L"VARDEN_PASSWORD_VALUE_OUT", out, MAX_PATH) > 0) {
        // Binary mode keeps "\n" from becoming CRLF in the file.
        FILE* file = _wfopen(out, L"wb");
        ASSERT_NE(nullptr, file);
        fwrite(lines.data(), 1, lines.size(), file);
        fclose(file);
    }
}

// Neither this process's trace nor the control's own holds the typed text.
TEST(PasswordControlWindow, TypedTextIsNeverTraced)
{
    // Read before the fixture loads the DLL: if it was already loaded, the control trace file is
    // not opened and the second half of the test is skipped.
    const bool moduleLoadedBefore = GetModuleHandleW(L"VardenPasswordCtl.dll") != NULL;
    TempDir dir;
    const std::wstring controlTrace = dir.File(L"control.trc");
    // Captures this process's trace from here on, read back through AllText.
    TraceCapture capture;
    // The control's module opens its own trace file from the registry when
    // its first object is made; this process made none before (the
    // registration ran in another load of the module).
    const std::wstring keyPath = L"SYSTEM\\CurrentControlSet\\Control\\Wmi\\GlobalLogger\\"
                                 L"{5C8F2A58-369A-44F0-9235-C05ECB1DD73E}";
    HKEY hKey = NULL;
    // KEY_ALL_ACCESS because the values are set and later deleted through this handle.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                             &hKey, NULL));
    const DWORD flags = TRACE_FLAG_ALL;
    RegSetValueExW(hKey, L"TraceFile", 0, REG_SZ, (const BYTE*)controlTrace.c_str(),
                   (DWORD)((controlTrace.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(hKey, L"TraceFileFlags", 0, REG_DWORD, (const BYTE*)&flags, sizeof(flags));
    {
        // Making the fixture creates the control's first object, which reads TraceFile and
        // TraceFileFlags; they and the key are removed right after so they do not outlast this
        // test.
        TypingFixture f;
        RegDeleteValueW(hKey, L"TraceFile");
        RegDeleteValueW(hKey, L"TraceFileFlags");
        RegCloseKey(hKey);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());
        // Checked after the registry cleanup, so a failed window still leaves the key removed.
        REQUIRE_WINDOW(f);
        f.Type(L"Qz7Kp3");
        bool valid = false;
        EXPECT_EQ(S_OK, VerifyTradePwdFormat(f.control.get(), &valid));
        EXPECT_TRUE(valid);
        std::wstring value;
        EXPECT_EQ(S_OK, GetTradePasswordValue(
                            f.control.get(), [](std::wstring* p) { *p = L"1700000000123"; return S_OK; }, &value));
        // The second text fails accepts through its two '!', giving the control a refused format
        // to trace.
        ClearPasswordCtrl(f.control.get());
        f.Type(L"Qz7K!!");
        EXPECT_EQ(S_OK, VerifyTradePwdFormat(f.control.get(), &valid));
        EXPECT_FALSE(valid);
    }
    const std::wstring host = capture.AllText();
    // The host trace must name GetTradePasswordValue, so the capture works and the missing
    // password below means something.
    EXPECT_NE(std::wstring::npos, host.find(L"GetTradePasswordValue"));
    // "Qz7K" begins both typed texts, so either one appearing would be caught.
    EXPECT_EQ(std::wstring::npos, host.find(L"Qz7K"));

    if (moduleLoadedBefore) {
        GTEST_SKIP() << "the control's module was loaded before this test: its trace goes to no file "
                        "(ui_password_trace_tests runs this test alone)";
    }
    std::vector<TraceRecord> records;
    // The control's trace file written during the scope above.
    ASSERT_EQ(S_OK, ReadTraceFile(controlTrace.c_str(), records));
    std::wstring control;
    for (const TraceRecord& r : records) {
        // The narrow function name is widened character by character; each record adds its
        // function and text on separate lines.
        control += std::wstring(r.function.begin(), r.function.end()) + L"\n" + r.text + L"\n";
    }
    // Both expected entries show the file really holds the control's trace, so the missing "Qz7K"
    // does not come from an empty file.
    EXPECT_NE(std::wstring::npos, control.find(L"SealPasswordValue"));
    EXPECT_NE(std::wstring::npos, control.find(L"Check accepts")) << "the refused format was traced";
    EXPECT_EQ(std::wstring::npos, control.find(L"Qz7K"));
}

} // namespace
