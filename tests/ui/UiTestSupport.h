// What the skin and dialog tests share: GDI+ for the test program, a program
// folder holding a copy of the shipped skin library, and a guard that puts a
// registry value back as it was.
#pragma once

#include <windows.h>
#include <string>

#include "support/TempDir.h"

// The shipped skin library in the build's program directory.
std::wstring ShippedSkinLibrary();

// A throw-away program folder with a copy of the shipped skin library; the
// skin index starts at 0 and no skin is loaded. The skin is unloaded again
// when the folder goes.
class SkinProgramDir : public TempProgramDir {
public:
    SkinProgramDir();
    ~SkinProgramDir();
    std::wstring Library() const;
    // The library with one byte changed in the middle (inside the skins).
    void TamperLibrary() const;
    void RemoveLibrary() const;
};

// The colour of the skin's pixel as DrawSkinPart copies it; CLR_INVALID
// when nothing was drawn.
COLORREF DrawnSkinPixel(int x, int y);

// Puts one registry value back as it was (or deletes it when it was absent).
class RegistryValueGuard {
public:
    RegistryValueGuard(HKEY hRoot, std::wstring path, std::wstring name);
    ~RegistryValueGuard();
    RegistryValueGuard(const RegistryValueGuard&) = delete;
    RegistryValueGuard& operator=(const RegistryValueGuard&) = delete;

private:
    HKEY m_hRoot;
    std::wstring m_path;
    std::wstring m_name;
    bool m_bExisted = false;
    DWORD m_dwType = 0;
    std::string m_data;
};

// The value's type and data as stored; false when it is absent.
bool ReadRegistryString(HKEY hRoot, LPCWSTR lpwPath, LPCWSTR lpwName, std::wstring& value, DWORD* pdwType = nullptr);
