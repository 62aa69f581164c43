// Declarations that the mingw-w64 headers lack. Kept in one place so that
// each is written once.
#pragma once

#include <windows.h>

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif
#ifndef LOAD_LIBRARY_SEARCH_APPLICATION_DIR
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#endif

// KP_MODE_BITS is missing from older headers.
#ifndef KP_MODE_BITS
#define KP_MODE_BITS 5
#endif
