// Options that hold for a whole run and for the processes it starts.
#include "Cli.h"

#include "core/ServerConfig.h"
#include "platform/Trace.h"

namespace cli {

namespace {

std::wstring g_serverOverride;

bool ReadVariable(LPCWSTR lpwName, std::wstring& value)
{
    wchar_t wszValue[1024] = {};
    const DWORD cch = GetEnvironmentVariableW(lpwName, wszValue, ARRAYSIZE(wszValue));
    if (cch == 0 || cch >= ARRAYSIZE(wszValue)) {
        return false;
    }
    value = wszValue;
    return true;
}

bool IsWebUrl(const std::wstring& url)
{
    return _wcsnicmp(url.c_str(), L"https://", 8) == 0 || _wcsnicmp(url.c_str(), L"http://", 7) == 0;
}

}  // namespace

void ApplyEnvironmentOptions()
{
    std::wstring value;
    if (ReadVariable(kServerVariable, value) && IsWebUrl(value) && value.size() < SERVER_URL_CHARS) {
        g_serverOverride = value;
    }
    if (ReadVariable(kTraceVariable, value)) {
        EnableTraceFileSink(value.c_str(), TRACE_FLAG_ALL);
    }
}

HRESULT SetDownloadServerOption(const std::wstring& url)
{
    if (!IsWebUrl(url) || url.size() >= SERVER_URL_CHARS) {
        return E_INVALIDARG;
    }
    g_serverOverride = url;
    SetEnvironmentVariableW(kServerVariable, url.c_str());
    return S_OK;
}

HRESULT SetTraceOption(const std::wstring& path)
{
    const HRESULT hr = EnableTraceFileSink(path.c_str(), TRACE_FLAG_ALL);
    if (FAILED(hr)) {
        return hr;
    }
    // The child processes get the full path: they start in other folders.
    wchar_t wszFull[MAX_PATH] = {};
    const DWORD cch = GetFullPathNameW(path.c_str(), MAX_PATH, wszFull, NULL);
    SetEnvironmentVariableW(kTraceVariable, cch > 0 && cch < MAX_PATH ? wszFull : path.c_str());
    return S_OK;
}

LPCWSTR DownloadServerUrl()
{
    return g_serverOverride.empty() ? GetDownloadServerUrl() : g_serverOverride.c_str();
}

}  // namespace cli
