// Component update and self-update.
//
// The download server publishes an index, "RemedraUpdateIndex.ini", that
// lists every file of the package with its size, SHA-1 digest and target
// path. The check compares the installed files with it, the download fetches
// the files that differ into "Download\" in the program's directory, and the
// hand-over starts a copy of the program from a new folder there in updater
// mode, which
// replaces the program file and the package files and starts the program
// again.
//
// The download server must be https: every function that takes its URL
// refuses any other with 0x80072EE6 (NETWORK_E_NOT_HTTPS) before any request.
//
// What the index may ask for is limited: a file's Name is a plain file name
// and its TargetPath stays below its base folder (the program's directory,
// or the folder of a leading path macro); an index that breaks this is
// refused as a whole with 0x80070057, so it changes nothing on disk. A file
// marked NeedVerify is installed only with a valid Authenticode signature.
// Files are written beside their target under a temporary name and renamed
// into place, so the old file or the new one is always there.
#pragma once

#include <windows.h>

#include "platform/StringIds.h"
#include <string>
#include <vector>

constexpr wchar_t REMEDRA_INDEX_NAME[] = L"RemedraUpdateIndex.ini";
constexpr wchar_t REMEDRA_DOWNLOAD_FOLDER[] = L"Download";
// The updater runs from "Download\Updater.{GUID}\", a folder made new for
// each hand-over that holds nothing but the updater.
constexpr wchar_t REMEDRA_UPDATER_FOLDER[] = L"Updater";
// Largest update index that is fetched.
constexpr DWORD REMEDRA_INDEX_MAX_BYTES = 1024 * 1024;
constexpr wchar_t CUSTOM_SERVER_CONFIG_NAME[] = L"CustomServerConfig.ini";

// Widths of the index's reads, in characters with the terminator.
constexpr DWORD REMEDRA_SECTION_CHARS = 256;
constexpr DWORD REMEDRA_VALUE_CHARS = 1024;

// The installed file's state.
constexpr LONG REMEDRA_FILE_MATCHES = 1;
constexpr LONG REMEDRA_FILE_DIFFERS = 2;
constexpr LONG REMEDRA_FILE_MISSING = 3;

// Attempts, one second apart, to put the updater in place of the old program
// while the old instance ends.
constexpr DWORD UPDATER_REPLACE_ATTEMPTS = 30;
constexpr DWORD UPDATER_REPLACE_INTERVAL_MS = 1000;

// String ids of the updater's failure message.
constexpr UINT IDS_PRODUCT_TITLE = IDS_APP_TITLE;

// One file of the index, in index order.
struct RemedraFileEntry {
    DWORD Size = 0;
    LONG Type = 0;
    LONG State = 0;          // set by the check: REMEDRA_FILE_*
    LONG NeedVerify = 0;     // 1: the file must carry a valid signature
    LONG IsX86File = 0;      // 1: a file of the 32-bit platform (x86 folders for macros)
    std::wstring Name;       // section name; the file's name below "Download\"
    std::wstring URL;        // path on the download server; empty: Name
    std::wstring TargetPath; // below the program's directory, or after a leading path macro
    std::wstring SHA1;       // hex, either case
};

// Steps of the update that a front end may show.
enum class UpdateStep {
    FileChecked,     // the entry's State is set
    AlreadyFetched,  // "Download\" already holds the file with its digest
    Downloaded,      // hr: the download's result; path: the local file
    Installed,       // hr: the result of putting the file in place; path: the target
    HandedOver,      // path: the updater that was started
    ProgramReplaced, // path: the program file the updater replaced
    Restarting,      // hr: the update's outcome; path: the program about to be started again
    Restarted,       // path: the program that was started again
};

// How the update reaches the user. The program shows its message in a message
// box; vardenctl prints.
class UpdateSink {
public:
    virtual ~UpdateSink() = default;
    // pEntry is null for the steps that concern the program as a whole.
    virtual void OnUpdateStep(UpdateStep step, const RemedraFileEntry* pEntry, LPCWSTR lpwPath, HRESULT hr) = 0;
    // The updater's failure message, already in the display language.
    virtual void OnUpdateMessage(LPCWSTR lpwCaption, LPCWSTR lpwText) = 0;
};

// The program's sink: no progress; the message in a message box, but only
// when the process runs on the interactive desktop (else it is only traced).
UpdateSink& MessageBoxUpdateSink();

// The text of a user-interface string for the update (8024, 8027); empty for
// other ids.
std::wstring LoadUpdateString(UINT uId);

// Whether the text is a plain file name: not empty, no separators, no ':',
// no "." or "..", no character that Windows refuses in names, no trailing dot
// or space, no device name (CON, NUL, COM1, ...).
bool IsPlainFileName(const std::wstring& name);
// Whether the text is a path that stays below its base folder: one or more
// plain file names joined by '\' or '/', no leading separator, no drive, UNC
// or device prefix.
bool IsContainedRelativePath(const std::wstring& path);

// The full path of an entry's target: TargetPath below the program's
// directory, or below the folder of its leading path macro ("%SYSTEM32%\..."
// and the others of CombineFilePath; IsX86File picks the x86 folders).
// A TargetPath that does not stay inside gives 0x80070057.
HRESULT GetRemedraTargetPath(const RemedraFileEntry& entry, std::wstring& path);
// "Download\<Name>" in the program's directory; a Name that is not a plain
// file name gives 0x80070057.
HRESULT GetRemedraDownloadPath(const RemedraFileEntry& entry, std::wstring& path);

