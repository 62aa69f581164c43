// vardenctl settings show|set: the user's settings in "CustomConfig.dat".
#include "Cli.h"

#include "core/Misc.h"
#include "core/Settings.h"
#include "platform/ProgramDir.h"

#include <cwchar>
#include <cwctype>

namespace cli {

namespace {

// Names for UpdateInterval 0, 1 and 2, indexed by the stored value; ShowSettings uses the first
// name for any value outside 1 and 2.
const wchar_t* const kIntervals[] = {L"daily", L"weekly", L"monthly"};
// Names for language indexes 0 to 2; an index of 3 or more is shown with the first name.
const wchar_t* const kLanguages[] = {L"Simplified Chinese", L"Traditional Chinese", L"English"};

// The settings file sits directly in the program directory; here the path is built only to name
// the file in messages.
std::wstring SettingsFilePath()
{
    return ProgramDirectory() + L"\\" + kCustomConfigFileName;
}

// Loads the settings; a file that exists but cannot be read or deciphered is
// named in a warning on stderr, and the defaults stand in for it.
void LoadSettings(UserSettings& settings)
{
    // LoadConfiguration reports the file's own outcome here, separately from the settings it fills
    // in.
    HRESULT hrFile = S_OK;
    LoadConfiguration(&settings, &hrFile);
    // A missing file stays silent and leaves the defaults; any other failure only warns, so the
    // command still goes on with the defaults.
    if (FAILED(hrFile) && hrFile != HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        const std::wstring path = SettingsFilePath();
        std::wstring reason = DescribeFileFailure(path, hrFile);
        // DescribeFileFailure gives empty text for a code it has no file reason for, so the raw
        // code is shown instead.
        if (reason.empty()) {
            reason = Format(L"error 0x%08X", static_cast<unsigned>(hrFile));
        }
        PrintErrorLine(L"warning: cannot read the settings file " + path + L": " + reason +
                       L"; these are the defaults");
    }
}

// Prints the loaded settings as one JSON object or as aligned text lines; it returns 0 even after
// a settings-file warning.
int ShowSettings(bool bJson)
{
    UserSettings settings = {};
    LoadSettings(settings);
    // Language is not a field of UserSettings; it comes from the process-wide language index.
    const DWORD dwLanguage = GetLanguageIndex();
    // Only 1 and 2 index the table directly; 0 and any out-of-range value both show "daily", while
    // the raw number is still printed beside the name.
    const wchar_t* lpwInterval =
        settings.UpdateInterval == 1 || settings.UpdateInterval == 2 ? kIntervals[settings.UpdateInterval] : kIntervals[0];
    const wchar_t* lpwLanguage = kLanguages[dwLanguage < 3 ? dwLanguage : 0];
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"autoScan").Number(settings.AutoScan)
            .Key(L"autoDefense").Number(settings.AutoDefense)
            .Key(L"closeToHide").Number(settings.CloseToHide)
            .Key(L"theme").Number(settings.Theme)
            .Key(L"updateInterval").Number(settings.UpdateInterval)
            .Key(L"updateIntervalName").String(lpwInterval)
            .Key(L"language").Number(dwLanguage)
            .Key(L"languageName").String(lpwLanguage)
            .Key(L"lastScanTime").String(settings.LastScanTime)
            .Key(L"lastUpdateTime").String(settings.LastUpdateTime)
            .EndObject();
        PrintLine(json.Text());
        return 0;
    }
    PrintLine(Format(L"AutoScan        %lu", settings.AutoScan));
    PrintLine(Format(L"AutoDefense     %lu", settings.AutoDefense));
    PrintLine(Format(L"CloseToHide     %lu", settings.CloseToHide));
    PrintLine(Format(L"Theme           %lu", settings.Theme));
    PrintLine(Format(L"UpdateInterval  %lu (%ls)", settings.UpdateInterval, lpwInterval));
    PrintLine(Format(L"Language        %lu (%ls)", dwLanguage, lpwLanguage));
    PrintLine(Format(L"LastScanTime    %ls", settings.LastScanTime));
    PrintLine(Format(L"LastUpdateTime  %ls", settings.LastUpdateTime));
    return 0;
}

// Accepts only 1 to 9 decimal digits, so the value is at most 999999999 and wcstoul cannot
// overflow before the range check; "+5", " 5" and "-1" all fail the digit test.
bool ParseNumber(const std::wstring& text, DWORD dwMax, DWORD* pdwValue)
{
    if (text.empty() || text.size() > 9) {
        return false;
    }
    for (wchar_t c : text) {
        if (!iswdigit(c)) {
            return false;
        }
    }
    const unsigned long ulValue = wcstoul(text.c_str(), nullptr, 10);
    // Example: Theme has max 3, so "4" is refused, while "03" passes the digit test and is taken
    // as 3.
    if (ulValue > dwMax) {
        return false;
    }
    *pdwValue = static_cast<DWORD>(ulValue);
    return true;
}

