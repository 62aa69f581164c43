/*
 * Writes a diagnostic report as a Windows profile (INI) file. CollectInformation checks the path,
 * deletes any old report, and creates a new file that starts with a UTF-16 byte-order mark. It
 * then runs every section collector in a fixed order. Each collector gathers its data (registry
 * names, a process snapshot, network parameters, certificates, security products, the XML
 * template) into ordered key/value pairs and writes them through WriteSection and
 * WriteInformation, which wrap WritePrivateProfileStringW. A failing collector is logged and the
 * rest still run. g_pfnClock, set by SetReportClock, is the one piece of shared state: it supplies
 * the report's local time.
 */
#include "Information.h"

#include "Certificate.h"
#include "InternetExplorer.h"
#include "ReportStrings.h"
#include "Registry.h"
#include "Network.h"
#include "Security.h"
#include "Systerm.h"

#include "core/Misc.h"
#include "engine/TemplateTrust.h"
#include "engine/XMLParsing.h"
#include "platform/Owners.h"
#include "platform/ProgramDir.h"
#include "platform/Step.h"

#include <iphlpapi.h>
#include <tlhelp32.h>

#include <cwchar>
#include <cwctype>
#include <utility>

namespace {

using KeyValues = std::vector<std::pair<std::wstring, std::wstring>>;

// When null, GetOSInfo takes the time from GetLocalTime; SetReportClock stores a replacement here
// so a caller can supply a fixed time.
void (*g_pfnClock)(SYSTEMTIME*) = nullptr;

constexpr wchar_t kReportFolder[] = L"Log";
constexpr wchar_t kReportFile[] = L"AssistantLog.txt";
constexpr wchar_t kRunKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";
constexpr wchar_t kBrowserHelperObjectsKey[] =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Browser Helper Objects";
// The zone number passed to GetInternetExplorerSecurityLevel; its level is reported under the
// trusted-zone key.
constexpr DWORD kTrustedZone = 2;
// Component ids looked up in the XML template: "01" fills the e-bank controls section and "02" the
// USB-key driver section.
constexpr wchar_t kControlsComponent[] = L"01";
constexpr wchar_t kDriverComponent[] = L"02";

// Fills a text whose placeholders are all "%ws" with the values in order;
// a placeholder without a value stays empty.
std::wstring FillText(LPCWSTR lpwFormat, std::initializer_list<std::wstring> values)
{
    // Each "%ws" takes the next value, and surplus values are ignored. For example, "A:%ws,B:%ws"
    // with {"1"} gives "A:1,B:". Any other '%' sequence is copied literally.
    std::wstring text;
    auto next = values.begin();
    for (LPCWSTR p = lpwFormat; *p != L'\0'; ++p) {
        if (p[0] == L'%' && p[1] == L'w' && p[2] == L's') {
            if (next != values.end()) {
                text += *next++;
            }
            // Skips the "ws" of the placeholder; the loop's ++p then moves past the 's'.
            p += 2;
        } else {
            text += *p;
        }
    }
    return text;
}

// A numbered key: the key's text followed by the 1-based index ("%ws%d").
std::wstring NumberedKey(LPCWSTR lpwKey, size_t index)
{
    // For example, NumberedKey(L"Driver", 3) gives "Driver3"; there is no separator or padding.
    return std::wstring(lpwKey) + std::to_wstring(index);
}

// The bare "[section]" line: a key written and removed again, so that the
// section exists with nothing in it.
HRESULT WriteEmptySection(LPCWSTR lpwFilePath, LPCWSTR lpwSection)
{
    TraceHelper trace("WriteEmptySection");
    // Writing the "-" key creates the section header; writing a NULL value then deletes the key,
    // leaving only the header.
    constexpr wchar_t kPlaceholder[] = L"-";
    STEP_HR("WriteInformation", WriteInformation(lpwFilePath, lpwSection, kPlaceholder, L""));
    STEP_HR("WriteInformation", WriteInformation(lpwFilePath, lpwSection, kPlaceholder, NULL));
    return S_OK;
}

// Writes the keys in order; the last value ends with "\r\n". No keys: the
// bare section.
HRESULT WriteSection(LPCWSTR lpwFilePath, UINT uSectionId, const KeyValues& values)
{
    TraceHelper trace("WriteSection");
    LPCWSTR lpwSection = LoadReportString(uSectionId);
    if (values.empty()) {
        return WriteEmptySection(lpwFilePath, lpwSection);
    }
    for (size_t i = 0; i < values.size(); ++i) {
        // Only the last value gets the extra CR LF, which puts a blank line between this section
        // and the next in the file.
        const std::wstring value = i + 1 == values.size() ? values[i].second + L"\r\n" : values[i].second;
        STEP_HR("WriteInformation", WriteInformation(lpwFilePath, lpwSection, values[i].first.c_str(), value.c_str()));
    }
    return S_OK;
}

std::wstring FormatDate(const FILETIME& ft)
{
    SYSTEMTIME st = {};
    // FileTimeToSystemTime keeps UTC, so the date is not shifted to local time; the result is
    // year-month-day with zero padding.
    FileTimeToSystemTime(&ft, &st);
    wchar_t text[16] = {};
    swprintf(text, 16, L"%04u-%02u-%02u", st.wYear, st.wMonth, st.wDay);
    return text;
}

LPCWSTR CertificateStateWord(DWORD dwState)
{
    // Any state other than the two REPORT_CERT_* values, including unknown ones, shows as
    // "Normal".
    switch (dwState) {
    case REPORT_CERT_WILL_EXPIRE: return L"Will-Expired";
    case REPORT_CERT_EXPIRED: return L"Expired";
    default: return L"Normal";
    }
}

// The names under a key of HKLM; on 64-bit Windows both registry views, the
// 64-bit one first, without repeating a name that both hold.
HRESULT ReadNamesBothViews(LPCWSTR lpwSubKey, bool bValues, std::vector<std::wstring>& names)
{
    names.clear();
    // bValues picks value names (such as Run entries) or subkey names (such as helper objects);
    // both readers share one signature.
    const auto read = bValues ? ReadRegistryValue : ReadRegistryName;
    HRESULT hr = read(HKEY_LOCAL_MACHINE, lpwSubKey, names, 1);
    // A failed first read returns its error. On 32-bit Windows only the one view is read.
    if (FAILED(hr) || !IsWindows64Bit()) {
        return hr;
    }
    std::vector<std::wstring> other;
    // A failing second read is ignored: the first view's names are kept and S_OK is returned.
    if (SUCCEEDED(read(HKEY_LOCAL_MACHINE, lpwSubKey, other, 0))) {
        for (std::wstring& name : other) {
            bool bSeen = false;
            for (const std::wstring& known : names) {
                // The comparison ignores case, so "Foo" in one view and "FOO" in the other count
                // once.
                bSeen = bSeen || _wcsicmp(known.c_str(), name.c_str()) == 0;
            }
            if (!bSeen) {
                names.push_back(std::move(name));
            }
        }
    }
    return S_OK;
}

HRESULT WriteProducts(LPCWSTR lpwFilePath, UINT uSectionId, LPCWSTR lpwKey, const SecurityProductList& list)
{
    KeyValues values;
    // Each product becomes lpwKey plus its 1-based index, e.g. "Firewall1". Its value is the
    // product name followed by the enabled or disabled report string. An empty list gives the bare
    // section.
    for (size_t i = 0; i < list.size(); ++i) {
        values.emplace_back(NumberedKey(lpwKey, i + 1),
                            list[i].name + LoadReportString(list[i].enabled ? IDS_PRODUCT_ENABLED : IDS_PRODUCT_DISABLED));
    }
    return WriteSection(lpwFilePath, uSectionId, values);
}

std::wstring ControlValue(const FileNode& file, bool bControl)
{
    // The ActiveX layout adds NPPlugin; both layouts end with the state word from FileStateWord.
    if (bControl) {
        return FillText(L"Name:%ws, Platform:%ws, SHA1:%ws, TargetPath:%ws, Version:%ws, CLASSID:%ws, NPPlugin:%ws, "
                        L"State:%ws",
                        {file.FileName, file.Platform, file.SHA1, file.TargetPath, file.Version, file.Guid,
                         file.NPPlugin, FileStateWord(file.result)});
    }
    return FillText(L"Name:%ws, Platform:%ws, SHA1:%ws, TargetPath:%ws, Version:%ws, CLASSID:%ws, State:%ws",
                    {file.FileName, file.Platform, file.SHA1, file.TargetPath, file.Version, file.Guid,
                     FileStateWord(file.result)});
}

std::wstring FromAnsi(const char* lpText)
{
    // cch counts the terminating null, so a value of 1 is an empty string and 0 is a failed
    // conversion; both give an empty result.
    const int cch = MultiByteToWideChar(CP_ACP, 0, lpText, -1, NULL, 0);
    if (cch <= 1) {
        return std::wstring();
    }
    std::wstring text(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_ACP, 0, lpText, -1, text.data(), cch);
    // Drops the terminating null the second call wrote. For example, "PC" gives cch 3 and is
    // resized to 2.
    text.resize(static_cast<size_t>(cch) - 1);
    return text;
}

// The host and domain names of the network parameters.
HRESULT GetHostAndDomainName(std::wstring& host, std::wstring& domain)
{
    TraceHelper trace("GetHostAndDomainName");
    ULONG cbInfo = 0;
    // A null buffer only asks for the size; the expected answer is ERROR_BUFFER_OVERFLOW with
    // cbInfo set.
    const DWORD dwSize = GetNetworkParams(NULL, &cbInfo);
    // Success on the size call, or a size smaller than FIXED_INFO, is reported as E_UNEXPECTED so
    // the cast below always has a whole FIXED_INFO to read.
    STEP_IF("GetNetworkParams(size)", dwSize != ERROR_BUFFER_OVERFLOW || cbInfo < sizeof(FIXED_INFO),
            dwSize == ERROR_SUCCESS ? E_UNEXPECTED : HResultFromWin32Error(dwSize));
    // The buffer takes the full reported size, since the structure can be followed by the data it
    // points to.
    std::vector<BYTE> buffer(cbInfo);
    STEP_WIN32("GetNetworkParams", GetNetworkParams(reinterpret_cast<FIXED_INFO*>(buffer.data()), &cbInfo));
    const FIXED_INFO* pInfo = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    host = FromAnsi(pInfo->HostName);
    domain = FromAnsi(pInfo->DomainName);
    return S_OK;
}

// The USB keys that are inserted, as the OR of their vendors' Type bits. The
// vendor libraries are not read yet, so no key counts as inserted.
DWORD InsertedKeyMask() { return 0; }

}  // namespace

