// The process: start-up in its fixed order, the single-instance rule, the
// updater mode, the threads, the user-interface loop and the shutdown in
// reverse order. wWinMain only calls RunApplication.
#pragma once

#include <windows.h>

#include "ui/AppContext.h"

// How long the shutdown waits for the three threads together.
constexpr DWORD SHUTDOWN_THREAD_WAIT_MS = 5000;
// The longest window title that the instance check looks for.
constexpr size_t INSTANCE_TITLE_CHARS = 128;

// What the command line asks for: an empty one a normal start, "-min" (in
// any ASCII letter case) a start hidden in the tray, anything else the
// component updater.
enum class StartMode { Normal, Minimized, Updater };
StartMode GetStartMode(LPCWSTR lpwCommandLine);

// The single-instance rule over the named instance event. When the event
// exists (another instance runs), the window titled with string 8024 is
// restored and brought to the foreground and 1 is returned. Otherwise the
// event is created (manual-reset, signalled), its handle handed to the caller
// in *phInstanceEvent, and 0 returned. A creation that finds the event
// created meanwhile counts as another instance.
BOOL CheckExistedInstance(HANDLE* phInstanceEvent);

// The updater mode: runs UpdateRemedraFiles with the command line when it is
// a hand-over, that is when this program runs from the updater folder that
// a hand-over makes beside the program it names; any other command line is
// logged and changes nothing. Logs "App update finished".
HRESULT RunUpdaterMode(LPCWSTR lpwCommandLine);

// Creates the main window with the context, shows it with nCmdShow and runs
// the user-interface message loop; returns the loop's result, 0 when the
// window cannot be created.
int Run(LPCWSTR lpwCommandLine, int nCmdShow, RunContext* pstContext);

// The thread procedures of the tray thread (parameter TrayThreadContext*).
DWORD WINAPI TrayThread(LPVOID lpParameter);

// The whole life of the process; returns its exit code: Run's result, or 0
// on every path that ends before it.
int RunApplication(HINSTANCE hInstance, LPCWSTR lpwCommandLine, int nCmdShow);

// Restricts the DLL search to the system folder and the program's folder.
// Called first thing, before any library is loaded by name.
void RestrictDllSearch();
