// A plug-in library for other browsers in the browser-control tests: it only
// has to exist, load, and answer its version.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID)
{
    return TRUE;
}

extern "C" DWORD __stdcall VardenPluginVersion()
{
    return 0x01000002;  // 1.0.0.2
}
