// The bank's browser controls (template component "01"): Internet Explorer
// ActiveX controls (Type 3), plug-ins of other browsers (Type 4) and plain
// support files (Type 0), checked against the template's size and SHA-1 and
// their registration, and repaired by download, replacement and
// registration. The result words are those of ComponentFiles.h.
#pragma once

#include <windows.h>

#include <string>

#include "engine/ComponentFiles.h"
#include "engine/DownloadProgress.h"
#include "engine/XMLParsing.h"

// The template's component of the browser controls.
constexpr wchar_t BROWSER_PLUGIN_COMPONENT_ID[] = L"01";

// File entry types that the controls' check handles; others are skipped.
constexpr LONG CONTROL_FILE_TYPE_PLAIN = 0;
constexpr LONG CONTROL_FILE_TYPE_ACTIVEX = 3;
constexpr LONG CONTROL_FILE_TYPE_PLUGIN = 4;

// Result of a Method 1 installer that ran but did not exit with 0.
constexpr HRESULT VARDEN_E_INSTALLER_FAILED = static_cast<HRESULT>(0xA0001A70);
// Result of regsvr32 exiting with a non-zero code.
constexpr HRESULT VARDEN_E_REGISTER_FAILED = static_cast<HRESULT>(0xA0001A71);
// A downloaded file whose size or SHA-1 is not the template's.
constexpr HRESULT VARDEN_E_DOWNLOAD_MISMATCH = static_cast<HRESULT>(0xA0001A72);

// How long a Method 1 installer may run before the repair gives up on it.
constexpr DWORD INSTALLER_WAIT_MS = 10 * 60 * 1000;

// ---- Check ---------------------------------------------------------------------

// Checks every file of every item's Scan list and sets the result words:
// each file's result (copied to the Repair file of the same FileName), each
// item's result and platform flag (0 when one of its files is a 64-bit file
// on 32-bit Windows), and the component's result. A file whose check fails
// makes its item 3. Returns 0, 0x80070057 for null, or the error of
// GetWindowsOSPlatform.
HRESULT CheckBrowserPlugin(ComponentNode* pComponent);

// One file entry with Verify 1 (others are left alone): dispatches by Type.
// The path is the name (after "ActiveX_") in TargetPath's folder, with the
// x86 folders for an "X86" file on 64-bit Windows (Type 4: never). A 64-bit
// Type 3 or Type 0 file on 32-bit Windows gets result 1 unexamined. A name
// or TargetPath that leaves its folder fails with 0x80070057.
HRESULT CheckBrowserActiveXControl(FileNode* pFile);

// The full path that the check and the repair use for the entry (see
// CheckBrowserActiveXControl); 0x80070057 for a name or folder that leaves
// its folder.
HRESULT GetControlFilePath(const FileNode& file, std::wstring& path);

// The three checks set pFile->result: 3 when the registration (Types 3 and
// 4: the registered path) is empty or the file is missing, 2 when the
// registered path is not lpwPath (case-insensitive, long forms) or the size
// or SHA-1 differ, else 1.
// lpwRegistrationKey: "CLSID\{GUID}\InprocServer32" under HKEY_CLASSES_ROOT,
// read in the 64-bit view when bIsX64File.
HRESULT CheckIEDLLInstallStatus(LPCWSTR lpwRegistrationKey, LPCWSTR lpwPath, FileNode* pFile, BOOL bIsX64File);
// lpwPluginKey: the NPPlugin key under HKEY_LOCAL_MACHINE; value "PATH".
HRESULT CheckNonIEDLLInstallStatus(LPCWSTR lpwPluginKey, LPCWSTR lpwPath, FileNode* pFile);
HRESULT CheckCommonTypeFileInstallStatus(LPCWSTR lpwPath, FileNode* pFile);

// ---- Repair --------------------------------------------------------------------

// Repairs every item whose result is neither 1 nor 4 by its Repair action's
// Method (0 download, 1 download and run the installer with /S, 2 download,
// replace and register), with the files' and items' results becoming 4 or
// 5, and the component's 4 or 5; a component result of 1 is left alone.
// Left-over moved-away files are deleted first. pContext (may be null) gives
// download progress and cancellation, and, with a page window, the status
// post 2044 (0x1000B, file name) before each file. lpwBaseUrl is the
// download server (null: GetDownloadServerUrl()).
HRESULT RepairkBrowserPlugin(ComponentNode* pComponent, DownloadProgressContext* pContext,
                             LPCWSTR lpwBaseUrl = NULL);

// Repairs one file by Type (3, 4, 0; other types are left alone) into the
// path that the check uses. The file result becomes 4, or 5 on failure.
HRESULT RepairBrowserActiveXControl(FileNode* pFile, DownloadProgressContext* pContext, LPCWSTR lpwBaseUrl = NULL);

// Type 3: unregisters the registered file when the result is 2, replaces the
// file at lpwDestination (written beside it first; a file in use is moved
// away), registers it with regsvr32 from the system folder (a non-zero exit
// code fails with 0xA0001A71 and result 5) and writes "Version" under the
// class's key.
HRESULT RepairIEDLLInstallStatus(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                 DownloadProgressContext* pContext);
// Type 4: replaces the file and writes "Path" and "Version" under the NPPlugin
// key of HKEY_LOCAL_MACHINE.
HRESULT RepairNonIEDLLInstallStatus(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                    DownloadProgressContext* pContext);
// Type 0: replaces the file.
HRESULT RepairOtherDLLInstallStatus(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                    DownloadProgressContext* pContext);

// Downloads the entry's file ("<base>/<URL>", or "<base>/<name>" when URL is
// empty) beside lpwDestination, never more than its Size; with Verify 1 the
// download must have the template's size and SHA-1 (else 0xA0001A72); then
// the old file is deleted or moved away and the new one renamed into place.
HRESULT DownloadFileNodeSpecifiedFile(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                      DownloadProgressContext* pContext);
// The same download, then runs "\"<destination>\" /S" and waits for it (at
// most INSTALLER_WAIT_MS); a start that fails gives its error, an exit code
// other than 0 0xA0001A70.
HRESULT DownloadAndInstallSoftwareFile(LPCWSTR lpwBaseUrl, LPCWSTR lpwDestination, FileNode* pFile,
                                       DownloadProgressContext* pContext);

// Runs regsvr32 from the system folder on lpwPath ("/s", plus "/u" to
// unregister), waits for it and returns its exit code in *pdwExitCode.
HRESULT RunRegsvr32(LPCWSTR lpwPath, BOOL bUnregister, DWORD* pdwExitCode);
