// What the browser-control and key-driver items share: the Windows
// platform, the result words of their files, items and components, the name
// a file entry has on disk, its full path below its folder macro, files moved
// out of the way when they are in use, and the repair's status-line posts.
#pragma once

#include <windows.h>

#include <string>

#include "engine/DownloadProgress.h"
#include "engine/XMLParsing.h"

// ---- Result words ------------------------------------------------------------
// File result: 0 not verified, 1 valid (or a 64-bit file on 32-bit Windows),
// 2 present but different, 3 missing, 4 repaired, 5 repair failed. Item and
// component results use 1 to 5 the same way (3: something missing or a check
// failed).
constexpr DWORD COMPONENT_RESULT_NOT_VERIFIED = 0;
constexpr DWORD COMPONENT_RESULT_VALID = 1;
constexpr DWORD COMPONENT_RESULT_DIFFERENT = 2;
constexpr DWORD COMPONENT_RESULT_MISSING = 3;
constexpr DWORD COMPONENT_RESULT_REPAIRED = 4;
constexpr DWORD COMPONENT_RESULT_REPAIR_FAILED = 5;

// "not verified", "valid", "different", "missing", "repaired", "repair
// failed"; "unknown" for anything else.
LPCWSTR ComponentResultWord(DWORD dwResult);

// ---- Platform ----------------------------------------------------------------

// *pbX86Windows: TRUE on 32-bit Windows, FALSE on 64-bit Windows (x64 or
// Itanium), whatever this process's own bitness. Other processors give
// 0x80070032 (ERROR_NOT_SUPPORTED); a null argument 0x80070057.
HRESULT GetWindowsOSPlatform(BOOL* pbX86Windows);

// Turns WOW64 file-system redirection off for the calling thread while the
// object lives (only when bDisable is TRUE and the process runs under WOW64),
// and back on when it dies.
class Wow64RedirectionOff {
public:
    explicit Wow64RedirectionOff(BOOL bDisable);
    ~Wow64RedirectionOff();
    Wow64RedirectionOff(const Wow64RedirectionOff&) = delete;
    Wow64RedirectionOff& operator=(const Wow64RedirectionOff&) = delete;

private:
    PVOID m_pvOldValue = NULL;
    bool m_bDisabled = false;
};

// ---- Names and paths ---------------------------------------------------------

// The prefix that keeps template entries of one control apart: a FileName
// "ActiveX_X.dll" names the file "X.dll".
constexpr wchar_t ACTIVEX_NAME_PREFIX[] = L"ActiveX_";

// The name of a control file on disk: the part of FileName after
// "ActiveX_" when it holds that prefix, else FileName.
std::wstring GetControlFileName(const FileNode& file);

// The key-driver name variant: the GUID field when it is not empty and
// wUiLanguage is 2052, the NPPlugin field when it is not empty and
// wUiLanguage is 1028, else FileName.
std::wstring GetFileNameVariant(const FileNode& file, LANGID wUiLanguage);

// The full path of lpwName in the folder that lpwTargetPath names: a folder
// macro of CombineFilePath ("%SYSTEM32%", "%PROGRAMFILES%", ... or none for
// the program's directory) followed by an optional relative folder. Both the
// relative folder and the name must stay inside: no "..", no absolute or
// drive path, no UNC or device path, no ':' stream; otherwise 0x80070057 and
// a step line naming the refused text. bUseX86Folder as for CombineFilePath.
HRESULT GetComponentFilePath(LPCWSTR lpwTargetPath, LPCWSTR lpwName, BOOL bUseX86Folder, std::wstring& path);

// The download URL of a file entry: lpwBaseUrl joined with the entry's URL
// field, or with lpwName when that field is empty. A name whose extension is
// ".***" (a placeholder, no real file) gives 0x80070057.
HRESULT GetComponentFileUrl(LPCWSTR lpwBaseUrl, const FileNode& file, LPCWSTR lpwName, std::wstring& url);

// ---- Files in use ------------------------------------------------------------

// Moved-away files are "<temp>\varden-rnoccp-exec-<n>", n from 0 to 49.
constexpr wchar_t RENAMED_FILE_PREFIX[] = L"varden-rnoccp-exec-";
constexpr DWORD RENAMED_FILE_SLOTS = 50;

// Moves a file that cannot be deleted (a loaded library, a running program)
// to the first of the 50 names that is free or can be freed by deleting
// the file there. When all 50 are taken by files that cannot be deleted the
// last error is returned and the file stays where it was. pMovedTo, when
// given, receives the new name.
HRESULT RenameOccupiedExecutableFile(LPCWSTR lpwPath, std::wstring* pMovedTo = nullptr);

// Deletes every moved-away file that exists and is no longer in use.
HRESULT DeleteUnusefulRenamedFiles();

// Puts lpwStaged (a new file written beside lpwDestination, in the same
// folder) in the destination's place in one rename, so that the destination
// is always the old file or the new one. An old file that cannot be replaced
// because it is in use is moved away with RenameOccupiedExecutableFile first,
// and moved back when the new file still cannot take its place. The staged
// file is gone afterwards on every path.
HRESULT ReplaceWithStagedFile(LPCWSTR lpwStaged, LPCWSTR lpwDestination);

// ---- Repair status -----------------------------------------------------------

// wParam of the status post (message 2044) while a control file or a key
// driver file is repaired; lParam is the file's name.
constexpr UINT WM_VARDEN_UPDATE_DESCRIPTION = 2044;
constexpr WPARAM REPAIR_STEP_PLUGIN_FILE = 0x1000B;
constexpr WPARAM REPAIR_STEP_DRIVER_FILE = 0x1000C;
// Characters of the file name that the post carries, terminator included.
constexpr size_t REPAIR_STEP_NAME_CHARS = MAX_PATH;

// Posts 2044 (wStep, name) to the context's page window. lParam is a buffer of
// REPAIR_STEP_NAME_CHARS characters from AllocateBuffer that the page frees
// with FreeBuffer (freed here when the post fails). Nothing happens for a
// null context or one without a page window.
void PostRepairStep(const DownloadProgressContext* pContext, WPARAM wStep, LPCWSTR lpwName);
