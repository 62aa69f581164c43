// Placeholder until the tray window lands.
#include "ui/TrayWindow.h"

void RunTrayWindow(HINSTANCE, TrayThreadContext*) {}
