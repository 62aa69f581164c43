// The user's settings: the record, the process-wide language and skin
// indexes, and the enciphered settings file "CustomConfig.dat" in the
// program's directory.
#pragma once

#include <windows.h>

// Width of the time fields in characters, terminator included. Only a
// 14-digit "YYYYMMDDhhmmss" text has meaning; the rest is room to spare.
constexpr size_t USER_SETTINGS_TIME_CHARS = 32;

struct UserSettings {
    DWORD AutoScan;         // start a scan when the program starts
    DWORD AutoDefense;      // kept and written back; no dialog edits it
    DWORD CloseToHide;      // the close button hides to the tray
    DWORD Theme;            // skin index 0-3
    DWORD UpdateInterval;   // 0 daily, 1 weekly, 2 monthly (others: daily)
    wchar_t LastScanTime[USER_SETTINGS_TIME_CHARS];    // local time, 14 digits
    wchar_t LastUpdateTime[USER_SETTINGS_TIME_CHARS];  // local time, 14 digits
};

// Language indexes.
constexpr DWORD LANGUAGE_SIMPLIFIED_CHINESE = 0;
constexpr DWORD LANGUAGE_TRADITIONAL_CHINESE = 1;
constexpr DWORD LANGUAGE_ENGLISH = 2;

// The process-wide display language. Any value but 0, 1 or 2 is stored as 0.
DWORD GetLanguageIndex();
void SetLanguageIndex(DWORD dwLanguage);

// The skin index in use, a process-wide value set from the settings.
DWORD GetThemeIndex();
void SetThemeIndex(DWORD dwTheme);

// The name of the settings file in the program's directory.
extern const wchar_t kCustomConfigFileName[];
// The named mutex that serialises every access to the settings file, across
// the threads of one process and between processes of one session.
extern const wchar_t kCustomConfigLockName[];

// Fills the record, the language index and the skin index from
// "CustomConfig.dat". Every failure (no file yet, a file that does not
// decipher) is only traced and leaves the defaults: AutoScan off, AutoDefense
// on, CloseToHide on, Theme 0, UpdateInterval 0, Language 0, empty times.
void LoadConfiguration(UserSettings* pstSettings);
// The same; *phrFile receives what reading the file gave: 0, 0x80070002 when
// no settings have been saved yet (an ordinary step, not an error), or the
// failing step's code (the defaults then stand in for a file that exists).
void LoadConfiguration(UserSettings* pstSettings, HRESULT* phrFile);

// Writes the record and the language index into "CustomConfig.dat". Returns
// 0, 0x80070057 for a null record, or the failing step's code; a failed save
// keeps the previous file. Temporaries that an interrupted save or read left
// beside the file ("CustomConfig.dat.{GUID}.ini" and the like, which may hold
// the settings in plain text) are removed first; a read that holds the lock
// removes them too.
HRESULT WriteCustomConfig(const UserSettings* pstSettings);
