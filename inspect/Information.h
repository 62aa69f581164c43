// The diagnostic report for the bank's help desk: an ini-style profile file
// ("Log\AssistantLog.txt" below the program's directory by default) with one
// section per topic, written in a fixed order through WriteInformation.
//
// Section and key names are the report's strings in the user's language
// (ReportStrings.h). Values that list several items use numbered keys: the
// key's text followed by the 1-based index ("Anti Virus1", "AcitveX2"). The
// names of the Auto Run values, the services and the processes are joined
// into one value with '|' (a character no file name or service name holds). The last
// value of every section ends with "\r\n", which leaves a blank line before
// the next section. A section whose reader succeeded but found nothing (no
// antivirus product, no USB key) is written as its bare header; a section
// whose reader failed is missing.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// One certificate of the USB keys, as the caller hands it in.
constexpr DWORD REPORT_CERT_NORMAL = 0;
constexpr DWORD REPORT_CERT_WILL_EXPIRE = 1;
constexpr DWORD REPORT_CERT_EXPIRED = 2;
struct ReportCertificate {
    std::wstring Subject;
    std::wstring SerialNumber;
    std::wstring Issuer;
    FILETIME NotBefore = {};  // UTC
    FILETIME NotAfter = {};   // UTC
    DWORD TimeState = REPORT_CERT_NORMAL;
};

// The report file's default place: "<program directory>\Log\AssistantLog.txt".
HRESULT GetDefaultReportPath(std::wstring& path);

// Writes the report: an empty path, or one that is not a full path ("C:\..."
// or "\\server\share\..."), gives 0x80070057; a folder 0x8007010B; an existing file is
// deleted first (its failure ends the collection); the folders of the path
// are created; then every section in order. A failing section is logged and
// the next one is written. The file is created as UTF-16 so that names in any
// language survive.
HRESULT CollectInformation(LPCWSTR lpwFilePath, const std::vector<ReportCertificate>& certificates);

// One key through WritePrivateProfileString. File, section and key must not
// be empty (0x80070057); a failed write gives the last error's code.
HRESULT WriteInformation(LPCWSTR lpwFileName, LPCWSTR lpwSectionName, LPCWSTR lpwKeyName, LPCWSTR lpwValue);

// The section writers, in the report's order. Each returns 0 or the first
// failing step's code.
HRESULT GetOSInfo(LPCWSTR lpwFilePath);
HRESULT GetAutoRunInfo(LPCWSTR lpwFilePath);
HRESULT GetServicesInfo(LPCWSTR lpwFilePath);
HRESULT GetProcessesInfo(LPCWSTR lpwFilePath);
// Internet Explorer: version, the trusted zone's level as "LOW", "MEDIUM",
// "HIGH" or "CUSTOM" (another level is logged and its key left out), the
// trusted sites and the browser helper objects' class ids.
HRESULT GetIEInfo(LPCWSTR lpwFilePath);
HRESULT GetIESecurityLevel(std::wstring& level);
HRESULT GetIEPlugs(std::vector<std::wstring>& names);
HRESULT GetCertInfo(LPCWSTR lpwFilePath, const std::vector<ReportCertificate>& certificates);
// The subjects of the roots and of the intermediates in the program's own
// certificate-chain document (resource 500).
HRESULT GetCertChainInfo(LPCWSTR lpwFilePath);
HRESULT GetNetWorkInfo(LPCWSTR lpwFilePath);
HRESULT GetEssentialServiceInfo(LPCWSTR lpwFilePath);
HRESULT GetAntivirusInfo(LPCWSTR lpwFilePath);
HRESULT GetFirewallInfo(LPCWSTR lpwFilePath);
HRESULT GetAcitveXInfo(LPCWSTR lpwFilePath);
HRESULT GetDriverInfo(LPCWSTR lpwFilePath);

// The local time as the report writes it: year/month/day/hour:minute:second
// and "\r\n", numbers without leading zeros ("2026/3/4/9:5:0\r\n").
std::wstring FormatReportLocalTime(const SYSTEMTIME& stTime);
// Where the report takes the local time from; null puts GetLocalTime back
// (tests).
void SetReportClock(void (*pfnGetLocalTime)(SYSTEMTIME*));

// The state word of a template file's check result: 0 "Init Value" (not yet
// examined), 1 and 4 (repaired) "Normal", 2 "Not Newest", 3 "Not Exist";
// anything else "Init Value".
LPCWSTR FileStateWord(DWORD dwResult);

// The names joined as the report writes them ('|').
std::wstring JoinReportNames(const std::vector<std::wstring>& names);
