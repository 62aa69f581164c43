// Options that hold for a whole run and for the processes it starts.
#include "Cli.h"

#include "VardenProfile.h"
#include "core/NetUrl.h"
#include "core/ServerConfig.h"
#include "platform/Trace.h"

namespace cli {

namespace {

// Empty means the built-in download server is used.
std::wstring g_serverOverride;

bool ReadVariable(LPCWSTR lpwName, std::wstring& value)
{
    // Anything longer than 1023 characters is treated as unset.
    wchar_t wszValue[1024] = {};
    const DWORD cch = GetEnvironmentVariableW(lpwName, wszValue, ARRAYSIZE(wszValue));
    // Zero means unset or empty. A count of 1024 or more is the size needed, meaning the value did
    // not fit.
    if (cch == 0 || cch >= ARRAYSIZE(wszValue)) {
        return false;
    }
    value = wszValue;
    return true;
}

HRESULT CheckServerOption(const std::wstring& url)
{
    // A URL of SERVER_URL_CHARS characters or more is rejected as not https, before its form is
    // checked.
    return url.size() >= SERVER_URL_CHARS ? NETWORK_E_NOT_HTTPS : CheckHttpsServerUrl(url.c_str());
}

}  // namespace

// Reads the variables only in builds with VARDEN_HONOUR_ENVIRONMENT; other builds always return
// S_OK. A bad server URL fails the run, while a trace file that cannot be opened is ignored.
HRESULT ApplyEnvironmentOptions(std::wstring& error)
{
#if VARDEN_HONOUR_ENVIRONMENT
    std::wstring value;
    if (ReadVariable(kServerVariable, value)) {
        const HRESULT hr = CheckServerOption(value);
        if (FAILED(hr)) {
            error = std::wstring(kServerVariable) + L"=" + value +
                    L" is not an https URL of a server (https://host[:port][/path])";
            return hr;
        }
        g_serverOverride = value;
    }
    if (ReadVariable(kTraceVariable, value)) {
        EnableTraceFileSink(value.c_str(), TRACE_FLAG_ALL);
    }
#else
    (void)error;
#endif
    return S_OK;
}

// A valid URL becomes the override. In environment-honouring builds it is also exported, so the
// updater and the restarted program use the same server.
HRESULT SetDownloadServerOption(const std::wstring& url)
{
    const HRESULT hr = CheckServerOption(url);
    if (FAILED(hr)) {
        return hr;
    }
    g_serverOverride = url;
#if VARDEN_HONOUR_ENVIRONMENT
    SetEnvironmentVariableW(kServerVariable, url.c_str());
#endif
    return S_OK;
}

// Accepts one to ten decimal digits and sums them in 64 bits, so "9999999999" cannot overflow.
// "4294967295" is the largest value accepted; "0", "", "+5" and "1e3" are rejected.
HRESULT SetTimeoutOption(const std::wstring& milliseconds)
{
    if (milliseconds.empty() || milliseconds.size() > 10) {
        return E_INVALIDARG;
    }
    ULONGLONG ullValue = 0;
    for (const wchar_t c : milliseconds) {
        if (c < L'0' || c > L'9') {
            return E_INVALIDARG;
        }
        ullValue = ullValue * 10 + static_cast<ULONGLONG>(c - L'0');
    }
    if (ullValue == 0 || ullValue > 0xFFFFFFFFULL) {
        return E_INVALIDARG;
    }
    SetNetworkTimeout(static_cast<DWORD>(ullValue));
    return S_OK;
}

HRESULT SetTraceOption(const std::wstring& path)
{
    const HRESULT hr = EnableTraceFileSink(path.c_str(), TRACE_FLAG_ALL);
    if (FAILED(hr)) {
        return hr;
    }
#if VARDEN_HONOUR_ENVIRONMENT
    // The child processes get the full path: they start in other folders.
    wchar_t wszFull[MAX_PATH] = {};
    const DWORD cch = GetFullPathNameW(path.c_str(), MAX_PATH, wszFull, NULL);
    // For example, "t.etl" given in C:\work becomes "C:\work\t.etl". If the path cannot be
    // resolved within MAX_PATH, it is kept as given.
    SetEnvironmentVariableW(kTraceVariable, cch > 0 && cch < MAX_PATH ? wszFull : path.c_str());
#endif
    return S_OK;
}

// Returns the override when one is set, otherwise the built-in server.
LPCWSTR DownloadServerUrl()
{
    return g_serverOverride.empty() ? GetDownloadServerUrl() : g_serverOverride.c_str();
}

}  // namespace cli