// ---- Helpers ------------------------------------------------------------------

std::wstring FormatReportLocalTime(const SYSTEMTIME& st)
{
    // No zero padding: hour 9, minute 5 prints as "9:5". The trailing CR LF makes this the
    // section's closing line break.
    wchar_t text[64] = {};
    swprintf(text, 64, L"%u/%u/%u/%u:%u:%u\r\n", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond);
    return text;
}

// Passing null restores GetLocalTime. The pointer is read without locking, so set it before
// reports run on other threads.
void SetReportClock(void (*pfnGetLocalTime)(SYSTEMTIME*)) { g_pfnClock = pfnGetLocalTime; }

LPCWSTR FileStateWord(DWORD dwResult)
{
    // Results 1 and 4 both read "Normal"; 0 and any unlisted value read "Init Value".
    switch (dwResult) {
    case 1:
    case 4: return L"Normal";
    case 2: return L"Not Newest";
    case 3: return L"Not Exist";
    default: return L"Init Value";
    }
}

std::wstring JoinReportNames(const std::vector<std::wstring>& names)
{
    std::wstring text;
    // Joins with '|', e.g. {"a","b","c"} gives "a|b|c"; an empty list gives an empty string.
    for (size_t i = 0; i < names.size(); ++i) {
        text += i == 0 ? L"" : L"|";
        text += names[i];
    }
    return text;
}

