// The control's DLL: its class object, its registration under the ProgID
// and the module's lifetime.
#include "ui/passwordctl/PasswordControl.h"

#include "platform/Owners.h"
#include "platform/Step.h"

#include <new>
#include <string>

namespace {

// Set once in DllMain on process attach. PasswordModuleHandle hands it out for resource loading,
// window class registration and the path written at registration.
HMODULE g_hModule = NULL;
// Counts live controls, class-factory references and LockServer locks; DllCanUnloadNow reports the
// module unloadable only at zero. Interlocked operations keep the count exact when calls arrive on
// different threads.
LONG g_cLocks = 0;
INIT_ONCE g_traceOnce = INIT_ONCE_STATIC_INIT;
// Set only inside the one-time callback, so DllMain unregisters the trace provider only when it
// was registered.
bool g_traceRegistered = false;

// The module's own trace provider (the host's is another module's): once,
// when the first class object is asked for, never inside DllMain.
BOOL CALLBACK RegisterModuleTrace(PINIT_ONCE, PVOID, PVOID*)
{
    g_traceRegistered = true;
    RegisterTraceProvider();
    return TRUE;
}

const wchar_t kDescription[] = L"Varden Password Control";

// The class factory handed out by DllGetClassObject. It lives as a single static object and is
// never deleted, so its reference counting only moves the module lock.
class ClassFactory final : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    // One static instance: its references keep the module loaded.
    STDMETHODIMP_(ULONG) AddRef() override
    {
        // Each reference adds a module lock instead of counting the object, so the fixed return
        // values do not track real references.
        PasswordModuleLock(true);
        return 2;
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        PasswordModuleLock(false);
        return 1;
    }
    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override
    {
        if (ppv == nullptr) {
            return E_POINTER;
        }
        *ppv = nullptr;
        // Aggregation is refused; the control is created on its own and asked for the requested
        // interface.
        if (pUnkOuter != nullptr) {
            return CLASS_E_NOAGGREGATION;
        }
        return PasswordControl::Create(riid, ppv);
    }
    STDMETHODIMP LockServer(BOOL fLock) override
    {
        PasswordModuleLock(fLock != FALSE);
        return S_OK;
    }
};

ClassFactory g_factory;

// Formats the class id in the braced form used for registry key names. A braced GUID is 38
// characters, so 40 leaves room for the terminator.
std::wstring ClsidText()
{
    wchar_t text[40] = {};
    StringFromGUID2(CLSID_VardenPasswordControl, text, ARRAYSIZE(text));
    return text;
}

// Creates or opens the subkey and writes one REG_SZ value; a null lpwName writes the key's default
// value. The byte count includes the terminating null, so "Apartment" (9 characters) is written as
// 20 bytes.
LSTATUS SetKeyValue(HKEY hRoot, const std::wstring& subKey, LPCWSTR lpwName, const std::wstring& value)
{
    UniqueHKey key;
    LSTATUS status = RegCreateKeyExW(hRoot, subKey.c_str(), 0, NULL, 0, KEY_WRITE, NULL, key.put(), NULL);
    if (status != ERROR_SUCCESS) {
        return status;
    }
    return RegSetValueExW(key.get(), lpwName, 0, REG_SZ, (const BYTE*)value.c_str(),
                          (DWORD)((value.size() + 1) * sizeof(wchar_t)));
}

} // namespace

void PasswordModuleLock(bool lock)
{
    if (lock) {
        InterlockedIncrement(&g_cLocks);
    } else {
        InterlockedDecrement(&g_cLocks);
    }
}

HMODULE PasswordModuleHandle() { return g_hModule; }

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID lpReserved)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        g_hModule = hInstance;
        // This module needs no thread attach or detach notices, so they are turned off.
        DisableThreadLibraryCalls(hInstance);
    } else if (dwReason == DLL_PROCESS_DETACH && lpReserved == NULL) {
        // Unloaded by FreeLibrary (not process exit): undo what the module set up.
        UnregisterClassW(kPasswordControlWindowClass, hInstance);
        if (g_traceRegistered) {
            UnregisterTraceProvider();
        }
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == nullptr) {
        return E_POINTER;
    }
    *ppv = nullptr;
    if (rclsid != CLSID_VardenPasswordControl) {
        return CLASS_E_CLASSNOTAVAILABLE;
    }
    // The first class-object request from any thread registers the trace provider. INIT_ONCE runs
    // the callback only once even under concurrent calls, and it runs outside DllMain, where the
    // loader lock is held.
    InitOnceExecuteOnce(&g_traceOnce, RegisterModuleTrace, NULL, NULL);
    return g_factory.QueryInterface(riid, ppv);
}

