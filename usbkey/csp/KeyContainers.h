// Where the soft key's provider keeps its containers: one folder per
// container below the key that holds it, in the soft key's state store
// ("<root>\Keys\<SERIAL>\Containers\<NAME>"). A container is reachable only
// while its key is inserted.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

namespace softkeycsp {

struct ContainerRef {
    std::wstring Serial;  // the key that holds it
    std::wstring Name;    // "{GUID}"
    std::wstring Folder;  // its folder in the store
};

// A container name as a caller gives it: "NAME", or "\\.\SERIAL\NAME" naming
// the key too (the reader-qualified form of smart-card providers). Returns
// false for names or serials outside the store's rules.
bool ParseContainerName(const std::string& text, std::wstring& serial, std::wstring& name);

// "\\.\SERIAL\NAME"
std::string QualifiedName(const ContainerRef& ref);

// Finds a container (on the named key, or on any key when serial is empty).
// ERROR_SUCCESS, NTE_BAD_KEYSET (no such container) or SCARD_W_REMOVED_CARD
// (its key is not inserted).
DWORD FindContainer(const std::wstring& serial, const std::wstring& name, ContainerRef& ref);

// Creates an empty container on the named key, or on the one inserted key when
// serial is empty: NTE_EXISTS when the name is taken on any key,
// SCARD_E_NO_SMARTCARD when no key (or not the named one) is inserted,
// SCARD_E_DUPLICATE_READER when several are and none is named.
DWORD CreateContainer(const std::wstring& serial, const std::wstring& name, ContainerRef& ref);

// Removes a container and everything in it.
DWORD DeleteContainer(const ContainerRef& ref);

// ERROR_SUCCESS while the container's key is inserted and the container is
// there, else SCARD_W_REMOVED_CARD or NTE_BAD_KEYSET.
DWORD CheckReachable(const ContainerRef& ref);

// The containers of all inserted keys, by serial then name.
std::vector<ContainerRef> ListContainers();

// A new container name "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
std::wstring NewContainerName();

// Whole-file reads and old-or-new writes (written beside, then renamed).
DWORD ReadFileBytes(const std::wstring& path, std::vector<BYTE>& bytes);
DWORD WriteFileReplace(const std::wstring& path, const BYTE* pbData, DWORD cbData);

}  // namespace softkeycsp
