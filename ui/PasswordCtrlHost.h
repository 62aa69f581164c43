// The retrieve page's side of the trade-password control: the property bag
// it initialises the control from, the initialisation stream for the page's
// control host, and the sealed password value. The page never reads the
// typed password itself.
#pragma once

#include <windows.h>
#include <ocidl.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

extern const wchar_t kPasswordCtrlProgId[];
// The caption the page gives the control: the bank's name.
extern const wchar_t kPasswordCtrlCaption[];

// An IPropertyBag of our own: the properties in the order written, names
// compared without letter case.
class CPropertyBag final : public IPropertyBag {
public:
    CPropertyBag() = default;
    ~CPropertyBag();
    CPropertyBag(const CPropertyBag&) = delete;
    CPropertyBag& operator=(const CPropertyBag&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    // Read gives a copy converted to the caller's type when it names one
    // (VT_EMPTY takes the stored type); a missing name is E_INVALIDARG.
    STDMETHODIMP Read(LPCOLESTR pszPropName, VARIANT* pVar, IErrorLog* pErrorLog) override;
    STDMETHODIMP Write(LPCOLESTR pszPropName, VARIANT* pVar) override;

    // The names in order.
    std::vector<std::wstring> Names() const;

    // Fills an empty bag with the control's properties for the page.
    HRESULT AddPasswordCtrlProperties(LPCWSTR lpwCaption);

private:
    LONG m_refs = 1; // the creator's reference; Release() deletes at zero
    std::vector<std::pair<std::wstring, VARIANT>> m_properties;
};

// Creates the control by its ProgID, loads it from the page's property bag
// and saves it into a new HGLOBAL stream, positioned at its start, that the
// page's control host initialises the control from.
HRESULT GetPasswordCtrlInitStream(IStream** ppStream, LPCWSTR lpwCaption = kPasswordCtrlCaption);

// Asks the control whether the typed password satisfies its rules.
HRESULT VerifyTradePwdFormat(IDispatch* pControl, bool* pValid);

// Clears the control: the typed password and the time stamp are forgotten.
HRESULT ClearPasswordCtrl(IDispatch* pControl);

// Where the time stamp comes from: the service's `passtime` text.
using PassTimeSource = std::function<HRESULT(std::wstring* pPassTime)>;

// Gets the service's time stamp, hands it to the control (setTimestamp) and
// reads the control's sealed value. An empty value (nothing typed) fails
// with 0x8007000D and leaves *pValue empty.
HRESULT GetTradePasswordValue(IDispatch* pControl, const PassTimeSource& passTime, std::wstring* pValue);
// The same with the time stamp of GetStandardTime against the server.
HRESULT GetTradePasswordValue(IDispatch* pControl, LPCWSTR lpwServerURL, std::wstring* pValue);
