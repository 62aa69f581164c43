// vardenctl check certchain | bankcert, repair certchain: the certificate
// chain item and the bank-certificate item of the scan.
#include "CmdInspect.h"

#include "core/ServerConfig.h"
#include "inspect/Certificate.h"
#include "platform/Memory.h"
#include "platform/Trace.h"

#include <cwchar>
#include <cwctype>

namespace cli {

namespace {

// One certificate of the chain bundle and whether it is installed.
struct ChainMember {
    std::wstring subject;
    bool root = false;
    bool installed = false;
};

// The bundle of the program's chain document, each certificate looked up in
// the store the check uses for it.
HRESULT ReadChainMembers(std::vector<ChainMember>& members)
{
    // Cleared first, so an early failure below leaves the caller with an empty list rather than
    // stale entries.
    members.clear();
    ComPtr<IXMLDOMDocument> document;
    // Loading the document, taking its PKCS#7 content and importing that content into a temporary
    // store must succeed in that order. Any failure returns its code unchanged, with no members
    // listed.
    HRESULT hr = LoadCertChainDocument(document.put());
    if (FAILED(hr)) {
        return hr;
    }
    std::vector<BYTE> bundle;
    hr = GetP7ContentfromXMLDOMDoc(document.get(), bundle);
    if (FAILED(hr)) {
        return hr;
    }
    UniqueCertStore store;
    hr = ImportP7bCertificatestoStore(bundle.data(), static_cast<DWORD>(bundle.size()), store.put());
    if (FAILED(hr)) {
        return hr;
    }
    // Both system stores are opened read-only for the current user because they are only searched,
    // never written.
    const DWORD dwFlags = CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG;
    const DWORD dwEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    // When CertOpenStore fails it yields NULL, so the store wrapper tests false. Every certificate
    // meant for that store is then reported as missing instead of failing the whole read.
    UniqueCertStore rootStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, dwEncoding, 0, dwFlags, L"Root"));
    UniqueCertStore caStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, dwEncoding, 0, dwFlags, L"CA"));
    PCCERT_CONTEXT pCertificate = NULL;
    // CertEnumCertificatesInStore frees the previous context it is given. The loop therefore holds
    // one context at a time, and the final NULL return releases the last one.
    while ((pCertificate = CertEnumCertificatesInStore(store.get(), pCertificate)) != NULL) {
        ChainMember member;
        GetCertificateNameText(pCertificate, false, member.subject);
        member.root = IsSelfSignedCertificate(pCertificate);
        // A self-signed certificate is looked up in Root and any other in CA, matching the "store"
        // value PrintChain reports.
        const UniqueCertStore& lookIn = member.root ? rootStore : caStore;
        // Only S_OK counts as installed. Any other result from the lookup, or an unopened store,
        // leaves installed false.
        member.installed = lookIn && CertificatesisExistinStore(lookIn.get(), pCertificate) == S_OK;
        members.push_back(std::move(member));
    }
    // An empty bundle still returns S_OK, with an empty member list.
    return S_OK;
}

// The system's words for a code, without the code itself.
std::wstring Reason(HRESULT hr)
{
    // The description buffer comes from GetLastErrorDesc and is released with FreeBuffer once
    // copied into the string.
    LPWSTR lpwDescription = NULL;
    std::wstring reason;
    if (SUCCEEDED(GetLastErrorDesc(hr, &lpwDescription)) && lpwDescription != NULL) {
        reason = lpwDescription;
        FreeBuffer(lpwDescription);
    }
    // The last "(0x" and everything after it are cut so the code is not printed twice. For
    // example, "Access is denied. (0x80070005)" becomes "Access is denied. " and then, after
    // trimming, "Access is denied.".
    const size_t open = reason.rfind(L"(0x");
    if (open != std::wstring::npos) {
        reason.erase(open);
    }
    while (!reason.empty() && iswspace(reason.back())) {
        reason.pop_back();
    }
    // When no description came back, or it held only the code, the word "failed" stands in.
    return reason.empty() ? L"failed" : reason;
}

// The same sentence serves as the text line and as the single entry of the JSON "lines" array.
std::wstring ChainText(bool bComplete)
{
    return bComplete ? L"Certificate chain is complete" : L"Certificate chain is incomplete";
}