HRESULT GetDefaultReportPath(std::wstring& path)
{
    TraceHelper trace("GetDefaultReportPath");
    const std::wstring directory = ProgramDirectory();
    STEP_IF("GetProgramDirectory", directory.empty(), E_FAIL);
    // The program directory followed by "\Log\AssistantLog.txt"; an empty program directory gives
    // E_FAIL.
    path = directory + L"\\" + kReportFolder + L"\\" + kReportFile;
    return S_OK;
}

HRESULT WriteInformation(LPCWSTR lpwFileName, LPCWSTR lpwSectionName, LPCWSTR lpwKeyName, LPCWSTR lpwValue)
{
    TraceHelper trace("WriteInformation");
    // File, section and key must be non-empty. lpwValue may be NULL, which deletes the key;
    // WriteEmptySection relies on this.
    STEP_IF("Check parameter(lpwFileName)", lpwFileName == NULL || *lpwFileName == L'\0', E_INVALIDARG);
    STEP_IF("Check parameter(lpwSectionName)", lpwSectionName == NULL || *lpwSectionName == L'\0', E_INVALIDARG);
    STEP_IF("Check parameter(lpwKeyName)", lpwKeyName == NULL || *lpwKeyName == L'\0', E_INVALIDARG);
    const BOOL bRetCode = WritePrivateProfileStringW(lpwSectionName, lpwKeyName, lpwValue, lpwFileName);
    // The error is read right after the call, before anything else can change the thread's last
    // error.
    const HRESULT hrWrite = bRetCode ? S_OK : LastErrorResult();
    STEP_IF("WritePrivateProfileString", FALSE == bRetCode, hrWrite);
    return S_OK;
}