// Reads an index file already on disk into list (replaced only on success).
// "Count" entries "File01", "File02", ...; numbers decimal, empty as 0. An
// entry whose Name or TargetPath is not allowed fails the whole index with
// 0x80070057 (logged with the entry). A damaged index fails with 0x8007000D:
// no "ComponentsUpdate" section or no "Count" in it, or a number that is not
// decimal (Size: digits only, at most 4294967295; the others may be
// negative and must fit 32 bits).
HRESULT ReadRemedraFileList(LPCWSTR lpwIndexPath, std::vector<RemedraFileEntry>& list);

// Fetches "<server>/RemedraUpdateIndex.ini" (at most REMEDRA_INDEX_MAX_BYTES,
// else 0x800700DF) into the program's directory and reads it. 0x80070057 for
// a null or empty URL or a refused index.
HRESULT GetRemedraFileList(LPCWSTR lpwDownloadServerUrl, std::vector<RemedraFileEntry>& list);

// The plain installed-file check: *plState 3 when the file is missing, 2 when
// its size or SHA-1 differs (digest compared without regard to case), 1 when
// both match. A file that exists but cannot be read gives its error.
HRESULT CheckCommonTypeFileInstallStatus(LPCWSTR lpwPath, DWORD dwSize, LPCWSTR lpwSHA1, LONG* plState);

// Fetches the index and checks every entry; *pbNeedUpdate is TRUE when any
// entry is 2 or 3. A failing check is returned.
HRESULT CheckRemedraUpdates(LPCWSTR lpwDownloadServerUrl, BOOL* pbNeedUpdate, std::vector<RemedraFileEntry>& list,
                            UpdateSink* pSink = nullptr);

// Fetches every entry whose State is not 1 into "Download\<Name>", from URL
// or, without one, from Name on the server. A file already there with the
// right digest is kept. A body longer than Size fails (0x800700DF); a file
// whose size or SHA-1 is not the index's is deleted again and fails with
// 0x8007000D; a NeedVerify file without a valid signature is deleted again
// and fails with the verification's code. Returns 0 or the first failing code.
HRESULT DownloadRemedraUpdates(LPCWSTR lpwDownloadServerUrl, const std::vector<RemedraFileEntry>& list,
                               UpdateSink* pSink = nullptr);

// Check, download and hand over: when an update is needed, every fetched
// file is checked against its Size and SHA1 once more (a file that differs
// refuses the hand-over with its code), the program file (the downloaded new
// one, or a copy of the running one when it is unchanged) is copied into a new
// folder "Download\Updater.{GUID}\" (older such folders are removed), a copy
// of "CustomServerConfig.ini" goes to "Download\" when there is one, and the
// updater is started, after its signature verified, with the command line
// "\"<updater>\" \"<running program>\"". Returns 0 (also when no update is
// needed, with *pbHandedOver FALSE) or the failing code. With
// phUpdaterProcess, the caller receives the updater's process handle (null
// without a hand-over) and closes it. The program ends its process after a
// hand-over; vardenctl waits for the updater's outcome.
HRESULT UpdateRemedra(LPCWSTR lpwDownloadServerUrl, UpdateSink* pSink = nullptr, BOOL* pbHandedOver = nullptr,
                      HANDLE* phUpdaterProcess = nullptr);

// The program that the updater's command line names: the text between its
// first and last double quote. It must be a full path (drive or UNC) of at
// most MAX_PATH - 1 characters without quotes or wildcards; anything else
// gives 0x80070057.
HRESULT GetUpdaterTargetPath(LPCWSTR lpwCommandLine, std::wstring& path);

// Installs what the check found: for each entry that is not 1, the file
// "Download\<Name>" (size and digest as the index says, a valid signature
// when NeedVerify) is put in place of its target and then deleted from
// "Download\". A target in use is moved aside first. An entry that does not
// get through leaves its target as it was; the others go on. Returns 0 or
// the first failing code.
HRESULT InstallRemedraUpdates(const std::vector<RemedraFileEntry>& list, UpdateSink* pSink = nullptr);

// Whether the running program is where a hand-over puts the updater: a folder
// "Updater.{GUID}" in the "Download" folder directly inside the folder of
// lpwProgramPath. Entry points
// take a quoted path on their command line for the updater mode only when
// this holds, so that a path typed by mistake never overwrites a file.
bool IsUpdaterHandOverLocation(LPCWSTR lpwProgramPath);

// The updater mode, running from "Download\Updater.{GUID}\". lpwCommandLine is the command
// line after the updater's own name (what WinMain receives); it names the
// program to replace in double quotes, and without such a path nothing is
// done and 0x80070057 returned. The program's directory becomes that program's
// folder, where copies that an interrupted replacement left aside are put
// back first. The updater waits up to 30 s for the old program file to be
// replaceable (a running program is moved aside) and puts its own file there (otherwise nothing changes: "Delete
// app failed.", 0x80004005), checks again, installs the package files, shows
// string 8027 when one of them failed, and starts the replaced program when
// its signature verifies. Returns 0 or the first failing code.
HRESULT UpdateRemedraFiles(LPCWSTR lpwCommandLine, LPCWSTR lpwDownloadServerUrl, UpdateSink* pSink = nullptr);
