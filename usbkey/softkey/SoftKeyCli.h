// What every softkey.exe command shares: the command table entry, output in
// UTF-8, failures in one form and the JSON writer.
#pragma once

#include "platform/JsonWriter.h"
#include "usbkey/store/KeyStore.h"

#include <windows.h>

#include <string>
#include <vector>

namespace softkey::cli {

using Args = std::vector<std::wstring>;

struct Command {
    const wchar_t* name;           // first word, e.g. L"insert"
    const wchar_t* usage;          // one line per form, for the help text
    int (*run)(const Args& args);  // args after the name, --json taken out
};

// The commands, each group in its own file (Main.cpp lists them).
extern const Command kInsertCommand;
extern const Command kRemoveCommand;
extern const Command kListCommand;
extern const Command kLockCommand;
extern const Command kUnlockCommand;
extern const Command kRetriesCommand;
extern const Command kUninitCommand;
extern const Command kProvisionCommand;  // CmdProvision.cpp
extern const Command kRegisterCommand;
extern const Command kUnregisterCommand;

// Set by the dispatcher when the command line asks for --json.
void SetJsonRun(bool json);
bool JsonRun();

void PrintLine(const std::wstring& text = std::wstring());
void PrintErrorLine(const std::wstring& text);

// "softkey: error 0x%08X: text" on stderr, or under --json the object
// {"code":"0x%08X","message":text} on stdout. Returns 1.
int Fail(HRESULT hr, const std::wstring& text);
int Fail(const Status& status);
// A usage mistake: the message, the command's usage and a hint on stderr.
// Returns 2.
int UsageError(const Command& command, const std::wstring& message);
void PrintCommandHelp(const Command& command);

// Reads a key that must exist; on failure prints it and returns false with
// *exitCode set.
bool ReadExistingKey(const std::wstring& serial, KeyRecord* key, int* exitCode);
// Prints a key after a change: one line, or its JSON object.
int PrintChangedKey(const KeyRecord& key, const wchar_t* what);

using ::JsonWriter;

// One key as a JSON object: serial, type, inserted, locked, initialized,
// pinRetries and, when given, containers.
void WriteKeyJson(JsonWriter& json, const KeyRecord& key, const std::vector<std::wstring>* containers);

}  // namespace softkey::cli
