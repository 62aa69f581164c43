// A small COM in-process server for the browser-control tests: it registers
// and unregisters its class under HKEY_CLASSES_ROOT\CLSID with its own path,
// and hands out a trivial object. Two environment switches serve the tests:
//   VARDEN_TESTCTL_LOG            a file that gets one line per
//                                 "register <path>" / "unregister <path>"
//   VARDEN_TESTCTL_FAIL_REGISTER  "1": DllRegisterServer fails (regsvr32
//                                 then exits with a non-zero code)
#include <windows.h>
#include <olectl.h>

#include <cwchar>
#include <string>

namespace {

// {5C2B7E10-3D4A-4E8F-9B61-0A7D2C4E8F31}
const CLSID kClassId = {0x5c2b7e10, 0x3d4a, 0x4e8f, {0x9b, 0x61, 0x0a, 0x7d, 0x2c, 0x4e, 0x8f, 0x31}};
// This must spell the same GUID as kClassId. Registration writes under this key, while
// DllGetClassObject compares against the binary value.
const wchar_t kClassKey[] = L"CLSID\\{5C2B7E10-3D4A-4E8F-9B61-0A7D2C4E8F31}";

HMODULE g_hModule = NULL;
// Counts live TestObjects plus LockServer(TRUE) calls not yet undone; DllCanUnloadNow allows
// unloading only at zero.
LONG g_cLocks = 0;

std::wstring ModulePath()
{
    wchar_t wszPath[MAX_PATH] = {};
    // g_hModule is set in DllMain, so this returns this DLL's own path, not the host process's.
    // Paths longer than MAX_PATH are cut short.
    GetModuleFileNameW(g_hModule, wszPath, MAX_PATH);
    return wszPath;
}

std::wstring Environment(LPCWSTR lpwName)
{
    wchar_t wszValue[MAX_PATH] = {};
    const DWORD cch = GetEnvironmentVariableW(lpwName, wszValue, MAX_PATH);
    // A result of MAX_PATH or more is the size the value needs, so a value too long for the buffer
    // is treated as unset, just like a missing one.
    return cch != 0 && cch < MAX_PATH ? std::wstring(wszValue) : std::wstring();
}

void AppendLog(LPCWSTR lpwWhat)
{
    const std::wstring log = Environment(L"VARDEN_TESTCTL_LOG");
    if (log.empty()) {
        return;
    }
    // OPEN_ALWAYS creates the log on first use, and FILE_APPEND_DATA makes each line land at the
    // end.
    const HANDLE hFile = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        return;
    }
    const std::wstring line = std::wstring(lpwWhat) + L" " + ModulePath() + L"\r\n";
    char szLine[2 * MAX_PATH] = {};
    // Passing -1 converts the terminator too, so cb counts it and cb - 1 bytes are written. A line
    // too long for the buffer converts to 0 and is dropped.
    const int cb = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, szLine, sizeof(szLine), NULL, NULL);
    DWORD cbWritten = 0;
    if (cb > 1) {
        WriteFile(hFile, szLine, cb - 1, &cbWritten, NULL);
    }
    CloseHandle(hFile);
}

LONG SetString(HKEY hKey, LPCWSTR lpwName, const std::wstring& value)
{
    return RegSetValueExW(hKey, lpwName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

class TestObject : public IUnknown {
public:
    TestObject() { InterlockedIncrement(&g_cLocks); }
    virtual ~TestObject() { InterlockedDecrement(&g_cLocks); }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == NULL) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&m_cRefs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG c = InterlockedDecrement(&m_cRefs);
        if (c == 0) {
            delete this;
        }
        return c;
    }

private:
    // Starts at 1 for the creator, which CreateInstance gives up right after QueryInterface. A
    // failed query therefore deletes the object at once.
    LONG m_cRefs = 1;
};

class TestFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == NULL) {
            return E_POINTER;
        }
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = NULL;
        return E_NOINTERFACE;
    }
    // The factory is a static object, so reference counts do not govern its lifetime and these
    // return fixed values.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) override
    {
        if (pOuter != NULL) {
            return CLASS_E_NOAGGREGATION;
        }
        TestObject* pObject = new (std::nothrow) TestObject();
        if (pObject == NULL) {
            return E_OUTOFMEMORY;
        }
        const HRESULT hr = pObject->QueryInterface(riid, ppv);
        pObject->Release();
        return hr;
    }
    STDMETHODIMP LockServer(BOOL bLock) override
    {
        // Server locks share g_cLocks with live objects, so either keeps DllCanUnloadNow at
        // S_FALSE.
        bLock ? InterlockedIncrement(&g_cLocks) : InterlockedDecrement(&g_cLocks);
        return S_OK;
    }
};

TestFactory g_factory;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_hModule = hInstance;
        // Thread attach and detach calls are turned off because this DLL keeps no per-thread
        // state.
        DisableThreadLibraryCalls(hInstance);
    }
    return TRUE;
}

extern "C" HRESULT __stdcall DllRegisterServer()
{
    // The log line is written before the failure switch is checked, so a forced failure is still
    // recorded as a register attempt.
    AppendLog(L"register");
    if (Environment(L"VARDEN_TESTCTL_FAIL_REGISTER") == L"1") {
        return SELFREG_E_CLASS;
    }
    HKEY hClass = NULL;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, kClassKey, 0, NULL, 0, KEY_WRITE, NULL, &hClass, NULL) != ERROR_SUCCESS) {
        return SELFREG_E_CLASS;
    }
    SetString(hClass, NULL, L"Varden Test Control");
    HKEY hServer = NULL;
    LONG lResult = RegCreateKeyExW(hClass, L"InprocServer32", 0, NULL, 0, KEY_WRITE, NULL, &hServer, NULL);
    if (lResult == ERROR_SUCCESS) {
        lResult = SetString(hServer, NULL, ModulePath());
        if (lResult == ERROR_SUCCESS) {
            lResult = SetString(hServer, L"ThreadingModel", L"Apartment");
        }
        RegCloseKey(hServer);
    }
    RegCloseKey(hClass);
    // The result follows the InprocServer32 steps, namely the module path and then ThreadingModel.
    // A failure in either step fails the call.
    return lResult == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT __stdcall DllUnregisterServer()
{
    AppendLog(L"unregister");
    const LONG lResult = RegDeleteTreeW(HKEY_CLASSES_ROOT, kClassKey);
    // A class key that is already gone counts as success, so unregistering twice also succeeds.
    return lResult == ERROR_SUCCESS || lResult == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}

extern "C" HRESULT __stdcall DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    if (ppv == NULL) {
        return E_POINTER;
    }
    *ppv = NULL;
    if (!IsEqualCLSID(rclsid, kClassId)) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    return g_factory.QueryInterface(riid, ppv);
}

extern "C" HRESULT __stdcall DllCanUnloadNow()
{
    return g_cLocks == 0 ? S_OK : S_FALSE;
}