// Returns S_FALSE while any control, factory reference or server lock remains.
STDAPI DllCanUnloadNow() { return g_cLocks == 0 ? S_OK : S_FALSE; }

// HKEY_CLASSES_ROOT\CLSID\{...}: name, InprocServer32 (the DLL's full path,
// apartment threaded), ProgID, Control, MiscStatus; and the ProgID's key
// pointing back at the class.
STDAPI DllRegisterServer()
{
    TraceHelper trace("DllRegisterServer");
    wchar_t wszPath[MAX_PATH + 1] = {};
    const DWORD cchPath = GetModuleFileNameW(g_hModule, wszPath, MAX_PATH + 1);
    // When the path does not fit, GetModuleFileNameW truncates it and returns the buffer size, so
    // a count of MAX_PATH + 1 is rejected just as zero is.
    STEP_BOOL("GetModuleFileName", cchPath != 0 && cchPath <= MAX_PATH);

    const std::wstring clsid = ClsidText();
    const std::wstring classKey = L"CLSID\\" + clsid;
    // The same flags that GetMiscStatus returns at run time, written to the registry as a decimal
    // string.
    const DWORD misc = OLEMISC_RECOMPOSEONRESIZE | OLEMISC_CANTLINKINSIDE | OLEMISC_INSIDEOUT | OLEMISC_ACTIVATEWHENVISIBLE |
           OLEMISC_SETCLIENTSITEFIRST;

    STEP_WIN32("RegSetValueEx(CLSID)", SetKeyValue(HKEY_CLASSES_ROOT, classKey, NULL, kDescription));
    STEP_WIN32("RegSetValueEx(InprocServer32)",
               SetKeyValue(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", NULL, wszPath));
    STEP_WIN32("RegSetValueEx(ThreadingModel)",
               SetKeyValue(HKEY_CLASSES_ROOT, classKey + L"\\InprocServer32", L"ThreadingModel", L"Apartment"));
    STEP_WIN32("RegSetValueEx(ProgID)",
               SetKeyValue(HKEY_CLASSES_ROOT, classKey + L"\\ProgID", NULL, kPasswordControlProgId));
    // The Control subkey has an empty default value; the key's presence is what marks the class as
    // a control.
    STEP_WIN32("RegSetValueEx(Control)", SetKeyValue(HKEY_CLASSES_ROOT, classKey + L"\\Control", NULL, L""));
    STEP_WIN32("RegSetValueEx(MiscStatus)",
               SetKeyValue(HKEY_CLASSES_ROOT, classKey + L"\\MiscStatus", NULL, std::to_wstring(misc)));
    STEP_WIN32("RegSetValueEx(ProgID key)",
               SetKeyValue(HKEY_CLASSES_ROOT, kPasswordControlProgId, NULL, kDescription));
    STEP_WIN32("RegSetValueEx(ProgID CLSID)",
               SetKeyValue(HKEY_CLASSES_ROOT, std::wstring(kPasswordControlProgId) + L"\\CLSID", NULL, clsid));
    return S_OK;
}

STDAPI DllUnregisterServer()
{
    TraceHelper trace("DllUnregisterServer");
    const std::wstring classKey = L"CLSID\\" + ClsidText();
    // A key that is already gone (ERROR_FILE_NOT_FOUND) does not count as a failure, so running
    // the unregistration a second time does not fail on it.
    const LSTATUS classStatus = RegDeleteTreeW(HKEY_CLASSES_ROOT, classKey.c_str());
    STEP_IF("RegDeleteTree(CLSID)", classStatus != ERROR_SUCCESS && classStatus != ERROR_FILE_NOT_FOUND,
            HResultFromStatus(classStatus));
    const LSTATUS progIdStatus = RegDeleteTreeW(HKEY_CLASSES_ROOT, kPasswordControlProgId);
    STEP_IF("RegDeleteTree(ProgID)", progIdStatus != ERROR_SUCCESS && progIdStatus != ERROR_FILE_NOT_FOUND,
            HResultFromStatus(progIdStatus));
    return S_OK;
}
