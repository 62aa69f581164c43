// Placeholder until the main window lands.
#include "ui/MainWindow.h"

HWND CreateMainWindow(HINSTANCE, RunContext*) { return NULL; }