// Loads the current settings, changes the one named by key (compared case-insensitively) and
// writes the whole set back; with --json it then prints the saved settings.
int SetSetting(const std::wstring& key, const std::wstring& value, bool bJson)
{
    UserSettings settings = {};
    LoadSettings(settings);

    // Each entry points at the field to change and gives its largest allowed value; the smallest
    // is always 0.
    struct NumberKey { const wchar_t* name; DWORD* field; DWORD max; };
    // Language is edited through this local copy of the index and only applied when saving.
    DWORD dwLanguage = GetLanguageIndex();
    const NumberKey numbers[] = {
        {L"AutoScan", &settings.AutoScan, 1},
        {L"AutoDefense", &settings.AutoDefense, 1},
        {L"CloseToHide", &settings.CloseToHide, 1},
        {L"Theme", &settings.Theme, 3},
        {L"UpdateInterval", &settings.UpdateInterval, 2},
        {L"Language", &dwLanguage, 2},
    };
    bool bKnown = false;
    // The names are distinct, so at most one entry matches; the loop does not stop early, but no
    // other entry changes anything.
    for (const NumberKey& number : numbers) {
        if (_wcsicmp(key.c_str(), number.name) == 0) {
            // ParseNumber writes the field only on success, so a refused value returns before
            // anything is saved.
            if (!ParseNumber(value, number.max, number.field)) {
                return UsageError(kSettingsCommand,
                                  Format(L"%ls takes a number from 0 to %lu", number.name, number.max));
            }
            bKnown = true;
        }
    }
    struct TimeKey { const wchar_t* name; wchar_t* field; size_t cch; };
    const TimeKey times[] = {
        {L"LastScanTime", settings.LastScanTime, ARRAYSIZE(settings.LastScanTime)},
        {L"LastUpdateTime", settings.LastUpdateTime, ARRAYSIZE(settings.LastUpdateTime)},
    };
    for (const TimeKey& time : times) {
        if (_wcsicmp(key.c_str(), time.name) == 0) {
            FILETIME ft = {};
            // An empty value is allowed and clears the time; any other text must parse as
            // YYYYMMDDhhmmss, though the text itself, not the parsed time, is what gets stored.
            if (!value.empty() && FAILED(TimeTextToFileTime(value.c_str(), &ft))) {
                return UsageError(kSettingsCommand, Format(L"%ls takes a time YYYYMMDDhhmmss or ''", time.name));
            }
            // Copies at most cch - 1 characters and ends the buffer by hand, since wcsncpy adds no
            // terminator when it truncates.
            wcsncpy(time.field, value.c_str(), time.cch - 1);
            time.field[time.cch - 1] = L'\0';
            bKnown = true;
        }
    }
    // Nothing has been written yet, so an unknown key leaves the file untouched.
    if (!bKnown) {
        return UsageError(kSettingsCommand, L"unknown setting " + key);
    }

    const DWORD dwOldLanguage = GetLanguageIndex();
    // The new index is put in place before the write and set back if the write fails, so a failed
    // save leaves the running language as it was.
    SetLanguageIndex(dwLanguage);
    const HRESULT hr = WriteCustomConfig(&settings);
    if (FAILED(hr)) {
        SetLanguageIndex(dwOldLanguage);
        return FailFile(hr, L"save the settings to", SettingsFilePath());
    }
    // Reloads the file for the --json output, so what is shown is what was read back after saving.
    return bJson ? ShowSettings(true) : 0;
}

int RunSettings(const Args& input)
{
    // Works on a copy because TakeFlag takes the flag out of the list it is given.
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    // show takes no other argument and set exactly a key and a value; anything else is a usage
    // error.
    if (args.size() == 1 && args[0] == L"show") {
        return ShowSettings(bJson);
    }
    if (args.size() == 3 && args[0] == L"set") {
        return SetSetting(args[1], args[2], bJson);
    }
    return UsageError(kSettingsCommand, L"expected 'settings show [--json]' or 'settings set KEY VALUE [--json]'");
}

}  // namespace

// The command's name, its help text and its entry point, in that order.
const Command kSettingsCommand = {
    L"settings",
    L"settings show [--json]     the user's settings (defaults where the file has none)\n"
    L"settings set KEY VALUE [--json]\n"
    L"                           change one (--json: print the settings saved): AutoScan, AutoDefense, CloseToHide (0/1), Theme (0-3),\n"
    L"                           UpdateInterval (0 daily, 1 weekly, 2 monthly), Language (0-2),\n"
    L"                           LastScanTime, LastUpdateTime (YYYYMMDDhhmmss)",
    RunSettings,
};

}  // namespace cli