void PrintChain(HRESULT hrCheck, const std::vector<ChainMember>& members, bool bJson, const wchar_t* lpwRepair,
                HRESULT hrRepair)
{
    // Only exactly S_OK counts as complete; S_FALSE or any other code reads as incomplete.
    const bool bComplete = hrCheck == S_OK;
    if (bJson) {
        JsonWriter json;
        // chainComplete is 0 or 1, and state uses 2 for normal and 4 for abnormal, the numbers the
        // network item also prints.
        json.BeginObject().Key(L"chainComplete").Number(bComplete ? 1 : 0);
        json.Key(L"result").String(Format(L"0x%08X", static_cast<unsigned>(hrCheck)));
        json.Key(L"state").Number(bComplete ? 2 : 4).Key(L"stateName").String(bComplete ? L"normal" : L"abnormal");
        // The repair keys appear only for repair runs; a check passes nullptr and omits them.
        if (lpwRepair != nullptr) {
            json.Key(L"repair").String(lpwRepair);
            json.Key(L"repairResult").String(Format(L"0x%08X", static_cast<unsigned>(hrRepair)));
        }
        json.Key(L"certificates").BeginArray();
        for (const ChainMember& member : members) {
            json.BeginObject()
                .Key(L"subject").String(member.subject)
                .Key(L"kind").String(member.root ? L"root" : L"intermediate")
                .Key(L"store").String(member.root ? L"Root" : L"CA")
                .Key(L"installed").Bool(member.installed)
                .EndObject();
        }
        json.EndArray().Key(L"lines").BeginArray().String(ChainText(bComplete)).EndArray().EndObject();
        PrintLine(json.Text());
        return;
    }
    // In text output the repair outcome comes first, then the chain line, the code only when the
    // chain is incomplete, then one row per certificate.
    if (lpwRepair != nullptr) {
        PrintLine(Format(L"repair: %ls", lpwRepair));
    }
    PrintLine(ChainText(bComplete));
    if (!bComplete) {
        PrintLine(Format(L"result: 0x%08X", static_cast<unsigned>(hrCheck)));
    }
    for (const ChainMember& member : members) {
        // The widths fit the longest words exactly: "intermediate" is 12 characters and
        // "installed" is 9, so the subject column stays aligned.
        PrintLine(Format(L"  %-12ls %-9ls %ls", member.root ? L"root" : L"intermediate",
                         member.installed ? L"installed" : L"missing", member.subject.c_str()));
    }
}

// Returns 0 when nothing but an optional --json is given; otherwise it returns the usage-error
// exit code, which the caller returns at once. Any verb other than "check" selects the repair
// command's usage text.
int ChainUsage(const Args& args, const wchar_t* lpwVerb, bool* pbJson)
{
    Args rest = args;
    *pbJson = TakeFlag(rest, L"--json");
    if (!rest.empty()) {
        const Command& command = wcscmp(lpwVerb, L"check") == 0 ? kCheckCommand : kRepairCommand;
        return UsageError(command, Format(L"unexpected '%ls'; expected '%ls certchain [--json]'", rest[0].c_str(),
                                          lpwVerb));
    }
    return 0;
}

int CheckChain(const Args& args)
{
    bool bJson = false;
    if (const int usage = ChainUsage(args, L"check", &bJson)) {
        return usage;
    }
    std::vector<ChainMember> members;
    // If the bundle cannot be read, the run fails before the chain is checked.
    const HRESULT hrRead = ReadChainMembers(members);
    if (FAILED(hrRead)) {
        return Fail(hrRead, L"cannot read the program's certificate-chain document (resource CERTIFICATE 500): " +
                                Reason(hrRead));
    }
    // A check exits 0 whether the chain is complete or not; only the printed state differs.
    PrintChain(CheckCertChain(), members, bJson, nullptr, S_OK);
    return 0;
}