// ---- Sections --------------------------------------------------------------------

HRESULT GetOSInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetOSInfo");
    SYSTEMTIME stNow = {};
    if (g_pfnClock != nullptr) {
        g_pfnClock(&stNow);
    } else {
        GetLocalTime(&stNow);
    }
    KeyValues values;
    std::wstring version;
    const HRESULT hrVersion = GetWindowsOSVersion(version);
    // A version failure is logged and its key left out, but the local time is still written. The
    // version error is returned at the end so CollectInformation logs it even though the section
    // exists.
    if (FAILED(hrVersion)) {
        LOG_STEP_FAILURE("GetWindowsOSVersion", "hResult != S_OK", hrVersion);
    } else {
        values.emplace_back(LoadReportString(IDS_VERSION), version);
    }
    // The time carries its own line break as the section's last value.
    values.emplace_back(LoadReportString(IDS_LOCAL_TIME), FormatReportLocalTime(stNow));
    for (auto& [key, value] : values) {
        STEP_HR("WriteInformation", WriteInformation(lpwFilePath, LoadReportString(IDS_OPERATING_SYSTEM), key.c_str(),
                                                     value.c_str()));
    }
    return hrVersion;
}

HRESULT GetAutoRunInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetAutoRunInfo");
    std::vector<std::wstring> names;
    // Run-key value names, one per autorun entry, from both registry views; written as a count
    // plus a '|'-joined list.
    STEP_HR("ReadRegistryValue", ReadNamesBothViews(kRunKey, true, names));
    KeyValues values = {{LoadReportString(IDS_COUNT), std::to_wstring(names.size())},
                        {LoadReportString(IDS_NAME), JoinReportNames(names)}};
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_AUTO_RUN, values));
    return S_OK;
}

HRESULT GetServicesInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetServicesInfo");
    std::vector<std::wstring> names;
    // Unlike the Run key, services are read from one registry view only (flag 1), as subkey names.
    STEP_HR("ReadRegistryName", ReadRegistryName(HKEY_LOCAL_MACHINE, kServicesKey, names, 1));
    KeyValues values = {{LoadReportString(IDS_COUNT), std::to_wstring(names.size())},
                        {LoadReportString(IDS_NAME), JoinReportNames(names)}};
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_SYSTEM_SERVICES, values));
    return S_OK;
}

