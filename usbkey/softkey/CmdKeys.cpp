// insert, remove, list, lock, unlock, retries, uninit: the key's state as a
// person at the PC changes it.
#include "usbkey/softkey/SoftKeyCli.h"

namespace softkey::cli {
namespace {

bool ParseNumber(const std::wstring& text, DWORD* value)
{
    // Only 1 to 10 ASCII digits pass, so stoull meets no sign, space or value too large for it.
    // The value is then range-checked: "4294967296" has ten digits but is refused below.
    if (text.empty() || text.size() > 10 || text.find_first_not_of(L"0123456789") != std::wstring::npos) {
        return false;
    }
    const unsigned long long n = std::stoull(text);
    if (n > 0xFFFFFFFFull) {
        return false;
    }
    *value = static_cast<DWORD>(n);
    return true;
}

int Insert(const Args& args);
int Remove(const Args& args);
int List(const Args& args);
int Lock(const Args& args);
int Unlock(const Args& args);
int Retries(const Args& args);
int Uninit(const Args& args);

// Reads the key SERIAL (the only argument), lets change() alter it and writes
// it back.
template <class Change>
int ChangeKey(const Command& command, const Args& args, const wchar_t* what, Change change)
{
    if (args.size() != 1) {
        return UsageError(command, L"expected one SERIAL");
    }
    KeyRecord key;
    int exitCode = 0;
    // When ReadExistingKey fails, the exit code it left is returned unchanged.
    if (!ReadExistingKey(args[0], &key, &exitCode)) {
        return exitCode;
    }
    // Only the field change() touches differs; WriteKey stores the whole record, so the rest keeps
    // the values just read.
    change(key);
    Status status = WriteKey(key);
    return status ? PrintChangedKey(key, what) : Fail(status);
}

int Insert(const Args& args)
{
    if (args.size() != 2) {
        return UsageError(kInsertCommand, L"expected TYPE SERIAL");
    }
    DWORD type = 0;
    if (!ParseNumber(args[0], &type) || !IsValidType(type)) {
        return UsageError(kInsertCommand, L"TYPE is 1, 2, 4 or 8, not " + args[0]);
    }
    KeyRecord key;
    Status status = ReadKey(args[1], &key);
    // An unknown serial creates a fresh record of the given type. An existing key must already
    // have that type, and any other read failure stops the command. An inserted key is simply
    // rewritten.
    if (status.hr == kKeyNotFound) {
        key = KeyRecord();
        key.serial = args[1];
        key.type = type;
    } else if (!status) {
        return Fail(status);
    } else if (key.type != type) {
        return Fail(HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER),
                    L"the key " + key.serial + L" is a type " + std::to_wstring(key.type) + L" key, not type " +
                        std::to_wstring(type));
    }
    key.inserted = true;
    status = WriteKey(key);
    return status ? PrintChangedKey(key, L"inserted") : Fail(status);
}

int Remove(const Args& args)
{
    return ChangeKey(kRemoveCommand, args, L"removed", [](KeyRecord& key) { key.inserted = false; });
}

int Lock(const Args& args)
{
    return ChangeKey(kLockCommand, args, L"locked", [](KeyRecord& key) { key.locked = true; });
}

int Unlock(const Args& args)
{
    return ChangeKey(kUnlockCommand, args, L"unlocked", [](KeyRecord& key) { key.locked = false; });
}

int Uninit(const Args& args)
{
    return ChangeKey(kUninitCommand, args, L"uninitialised", [](KeyRecord& key) { key.initialized = false; });
}

int Retries(const Args& args)
{
    if (args.size() != 2) {
        return UsageError(kRetriesCommand, L"expected SERIAL N");
    }
    DWORD retries = 0;
    if (!ParseNumber(args[1], &retries)) {
        return UsageError(kRetriesCommand, L"N is a number from 0 to 4294967295, not " + args[1]);
    }
    // N is checked before the store is read, so a bad N changes nothing. Only the serial is passed
    // on, so ChangeKey's one-argument check holds; "retries K1 3" reaches ChangeKey as {K1}.
    return ChangeKey(kRetriesCommand, Args{args[0]}, L"PIN retries set on",
                     [retries](KeyRecord& key) { key.pinRetries = retries; });
}

int List(const Args& args)
{
    if (!args.empty()) {
        return UsageError(kListCommand, L"expected no arguments");
    }
    std::wstring root;
    std::vector<KeyRecord> keys;
    Status status = RootFolder(&root);
    // status takes ListKeys' result inside the test, so Fail reports whichever call failed.
    if (!status || !(status = ListKeys(&keys))) {
        return Fail(status);
    }
    // containers[i] belongs to keys[i]. One failed container listing stops the command before
    // anything is printed.
    std::vector<std::vector<std::wstring>> containers(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!(status = ListContainers(keys[i].serial, &containers[i]))) {
            return Fail(status);
        }
    }
    if (JsonRun()) {
        JsonWriter json;
        json.BeginObject().Key(L"store").String(root).Key(L"keys").BeginArray();
        for (size_t i = 0; i < keys.size(); ++i) {
            WriteKeyJson(json, keys[i], &containers[i]);
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        return 0;
    }
    PrintLine(L"store " + root);
    if (keys.empty()) {
        PrintLine(L"no keys");
    }
    for (size_t i = 0; i < keys.size(); ++i) {
        const KeyRecord& key = keys[i];
        // A key K1 of type 2, inserted, locked and initialised, with 3 retries and one container,
        // prints "K1  type 2  inserted  locked  PIN retries 3  containers 1".
        PrintLine(key.serial + L"  type " + std::to_wstring(key.type) + (key.inserted ? L"  inserted" : L"  removed") +
                  (key.locked ? L"  locked" : L"") + (key.initialized ? L"" : L"  uninitialised") +
                  L"  PIN retries " + std::to_wstring(key.pinRetries) + L"  containers " +
                  std::to_wstring(containers[i].size()));
    }
    return 0;
}

}  // namespace

// Each entry pairs a command word with its help line and its handler.
const Command kInsertCommand = {L"insert", L"insert TYPE SERIAL [--json]   plug in a key of TYPE (1, 2, 4 or 8); a new "
                                           L"SERIAL makes the key",
                                Insert};
const Command kRemoveCommand = {L"remove", L"remove SERIAL [--json]        pull the key out (its contents stay)",
                                Remove};
const Command kListCommand = {L"list", L"list [--json]                 every key, its state and containers", List};
const Command kLockCommand = {L"lock", L"lock SERIAL [--json]          lock the key", Lock};
const Command kUnlockCommand = {L"unlock", L"unlock SERIAL [--json]        unlock the key", Unlock};
const Command kRetriesCommand = {L"retries", L"retries SERIAL N [--json]     set the PIN attempts left", Retries};
const Command kUninitCommand = {L"uninit", L"uninit SERIAL [--json]        mark the key as not initialised", Uninit};

}  // namespace softkey::cli