int RepairChain(const Args& args)
{
    bool bJson = false;
    if (const int usage = ChainUsage(args, L"repair", &bJson)) {
        return usage;
    }
    // The repair runs only when the first check is not exactly S_OK. Otherwise the output says
    // "not needed" and hrRepair stays S_OK.
    const HRESULT hrBefore = CheckCertChain();
    const wchar_t* lpwRepair = L"not needed";
    HRESULT hrRepair = S_OK;
    if (hrBefore != S_OK) {
        hrRepair = RepairCertChain();
        // A failed repair ends the run before anything is printed.
        if (FAILED(hrRepair)) {
            return Fail(hrRepair, L"cannot install the certificate chain (root entries under HKEY_LOCAL_MACHINE\\"
                                  L"SOFTWARE\\Microsoft\\SystemCertificates, the current user's CA store): " +
                                      Reason(hrRepair));
        }
        lpwRepair = L"repaired";
    }
    // Members are read after the repair, so the installed flags show the state the repair left.
    std::vector<ChainMember> members;
    const HRESULT hrRead = ReadChainMembers(members);
    if (FAILED(hrRead)) {
        return Fail(hrRead, L"cannot read the program's certificate-chain document (resource CERTIFICATE 500): " +
                                Reason(hrRead));
    }
    // The chain is checked again and that result is printed. An incomplete chain still yields a
    // failure exit, but only after the output.
    const HRESULT hrAfter = CheckCertChain();
    PrintChain(hrAfter, members, bJson, lpwRepair, hrRepair);
    if (hrAfter != S_OK) {
        return Fail(hrAfter, L"the certificate chain is still incomplete after the repair");
    }
    return 0;
}

const wchar_t* TimeStateName(DWORD dwState)
{
    switch (dwState) {
    case CERT_TIME_VALID: return L"valid";
    case CERT_TIME_WILL_EXPIRE: return L"will expire";
    case CERT_TIME_EXPIRED: return L"expired";
    default: return L"unknown";
    }
}

// The default branch covers CERT_TIME_EXPIRED and any unrecognised state, so an unknown state
// reads "is expired" here while TimeStateName says "unknown".
std::wstring EntryLine(const BankCertificateEntry& entry)
{
    switch (entry.TimeState) {
    case CERT_TIME_VALID: return Format(L"Certificate [%ls] is valid", entry.Label.c_str());
    case CERT_TIME_WILL_EXPIRE: return Format(L"Certificate [%ls] will expire", entry.Label.c_str());
    default: return Format(L"Certificate [%ls] is expired", entry.Label.c_str());
    }
}

// The time is formatted with a Z suffix and no local conversion. An empty string comes back when
// FileTimeToSystemTime rejects the value.
std::wstring TimeText(const FILETIME& time)
{
    SYSTEMTIME st = {};
    if (!FileTimeToSystemTime(&time, &st)) {
        return std::wstring();
    }
    return Format(L"%04u-%02u-%02uT%02u:%02u:%02uZ", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
}

// The warning span: --warn-hours, else the offline configuration's
// CertWarningSpan, else 0 (as the program holds it before the file is read).
int WarningHours(Args& args, DWORD* pdwHours, const wchar_t** lppwSource)
{
    *pdwHours = 0;
    *lppwSource = L"none";
    // Only the first --warn-hours is taken; a second one stays in args and is later rejected as an
    // unexpected argument.
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != L"--warn-hours") {
            continue;
        }
        // A trailing --warn-hours with no value after it is a usage error.
        if (i + 1 >= args.size()) {
            return UsageError(kCheckCommand, L"--warn-hours needs a number of hours");
        }
        wchar_t* end = nullptr;
        const unsigned long long value = wcstoull(args[i + 1].c_str(), &end, 10);
        // wcstoull would accept "-1" by wrapping it to a huge number, so a leading '-' is refused
        // separately. Trailing text is refused through end, so "48" gives 48 while "48h" fails.
        // Values over 32 bits, including wcstoull's overflow result, are refused too.
        if (args[i + 1].empty() || *end != L'\0' || args[i + 1][0] == L'-' || value > 0xFFFFFFFFULL) {
            return UsageError(kCheckCommand, L"--warn-hours takes 0 to 4294967295 hours, not '" + args[i + 1] + L"'");
        }
        *pdwHours = static_cast<DWORD>(value);
        *lppwSource = L"option";
        // Both the flag and its value are removed so the leftover-argument check that follows does
        // not see them.
        args.erase(args.begin() + i, args.begin() + i + 2);
        return 0;
    }
    // Without the option, the offline configuration is used only when it is read successfully and
    // its span is positive; otherwise the span stays 0 with source "none".
    BasicServerConfig config;
    if (SUCCEEDED(ReadOfflineBasicServerConfig(&config)) && config.CertWarningSpan > 0) {
        *pdwHours = static_cast<DWORD>(config.CertWarningSpan);
        *lppwSource = L"offline configuration";
    }
    return 0;
}