HRESULT GetProcessesInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetProcessesInfo");
    // The UniqueFile owns the snapshot handle and closes it when the function returns.
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    STEP_BOOL("CreateToolhelp32Snapshot", snapshot.valid());
    std::vector<std::wstring> names;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    const BOOL bFirst = Process32FirstW(snapshot.get(), &entry);
    // A first call that fails with ERROR_NO_MORE_FILES means no processes, and the section is
    // written with an empty list; any other error fails the step.
    if (!bFirst) {
        const HRESULT hr = LastErrorResult();
        STEP_IF("Process32First", hr != HRESULT_FROM_WIN32(ERROR_NO_MORE_FILES), hr);
    }
    // entry already holds the first process, and each Process32NextW refills it. The loop ends
    // when a call returns FALSE, so processes sharing an executable name appear once each.
    for (BOOL bMore = bFirst; bMore; bMore = Process32NextW(snapshot.get(), &entry)) {
        names.emplace_back(entry.szExeFile);
    }
    // Only the name list is written; unlike autorun and services, no count key.
    KeyValues values = {{LoadReportString(IDS_NAME), JoinReportNames(names)}};
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_RUNNING_PROCESS, values));
    return S_OK;
}

HRESULT GetIESecurityLevel(std::wstring& level)
{
    TraceHelper trace("GetIESecurityLevel");
    DWORD dwLevel = 0;
    STEP_HR("GetInternetExplorerSecurityLevel", GetInternetExplorerSecurityLevel(kTrustedZone, &dwLevel));
    // Pairs of template levels fold into one word: 0x10500 reads as LOW, 0x11500 as MEDIUM and
    // 0x20000 as HIGH. Any unlisted level leaves the text unset and gives E_UNEXPECTED.
    switch (dwLevel) {
    case 0:
        level = L"CUSTOM";
        return S_OK;
    case 0x10000:
    case 0x10500:
        level = L"LOW";
        return S_OK;
    case 0x11000:
    case 0x11500:
        level = L"MEDIUM";
        return S_OK;
    case 0x12000:
    case 0x20000:
        level = L"HIGH";
        return S_OK;
    default:
        return LOG_STEP_FAILURE("Check level", "dwTemplateCurrentLevel is no known level", E_UNEXPECTED);
    }
}

HRESULT GetIEPlugs(std::vector<std::wstring>& names)
{
    TraceHelper trace("GetIEPlugs");
    // Helper objects are subkey names, so bValues is false.
    const HRESULT hr = ReadNamesBothViews(kBrowserHelperObjectsKey, false, names);
    // No such key: no extension objects.
    if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) {
        names.clear();
        return S_OK;
    }
    STEP_HR("ReadRegistryName", hr);
    return S_OK;
}

HRESULT GetIEInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetIEInfo");
    KeyValues values;
    std::wstring version;
    // The four parts are independent: a failed part is logged and its key left out, and the
    // section is written with whatever remains (the bare section if all fail).
    HRESULT hr = GetInternetExplorerVersion(version, 1);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetInternetExplorerVersion", "hResult != S_OK", hr);
    } else {
        values.emplace_back(LoadReportString(IDS_VERSION), version);
    }
    std::wstring level;
    hr = GetIESecurityLevel(level);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetIESecurityLevel", "hResult != S_OK", hr);
    } else {
        values.emplace_back(LoadReportString(IDS_TRUSTED_ZONE_LEVEL), level);
    }
    std::vector<std::wstring> sites;
    hr = GetTrustSites(sites);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetTrustSites", "hResult != S_OK", hr);
    } else {
        values.emplace_back(LoadReportString(IDS_TRUSTED_SITES), JoinReportNames(sites));
    }
    std::vector<std::wstring> plugs;
    hr = GetIEPlugs(plugs);
    if (FAILED(hr)) {
        LOG_STEP_FAILURE("GetIEPlugs", "hResult != S_OK", hr);
    } else {
        values.emplace_back(LoadReportString(IDS_IE_PLUGIN_NAME), JoinReportNames(plugs));
    }
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_INTERNET_EXPLORER, values));
    return S_OK;
}

