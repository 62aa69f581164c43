// What every vardenctl command shares: output in UTF-8, errors in one form,
// a small JSON writer and the command table.
#pragma once

#include <windows.h>
#include <string>
#include <vector>

#include "platform/JsonWriter.h"

namespace cli {

using Args = std::vector<std::wstring>;

struct Command {
    const wchar_t* name;     // first word, e.g. L"settings"
    const wchar_t* usage;    // one line per form, for the help text
    int (*run)(const Args& args);  // args after the name
};

// The command groups, each in its own file.
extern const Command kSettingsCommand;
extern const Command kCipherCommand;
extern const Command kOfflineConfigCommand;
extern const Command kTraceCommand;
extern const Command kDownloadCommand;
extern const Command kHashCommand;
extern const Command kVerifyExeCommand;
extern const Command kTemplateCommand;
extern const Command kPostCommand;
extern const Command kUpdateCommand;
extern const Command kNewsCommand;
extern const Command kCheckCommand;
extern const Command kRepairCommand;
extern const Command kCollectCommand;
extern const Command kKeyCommand;
extern const Command kScanCommand;
extern const Command kCertCommand;
extern const Command kProtocolCommand;

// Run-wide options (RunOptions.cpp). In the test profile the download server
// and the trace file of a run are also put into the environment
// (VARDENCTL_SERVER, VARDENCTL_TRACE), so the updater that "update apply"
// starts, and the program that the updater starts again, use the same ones.
// Only test-profile builds read or set them; a release build never does.
constexpr wchar_t kServerVariable[] = L"VARDENCTL_SERVER";
constexpr wchar_t kTraceVariable[] = L"VARDENCTL_TRACE";
// Takes the two variables from the environment when the build honours them
// and they are set. A VARDENCTL_SERVER that is not a well-formed https URL
// fails with 0x80072EE6 and the value in text.
HRESULT ApplyEnvironmentOptions(std::wstring& error);
// --server URL: the download server for this run instead of the built-in one;
// an https URL only (0x80072EE6 otherwise).
HRESULT SetDownloadServerOption(const std::wstring& url);
// --timeout MS: the send and receive time-out of every request of this run
// (1 to 4294967295 ms).
HRESULT SetTimeoutOption(const std::wstring& milliseconds);
// --trace FILE.
HRESULT SetTraceOption(const std::wstring& path);
// The download server of this run.
LPCWSTR DownloadServerUrl();

// The updater mode (CmdUpdate.cpp): the raw command line, after the program's
// name, begins with a double-quoted full path of an existing ".exe". Then
// tail receives that rest of the command line.
bool IsUpdaterCommandLine(LPCWSTR lpwCommandLine, std::wstring& tail);
int RunUpdaterMode(const std::wstring& tail);
// The updater passes the update's outcome (0x%08X) to the program it starts
// again in this variable. Started so, without arguments, vardenctl prints the
// outcome in one line and returns true with the exit code (0: updated).
constexpr wchar_t kUpdateResultVariable[] = L"VARDENCTL_UPDATE_RESULT";
bool ReportUpdateAfterRestart(int* pExitCode);

// Writes text to stdout (or stderr) as UTF-8.
void Print(const std::wstring& text);
void PrintLine(const std::wstring& text = std::wstring());
void PrintErrorLine(const std::wstring& text);

// "error 0x%08X: text" on stderr; the text is the system's description of the
// code when none is given. In a --json run the failure is instead one JSON
// object {"code":"0x%08X","message":text} on stdout. Returns the exit code for
// a failure (1).
int Fail(HRESULT hr, const std::wstring& text = std::wstring());
// Set by the dispatcher when the command line asks for --json.
void SetJsonRun(bool bJson);
// A usage mistake: the message, the command's usage and a hint on stderr;
// exit code 2.
int UsageError(const Command& command, const std::wstring& message);
// The command's usage lines on stdout (COMMAND --help).
void PrintCommandHelp(const Command& command);

// Why a file could not be used, in words (FileErrors.cpp): "not found", "is a
// folder", "access denied", "not a signed program", "damaged file or wrong
// key", the template's missing element... Empty when the code says nothing
// about the file.
std::wstring DescribeFileFailure(const std::wstring& path, HRESULT hr);
// Fail with "cannot VERB PATH: reason".
int FailFile(HRESULT hr, const std::wstring& verb, const std::wstring& path);

// Takes "--json" out of args; true when it was there.
bool TakeFlag(Args& args, const wchar_t* flag);
// Takes "NAME VALUE" out of args; false when the name is there without a
// (non-empty) value. *pbFound (when given) tells whether the name was there.
bool TakeOption(Args& args, const wchar_t* lpwName, std::wstring* pValue, bool* pbFound = nullptr);

std::wstring Format(const wchar_t* format, ...);

using ::JsonWriter;

}  // namespace cli