int CheckBankCertificates(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    DWORD dwHours = 0;
    const wchar_t* lpwSource = nullptr;
    if (const int usage = WarningHours(args, &dwHours, &lpwSource)) {
        return usage;
    }
    if (!args.empty()) {
        return UsageError(kCheckCommand, L"unexpected '" + args[0] + L"'; expected 'check bankcert [--warn-hours N] "
                                                                     L"[--json]'");
    }
    FILETIME now = {};
    // The time is captured once, so the reference passed to GetSpecifyBankCertificates and the
    // printed referenceTime are the same instant.
    GetSystemTimeAsFileTime(&now);
    std::vector<BankCertificateEntry> entries;
    const HRESULT hr = GetSpecifyBankCertificates(&now, dwHours, entries);
    if (FAILED(hr)) {
        return Fail(hr, L"cannot list the bank certificates of the current user's MY store: " + Reason(hr));
    }
    // The state is normal only with at least one certificate, all CERT_TIME_VALID. No
    // certificates, or for instance two where one will expire, give warning (3).
    bool bNormal = !entries.empty();
    for (const BankCertificateEntry& entry : entries) {
        bNormal = bNormal && entry.TimeState == CERT_TIME_VALID;
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"referenceTime").String(TimeText(now));
        json.Key(L"warningHours").Number(dwHours).Key(L"warningHoursFrom").String(lpwSource);
        json.Key(L"state").Number(bNormal ? 2 : 3).Key(L"stateName").String(bNormal ? L"normal" : L"warning");
        json.Key(L"certificates").BeginArray();
        for (const BankCertificateEntry& entry : entries) {
            json.BeginObject()
                .Key(L"commonName").String(entry.CommonName)
                .Key(L"serialNumber").String(entry.SerialNumber)
                .Key(L"label").String(entry.Label)
                .Key(L"usbKey").Number(entry.UsbKey)
                .Key(L"willExpire").Number(entry.WillExpire)
                .Key(L"timeState").Number(entry.TimeState)
                .Key(L"timeStateName").String(TimeStateName(entry.TimeState))
                .Key(L"subject").String(entry.Subject)
                .Key(L"issuer").String(entry.Issuer)
                .Key(L"notBefore").String(TimeText(entry.NotBefore))
                .Key(L"notAfter").String(TimeText(entry.NotAfter))
                .EndObject();
        }
        json.EndArray().Key(L"lines").BeginArray();
        // With no certificates, the lines array holds the single "not exist" sentence.
        if (entries.empty()) {
            json.String(L"Varden certificate not exist");
        }
        for (const BankCertificateEntry& entry : entries) {
            json.String(EntryLine(entry));
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        // Both output forms exit 0 whatever the state.
        return 0;
    }
    PrintLine(Format(L"state: %ls (warning span %u hours, from %ls)", bNormal ? L"normal" : L"warning",
                     static_cast<unsigned>(dwHours), lpwSource));
    if (entries.empty()) {
        PrintLine(L"Varden certificate not exist");
    }
    for (const BankCertificateEntry& entry : entries) {
        PrintLine(EntryLine(entry));
        PrintLine(Format(L"  subject %ls; issuer %ls; valid %ls to %ls", entry.Subject.c_str(), entry.Issuer.c_str(),
                         TimeText(entry.NotBefore).c_str(), TimeText(entry.NotAfter).c_str()));
    }
    return 0;
}

}  // namespace

// Lists the target name, check usage and handler, then repair usage and handler.
const InspectTarget kCertChainTarget = {
    L"certchain",
    L"check certchain [--json]    whether the CA's root and intermediate certificates are installed",
    CheckChain,
    L"repair certchain [--json]   install them (machine Root entries, the current user's CA store)",
    RepairChain,
};

// The bank-certificate item has no repair, so its repair usage and handler are null.
const InspectTarget kBankCertTarget = {
    L"bankcert",
    L"check bankcert [--warn-hours N] [--json]\n"
    L"                            the bank certificates held in USB keys and their validity",
    CheckBankCertificates,
    nullptr,
    nullptr,
};

}  // namespace cli
