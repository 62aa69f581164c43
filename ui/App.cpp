// The program's entry point: the DLL search is narrowed before anything is
// loaded by name, then the process runs (ui/Process.h).
#include <windows.h>

#include "ui/Process.h"

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE /*hPrevInstance*/, LPWSTR lpCmdLine, int nCmdShow)
{
    RestrictDllSearch();
    return RunApplication(hInstance, lpCmdLine, nCmdShow);
}