HRESULT GetCertChainInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetCertChainInfo");
    ComPtr<IXMLDOMDocument> document;
    // The chain comes from the certificate-chain document: its P7 content bytes are split into
    // root and intermediate certificate names.
    STEP_HR("LoadCertChainDocument", LoadCertChainDocument(document.put()));
    std::vector<BYTE> bundle;
    STEP_HR("GetP7ContentfromXMLDOMDoc", GetP7ContentfromXMLDOMDoc(document.get(), bundle));
    std::vector<std::wstring> roots;
    std::vector<std::wstring> intermediates;
    STEP_HR("GetCertificateChainInfo", GetCertificateChainInfo(bundle.data(), static_cast<DWORD>(bundle.size()),
                                                               roots, intermediates));
    const KeyValues values = {{LoadReportString(IDS_ROOT_CERTIFICATE), JoinReportNames(roots)},
                              {LoadReportString(IDS_INTERMEDIATE_CERTIFICATE), JoinReportNames(intermediates)}};
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_CERTIFICATE_CHAIN, values));
    return S_OK;
}

HRESULT GetCertInfo(LPCWSTR lpwFilePath, const std::vector<ReportCertificate>& certificates)
{
    TraceHelper trace("GetCertInfo");
    KeyValues values;
    LPCWSTR lpwKey = LoadReportString(IDS_USER_CERTIFICATE_INFO);
    // The key is the section's own name string plus the index. The value fills the format's
    // placeholders in order: subject, serial, issuer, "from ~ to" validity and the state word.
    for (size_t i = 0; i < certificates.size(); ++i) {
        const ReportCertificate& c = certificates[i];
        const std::wstring validity = FormatDate(c.NotBefore) + L" ~ " + FormatDate(c.NotAfter);
        values.emplace_back(NumberedKey(lpwKey, i + 1),
                            FillText(LoadReportString(IDS_USER_CERTIFICATE_FORMAT),
                                     {c.Subject, c.SerialNumber, c.Issuer, validity, CertificateStateWord(c.TimeState)}));
    }
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_USER_CERTIFICATE_INFO, values));
    return S_OK;
}

HRESULT GetNetWorkInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetNetWorkInfo");
    std::wstring host;
    std::wstring domain;
    STEP_HR("GetNetworkParams", GetHostAndDomainName(host, domain));
    KeyValues values = {{LoadReportString(IDS_HOST_NAME), host}, {LoadReportString(IDS_DOMAIN_NAME), domain}};
    std::vector<AdapterInfo> adapters;
    // An adapter-list failure is logged; the section is still written with host and domain, and
    // that error is returned.
    const HRESULT hrAdapters = GetAdapterList(adapters);
    if (FAILED(hrAdapters)) {
        LOG_STEP_FAILURE("GetAdapterList", "hResult != S_OK", hrAdapters);
    }
    for (size_t i = 0; i < adapters.size(); ++i) {
        const AdapterInfo& adapter = adapters[i];
        // The description is the name people see; the adapter's own name is
        // a GUID on Windows.
        values.emplace_back(NumberedKey(LoadReportString(IDS_NET_ADAPTER_NAME), i + 1),
                            adapter.Description[0] != L'\0' ? adapter.Description : adapter.AdapterName);
        // The four keys share the adapter's index: the second adapter's keys all end in "2".
        values.emplace_back(NumberedKey(LoadReportString(IDS_IP_ADDRESS), i + 1), adapter.IPAddress);
        values.emplace_back(NumberedKey(LoadReportString(IDS_DEFAULT_GATEWAY), i + 1), adapter.DefaultGateway);
        values.emplace_back(NumberedKey(LoadReportString(IDS_SUBNET_MASK), i + 1), adapter.SubnetMask);
    }
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_NETWORK_INFO, values));
    return hrAdapters;
}

HRESULT GetEssentialServiceInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetEssentialServiceInfo");
    DWORD dwUpdate = 0;
    DWORD dwWmi = 0;
    STEP_HR("CheckEssentialService", CheckEssentialService(&dwUpdate, &dwWmi));
    // A nonzero flag selects the normal string; zero selects the abnormal one.
    KeyValues values = {
        {L"Windows Update", LoadReportString(dwUpdate ? IDS_UPDATE_SERVICE_NORMAL : IDS_UPDATE_SERVICE_ABNORMAL)},
        {L"WMI", LoadReportString(dwWmi ? IDS_WMI_SERVICE_NORMAL : IDS_WMI_SERVICE_ABNORMAL)}};
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_ESSENTIAL_SERVICE, values));
    return S_OK;
}

