// The USB-key driver item: which vendor's key is inserted, whether that
// vendor's driver files, provider registry values and certificate
// registration tool are as the template's component "02" describes them, and
// their repair.
//
// Result words (file, item, component) as engine/ComponentFiles.h gives
// them; the component's 0 means not exactly one key type is inserted.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "engine/ComponentFiles.h"
#include "engine/DownloadProgress.h"
#include "engine/XMLParsing.h"


// A registry value that differs from the template's.
constexpr HRESULT E_REGISTRY_VALUE_NOT_EQUAL = static_cast<HRESULT>(0xA0001A60);

// The longest REG_BINARY data a template entry may describe, in bytes.
constexpr size_t DRIVER_BINARY_MAX_BYTES = 1024;

// ---- Registry values ------------------------------------------------------------

// The Windows value type of a type name ("REG_SZ", ...); -1 for an unknown name.
LONG RegistryTypeFromName(LPCWSTR lpwName);
// HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_CURRENT_USER or HKEY_USERS by
// name; null for any other.
HKEY RegistryRootFromName(LPCWSTR lpwName);

// Hexadecimal text to bytes, two digits a byte. An odd number of digits, a
// character that is no digit, or more than DRIVER_BINARY_MAX_BYTES bytes
// fails with 0x80070057 and leaves bytes empty.
HRESULT Wstr2Binary(LPCWSTR lpwText, std::vector<BYTE>& bytes);

// Opens root\key for reading in the view (KEY_WOW64_* or 0), enumerates its
// values and returns the one named valueName (case-insensitive): its type and
// data. Absent: 0x80070002 ("not find item").
HRESULT FindRegistryKeyName(HKEY hRoot, LPCWSTR lpwKey, LPCWSTR lpwValueName, DWORD* pdwType,
                            std::vector<BYTE>& data, REGSAM samView);

// A REG_SZ value against its entry. A Name without "Path": the value must
// begin with Data, letter case included. A Name with "Path": the value must
// equal one of the two paths that Data stands for on this Windows (letter
// case aside). 0 on a match, else 0xA0001A60.
HRESULT CheckCSPRegNodeStrValue(LPCWSTR lpwActualData, const RegistryNode* pstNode, BOOL bIsX86Windows);
// The REG_SZ text the repair writes for the entry: a path Data becomes the
// folder of this Windows (on 64-bit Windows the 32-bit folder for an "X86"
// entry, the native folder for the others); other Data stays as it is.
HRESULT GetCSPRegNodeStrValue(const RegistryNode* pstNode, std::wstring& result);

// Every entry in order; the first that differs or cannot be read ends the
// check with its code.
HRESULT CheckCustomCSPRegistryInfo(const RegistryNodeList& list);
// Writes every entry (creating its key) in its view; the first failure ends
// the repair with its code.
HRESULT RepairCustomCSPRegistryInfo(const RegistryNodeList& list);

// ---- Files ------------------------------------------------------------------------

// The name a file has on disk: the GUID field under a Simplified Chinese user
// interface (2052), the NPPlugin field under a Traditional Chinese one (1028),
// when not empty; else FileName. The name must be a plain file name (no
// folders, no drive), else 0x80070057.
HRESULT GetExecFileName(const FileNode* pstFile, std::wstring& name);
// The same for a given user-interface language.
HRESULT GetExecFileNameForLanguage(const FileNode* pstFile, LANGID wLanguage, std::wstring& name);

// The full path of a file: TargetPath's leading folder macro expanded (the
// 32-bit folders when bUseX86Folder), the rest of TargetPath and the name
// appended; '/' becomes '\'. A TargetPath or name that would leave its folder
// gives 0x80070057.
HRESULT GetUpdateFilePath(LPCWSTR lpwName, LPCWSTR lpwTargetPath, BOOL bUseX86Folder, std::wstring& fullPath);

// Sets the file's result word: 1 for a 64-bit file on 32-bit Windows or a
// file whose size and SHA-1 match, 2 when they differ, 3 when it is missing;
// not set when Verify is not 1.
HRESULT CheckUpdateFile(FileNode* pstFile);
HRESULT CheckCustomKeyDriverFile(FileNode* pstFile);

// ---- The certificate registration tool -----------------------------------------

// Starts the tool named by the file from its TargetPath when no process of
// that name runs. The tool gets no arguments: its command line is its quoted
// full path.
HRESULT StartupUSBKeyCertRegTool(const FileNode* pstFile);
// Makes HKEY_LOCAL_MACHINE\...\Run hold the tool's quoted full path under
// the tool's name (without extension).
HRESULT CheckCertToolRegistry(const FileNode* pstFile);
// Both of the above for every Scan file whose ExecParam holds "startup".
HRESULT CheckKeyDriverStartupItem(ItemNode* pstItem);

// ---- The item ---------------------------------------------------------------------

// Whether an item of component "02" applies to the inserted keys: its id, read
// as a decimal number, shares a bit with the mask.
bool KeyDriverItemMatches(const ItemNode& item, DWORD dwMask);

// CheckKeyDriver for a known mask and the configured key types (one bit
// each): component result 0 unless exactly one configured type is inserted.
HRESULT CheckKeyDriverWithMask(ComponentNode* pstComponent, DWORD dwMask, const std::vector<DWORD>& configuredTypes);

// The driver item over the inserted keys (GetInsertUSBKeyCombineMark) and the
// configured key types; fills the mask and the result words. 0x80070057 for
// a null component.
HRESULT CheckKeyDriver(ComponentNode* pstComponent, DWORD* pdwMask);

// ---- Repair ---------------------------------------------------------------------

// Repairs the items that apply to the inserted key and are neither 1 nor 4,
// by their Repair action's Method: 0 each file downloaded into place, 1 the
// installer downloaded and run with /S, 2 each file downloaded into the
// temporary folder and put into place, then the registry values written.
// Component result 1: nothing to do; no key inserted: 5. pContext (may be
// null) gives progress, cancellation and the page's status line.
HRESULT RepairKeyDriver(ComponentNode* pstComponent, DWORD* pdwMask, DownloadProgressContext* pContext);
// Method 2 for one file: DownloadKeyDriverFile into the temporary folder, then
// UpdateKeyDriverFile from there.
HRESULT RepairCustomKeyDriverFile(FileNode* pstFile, DownloadProgressContext* pContext);
// For Verify 1 and a result other than 1: fetches "<base>/<URL>" (or the file's
// name when URL is empty) into directory\FileName, at most Size bytes; the
// download must match Size and SHA1 (else 0xA0001A72 and nothing is kept).
HRESULT DownloadKeyDriverFile(LPCWSTR lpwBaseUrl, LPCWSTR lpwDirectory, FileNode* pstFile,
                              DownloadProgressContext* pContext);
// For Verify 1 and a result other than 1: puts directory\FileName in the
// file's place. The copy is written beside the target first; the old file is
// then deleted, or moved away when it is in use, and the copy renamed into
// place; a failure puts a moved-away old file back.
HRESULT UpdateKeyDriverFile(LPCWSTR lpwDirectory, FileNode* pstFile);
