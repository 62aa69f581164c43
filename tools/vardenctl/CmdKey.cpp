// vardenctl key list: the configured key types, which are inserted, and per
// inserted key its serial, provider, status and bank certificates.
#include "Cli.h"

#include "bankservice/USBKeyInterface.h"

namespace cli {

namespace {

// This gives a fixed-width year-month-day "T" hour-minute-second form with a literal Z suffix.
// Each field is zero-padded, so a month of 3 prints as 03.
std::wstring TimeText(const SYSTEMTIME& st)
{
    return Format(L"%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// A string-table text with its one "%ws" filled in.
std::wstring StatusLine(UINT uFormat, UINT uValue)
{
    // Only the first "%ws" in the format text is replaced, with the text of a second string-table
    // entry. A format text without "%ws" is returned unchanged.
    std::wstring text = LoadUSBKeyString(uFormat);
    const size_t at = text.find(L"%ws");
    if (at != std::wstring::npos) {
        text.replace(at, 3, LoadUSBKeyString(uValue));
    }
    return text;
}

// Any nonzero KeyLock counts as locked.
UINT LockText(const USBKeyStatusInfo& status) { return status.KeyLock != 0 ? IDS_UKEY_LOCKED : IDS_UKEY_UNLOCKED; }

UINT FileText(const USBKeyStatusInfo& status)
{
    // A nonzero InitPin is shown as an incomplete file. The JSON "initialized" field uses the same
    // rule the other way round: true only when InitPin is 0.
    return status.InitPin != 0 ? IDS_UKEY_FILE_INCOMPLETE : IDS_UKEY_FILE_NORMAL;
}

// This tests for exactly one set bit. 0x4 gives 0x4 & 0x3 = 0, so true. 0x6 gives 0x6 & 0x5 = 0x4,
// so false. 0 is rejected by the first test.
bool SingleBit(DWORD dwMask) { return dwMask != 0 && (dwMask & (dwMask - 1)) == 0; }

void PrintJson(const KeyDriverConfigList& types, DWORD dwMask, const USBKeyCSPInfoList& keys)
{
    JsonWriter json;
    json.BeginObject().Key(L"types").BeginArray();
    // Each configured type is listed with its library, whether or not a key of that type is
    // inserted. Consumers compare "type" with "mask" to tell which ones are.
    for (const KeyDriverConfigNode& node : types) {
        json.BeginObject().Key(L"type").Number(node.Type).Key(L"library").String(node.LibraryPath).EndObject();
    }
    json.EndArray().Key(L"mask").Number(dwMask).Key(L"keys").BeginArray();
    for (const USBKeyCSPInfo& key : keys) {
        json.BeginObject()
            .Key(L"type").Number(key.Type)
            .Key(L"serial").String(key.KeySN)
            .Key(L"csp").String(key.CSPName)
            .Key(L"locked").Bool(key.Status.KeyLock != 0)
            .Key(L"initialized").Bool(key.Status.InitPin == 0)
            .Key(L"pinRetries").Number(key.Status.PINRetry)
            .Key(L"certificates").BeginArray();
        for (const USBKeyCertificateInfo& certificate : key.Certificates) {
            json.BeginObject()
                .Key(L"subject").String(certificate.Subject)
                .Key(L"issuer").String(certificate.Issuer)
                .Key(L"serialNumber").String(certificate.SerialNumber)
                .Key(L"notBefore").String(TimeText(certificate.NotBefore))
                .Key(L"notAfter").String(TimeText(certificate.NotAfter))
                .Key(L"label").String(certificate.DisplayText)
                .EndObject();
        }
        json.EndArray().EndObject();
    }
    json.EndArray().EndObject();
    PrintLine(json.Text());
}

void PrintText(const KeyDriverConfigList& types, DWORD dwMask, const USBKeyCSPInfoList& keys)
{
    PrintLine(L"key types:");
    for (const KeyDriverConfigNode& node : types) {
        // Types are treated as bit flags. A type is marked inserted when its bits overlap the
        // mask, so with mask 0x2 only the type whose value has bit 0x2 set is marked.
        PrintLine(Format(L"  %-4lu %ls%ls", static_cast<unsigned long>(node.Type), node.LibraryPath,
                         (dwMask & node.Type) != 0 ? L"  (inserted)" : L""));
    }
    PrintLine(Format(L"mask: 0x%08lX", static_cast<unsigned long>(dwMask)));
    // A zero mask and a mask with more than one bit each get an explanatory line. The keys found
    // are still listed below in both cases.
    if (dwMask == 0) {
        PrintLine(LoadUSBKeyString(IDS_UKEY_NOT_DETECTED));
    } else if (!SingleBit(dwMask)) {
        PrintLine(LoadUSBKeyString(IDS_UKEY_TOO_MANY_TYPES));
    }
    for (const USBKeyCSPInfo& key : keys) {
        // The blank line separates each key's block from the one before it.
        PrintLine();
        PrintLine(Format(L"key %ls (type %lu)", key.KeySN.c_str(), static_cast<unsigned long>(key.Type)));
        PrintLine(L"  CSP: " + key.CSPName);
        PrintLine(L"  " + StatusLine(IDS_UKEY_LOCK_STATUS, LockText(key.Status)));
        PrintLine(L"  " + StatusLine(IDS_UKEY_FILE_STATUS, FileText(key.Status)));
        PrintLine(Format(L"  PIN retries: %lu", static_cast<unsigned long>(key.Status.PINRetry)));
        if (key.Certificates.empty()) {
            PrintLine(L"  no bank certificate");
        }
        for (const USBKeyCertificateInfo& certificate : key.Certificates) {
            PrintLine(L"  certificate " + certificate.DisplayText);
            PrintLine(L"    subject " + certificate.Subject);
            PrintLine(L"    issuer " + certificate.Issuer);
            PrintLine(L"    serial number " + certificate.SerialNumber);
            PrintLine(L"    valid " + TimeText(certificate.NotBefore) + L" to " + TimeText(certificate.NotAfter));
        }
    }
}

int RunKey(const Args& arguments)
{
    Args args = arguments;
    const bool bJson = TakeFlag(args, L"--json");
    // --json is taken out first, so "key --json list" and "key list --json" parse the same. After
    // that, exactly one word, "list", must remain.
    if (args.empty()) {
        return UsageError(kKeyCommand, L"name what to do: list");
    }
    if (args[0] != L"list") {
        return UsageError(kKeyCommand, L"unknown key command '" + args[0] + L"'; expected list");
    }
    if (args.size() > 1) {
        return UsageError(kKeyCommand, L"key list takes no argument, not '" + args[1] + L"'");
    }

    // Types come from the process's configuration and need no call that can fail. The mask and the
    // key list are each read from the libraries, and either failure stops the command before
    // anything is printed.
    const KeyDriverConfigList& types = GetProcessKeyDriverConfigList();
    DWORD dwMask = 0;
    HRESULT hr = GetInsertUSBKeyCombineMark(&dwMask);
    if (FAILED(hr)) {
        return Fail(hr, L"cannot ask the USB-key libraries which keys are inserted");
    }
    // The current system time is read once and passed with the request for the inserted keys'
    // information.
    FILETIME now = {};
    GetSystemTimeAsFileTime(&now);
    USBKeyCSPInfoList keys;
    hr = GetAllInsertUSBKeyCSPInfo(&now, 0, keys);
    if (FAILED(hr)) {
        return Fail(hr, L"cannot read the inserted USB keys");
    }
    if (bJson) {
        PrintJson(types, dwMask, keys);
    } else {
        PrintText(types, dwMask, keys);
    }
    return 0;
}

}  // namespace

const Command kKeyCommand = {
    L"key",
    L"key list [--json]           the configured USB-key types and libraries, the inserted-key mask, and per\n"
    L"                            inserted key its serial, CSP, lock, initialisation, PIN retries and bank\n"
    L"                            certificates",
    RunKey,
};

}  // namespace cli