HRESULT GetAntivirusInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetAntivirusInfo");
    SecurityProductList list;
    STEP_HR("CheckAntivirus", CheckAntivirus(&list));
    // Keys are "Anti Virus1", "Anti Virus2" and so on, one per product.
    STEP_HR("WritePrivateProfileString", WriteProducts(lpwFilePath, IDS_ANTI_VIRUS, L"Anti Virus", list));
    return S_OK;
}

HRESULT GetFirewallInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetFirewallInfo");
    SecurityProductList list;
    STEP_HR("CheckFirewall", CheckFirewall(&list));
    STEP_HR("WritePrivateProfileString", WriteProducts(lpwFilePath, IDS_FIREWALL, L"Firewall", list));
    return S_OK;
}

HRESULT GetAcitveXInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetAcitveXInfo");
    XMLProfileInfo profile;
    const HRESULT hrRead = ReadXmlTemplate(&profile);
    if (FAILED(hrRead)) {
        // The profile is destroyed on every path after ReadXmlTemplate, including its failure.
        DestroyXMLProfileInfo(&profile);
        return LOG_STEP_FAILURE("ReadXmlTemplate", "hResult != S_OK", hrRead);
    }
    KeyValues values;
    if (ComponentNode* pComponent = FindSpecifiedComponentNode(&profile, kControlsComponent)) {
        for (ItemNode& item : pComponent->Items) {
            if (FileNodeList* pFiles = FindFileListHeadFromItemNode(&item, XML_ACTION_SCAN)) {
                for (const FileNode& file : *pFiles) {
                    // Numbering runs across all items, so the third scanned file overall is
                    // "AcitveX3" whichever item holds it.
                    values.emplace_back(NumberedKey(L"AcitveX", values.size() + 1), ControlValue(file, true));
                }
            }
        }
    } else {
        // A missing component is logged and an empty section is still written.
        LOG_STEP_FAILURE("FindSpecifiedComponentNode(01)", "NULL == pComponent", VARDEN_E_NOT_FOUND);
    }
    DestroyXMLProfileInfo(&profile);
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_EBANK_CONTROLS, values));
    return S_OK;
}

HRESULT GetDriverInfo(LPCWSTR lpwFilePath)
{
    TraceHelper trace("GetDriverInfo");
    XMLProfileInfo profile;
    const HRESULT hrRead = ReadXmlTemplate(&profile);
    if (FAILED(hrRead)) {
        DestroyXMLProfileInfo(&profile);
        return LOG_STEP_FAILURE("ReadXmlTemplate", "hResult != S_OK", hrRead);
    }
    KeyValues values;
    const DWORD dwKeyMask = InsertedKeyMask();
    // With no key bits set, the template is not searched and the section is written empty.
    if (dwKeyMask == 0) {
        LOG_STEP("Check No Key Inserted!");
    } else {
        ComponentNode* pComponent = FindSpecifiedComponentNode(&profile, kDriverComponent);
        bool bFound = false;
        for (size_t i = 0; pComponent != NULL && i < pComponent->Items.size(); ++i) {
            ItemNode& item = pComponent->Items[i];
            // The item id is read as a decimal bit set. Id "6" with mask 2 matches (6 & 2 = 2); id
            // "1" does not. A non-numeric id parses as 0 and never matches.
            const DWORD dwId = wcstoul(item.id, NULL, 10);
            if ((dwId & dwKeyMask) == 0) {
                continue;
            }
            bFound = true;
            if (FileNodeList* pFiles = FindFileListHeadFromItemNode(&item, XML_ACTION_SCAN)) {
                for (const FileNode& file : *pFiles) {
                    values.emplace_back(NumberedKey(L"Driver", values.size() + 1), ControlValue(file, false));
                }
            }
        }
        // No matching item is logged, and the section is still written with no drivers.
        if (!bFound) {
            LOG_STEP_FAILURE("Get Key Driver Node failed!", "NULL == pItem", VARDEN_E_NOT_FOUND);
        }
    }
    DestroyXMLProfileInfo(&profile);
    STEP_HR("WritePrivateProfileString", WriteSection(lpwFilePath, IDS_UKEY_DRIVER, values));
    return S_OK;
}

