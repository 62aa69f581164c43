// The provider's view of the soft key's state store (usbkey/store): which
// keys exist, where their folders are and whether they are inserted.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

namespace softkeycsp::store {

struct KeyState {
    std::wstring Serial;
    bool Inserted = false;
};

bool IsValidSerial(const std::wstring& serial);
bool IsValidContainerName(const std::wstring& name);
std::wstring KeyFolder(const std::wstring& serial);
DWORD ReadKey(const std::wstring& serial, KeyState& key);
// Every key in the store, by serial.
void ListKeys(std::vector<KeyState>& keys);

}  // namespace softkeycsp::store