// ---- The report -------------------------------------------------------------------

HRESULT CollectInformation(LPCWSTR lpwFilePath, const std::vector<ReportCertificate>& certificates)
{
    TraceHelper trace("CollectInformation");
    // The path is checked and a fresh file created before any section is written.
    STEP_IF("Check parameter", lpwFilePath == NULL || *lpwFilePath == L'\0', E_INVALIDARG);
    LogValue(trace.Name(), "Path", lpwFilePath);
    // The profile functions put a file named without a folder into the
    // Windows folder: only a full path is taken.
    const bool bFullPath = (iswalpha(lpwFilePath[0]) && lpwFilePath[1] == L':' &&
                            (lpwFilePath[2] == L'\\' || lpwFilePath[2] == L'/')) ||
                           ((lpwFilePath[0] == L'\\' || lpwFilePath[0] == L'/') &&
                            (lpwFilePath[1] == L'\\' || lpwFilePath[1] == L'/'));
    STEP_IF("Check parameter", !bFullPath, E_INVALIDARG);
    const DWORD dwAttributes = GetFileAttributesW(lpwFilePath);
    // An existing directory at the path gives ERROR_DIRECTORY rather than being deleted.
    STEP_IF("Check path", dwAttributes != INVALID_FILE_ATTRIBUTES && (dwAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            HRESULT_FROM_WIN32(ERROR_DIRECTORY));
    if (dwAttributes != INVALID_FILE_ATTRIBUTES) {
        // An old report is removed so the new sections do not merge with its keys.
        STEP_HR("DeleteSpecialFile", DeleteSpecialFile(lpwFilePath));
    }
    STEP_HR("CreateDirectories", CreateDirectories(lpwFilePath, TRUE));
    // A profile file that begins with the UTF-16 byte-order mark is written
    // in UTF-16 by the profile functions.
    {
        // CREATE_NEW fails if a file is at the path again by now. The block closes the handle
        // before the profile functions open the file.
        UniqueFile file(CreateFileW(lpwFilePath, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL));
        STEP_BOOL("CreateFile", file.valid());
        const BYTE bom[2] = {0xFF, 0xFE};
        DWORD cbWritten = 0;
        STEP_BOOL("WriteFile", WriteFile(file.get(), bom, sizeof(bom), &cbWritten, NULL) && cbWritten == sizeof(bom));
    }

    // Logs each collector's outcome and never stops the run; CollectInformation returns S_OK
    // whatever the collectors return.
    const auto run = [&](const char* lpName, HRESULT hr) {
        if (FAILED(hr)) {
            LOG_STEP_FAILURE(lpName, "hResult != S_OK", hr);
        } else {
            LogStepSuccess(trace.Name(), lpName);
        }
    };
    // The call order sets the section order in the file, since the profile functions add a new
    // section after the existing ones.
    run("GetOSInfo", GetOSInfo(lpwFilePath));
    run("GetAutoRunInfo", GetAutoRunInfo(lpwFilePath));
    run("GetServicesInfo", GetServicesInfo(lpwFilePath));
    run("GetProcessesInfo", GetProcessesInfo(lpwFilePath));
    run("GetIEInfo", GetIEInfo(lpwFilePath));
    run("GetCertInfo", GetCertInfo(lpwFilePath, certificates));
    run("GetCertChainInfo", GetCertChainInfo(lpwFilePath));
    run("GetNetWorkInfo", GetNetWorkInfo(lpwFilePath));
    run("GetEssentialServiceInfo", GetEssentialServiceInfo(lpwFilePath));
    run("GetAntivirusInfo", GetAntivirusInfo(lpwFilePath));
    run("GetFirewallInfo", GetFirewallInfo(lpwFilePath));
    run("GetAcitveXInfo", GetAcitveXInfo(lpwFilePath));
    run("GetDriverInfo", GetDriverInfo(lpwFilePath));
    // The profile functions may keep the file cached; this writes it out.
    WritePrivateProfileStringW(NULL, NULL, NULL, lpwFilePath);
    return S_OK;
}
