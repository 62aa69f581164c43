/*
 * Turns the running Windows version into one line of text. GetWindowsVersionFacts gathers three
 * things: GetVersionEx's record, the native processor architecture and the Server 2003 R2 metric.
 * When the reported major version is 6, it replaces major, minor and build with kernel32's file
 * version. FormatWindowsOSVersion then names the release through ReleaseName, which adds
 * Server2003Edition for Server 2003, and appends the build and the bitness. GetWindowsOSVersion
 * runs the two in that order and logs the result, while facts built by hand can go straight to the
 * formatter, which reads nothing from the machine.
 */
#include "Systerm.h"

#include "platform/Step.h"

#include <cwchar>
#include <vector>

namespace {

constexpr WORD kSuiteComputeServer = 0x4000;  // VER_SUITE_COMPUTE_SERVER
constexpr WORD kSuiteHomeServer = 0x8000;     // VER_SUITE_WH_SERVER

// True when any bit of wSuite is set in the mask; each caller passes a single-bit suite flag.
bool Has(WORD wSuiteMask, WORD wSuite)
{
    return (wSuiteMask & wSuite) != 0;
}

// The Server 2003 editions, by processor and suite.
std::wstring Server2003Edition(const WindowsVersionFacts& facts)
{
    const WORD wSuite = facts.wSuiteMask;
    // Itanium and x64 are tested first, so those machines never get the Compute Cluster or Web
    // names; on Itanium with neither Datacenter nor Enterprise the edition is empty and the text
    // reads "Microsoft Windows Server 2003, Build N, 64-bit".
    if (facts.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64) {
        if (Has(wSuite, VER_SUITE_DATACENTER)) {
            return L"Datacenter Edition for Itanium-based Systems ";
        }
        if (Has(wSuite, VER_SUITE_ENTERPRISE)) {
            return L"Enterprise Edition for Itanium-based Systems ";
        }
        return L"";
    }
    if (facts.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
        if (Has(wSuite, VER_SUITE_DATACENTER)) {
            return L"Datacenter x64 Edition ";
        }
        if (Has(wSuite, VER_SUITE_ENTERPRISE)) {
            return L"Enterprise x64 Edition ";
        }
        return L"Standard x64 Edition ";
    }
    // On 32-bit machines the checks run in a fixed order, so a mask with both the Compute Cluster
    // and Datacenter bits is named Compute Cluster Edition, and a mask with none of them falls to
    // Standard Edition.
    if (Has(wSuite, kSuiteComputeServer)) {
        return L"Compute Cluster Edition ";
    }
    if (Has(wSuite, VER_SUITE_DATACENTER)) {
        return L"Datacenter Edition ";
    }
    if (Has(wSuite, VER_SUITE_ENTERPRISE)) {
        return L"Enterprise Edition ";
    }
    if (Has(wSuite, VER_SUITE_BLADE)) {
        return L"Web Edition ";
    }
    return L"Standard Edition ";
}

// The release name (with its trailing blank) and, for Server 2003, the edition.
std::wstring ReleaseName(const WindowsVersionFacts& facts)
{
    // Any product type other than VER_NT_WORKSTATION, domain controllers included, takes the
    // server name of each pair.
    const bool bWorkstation = facts.wProductType == VER_NT_WORKSTATION;
    const DWORD dwMajor = facts.dwMajorVersion;
    const DWORD dwMinor = facts.dwMinorVersion;
    // Every name ends in a blank because FormatWindowsOSVersion appends "Build " directly after
    // it; e.g. 6.1 on a workstation gives "Windows 7 ".
    if (dwMajor == 10 && dwMinor == 0) {
        return bWorkstation ? L"Windows 10 " : L"Windows Server 2016 Technical Preview ";
    }
    if (dwMajor == 6) {
        switch (dwMinor) {
        case 3: return bWorkstation ? L"Windows 8.1 " : L"Windows Server 2012 R2 ";
        case 2: return bWorkstation ? L"Windows 8 " : L"Windows Server 2012 ";
        case 1: return bWorkstation ? L"Windows 7 " : L"Windows Server 2008 R2 ";
        case 0: return bWorkstation ? L"Windows Vista " : L"Windows Server 2008 ";
        default: break;
        }
    }
    if (dwMajor == 5 && dwMinor == 2) {
        // Version 5.2 covers XP x64 as well as Server 2003; a 5.2 workstation on another
        // architecture gets a Server 2003 family name with no edition.
        if (bWorkstation && facts.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64) {
            return L"Windows XP Professional x64 Edition ";
        }
        std::wstring name;
        // Home Server and Storage Server are tested before the R2 metric, so bServerR2 only
        // chooses between the two Server 2003 names, which end in a comma and blank for the
        // edition that follows.
        if (Has(facts.wSuiteMask, kSuiteHomeServer)) {
            name = L"Windows Home Server ";
        } else if (Has(facts.wSuiteMask, VER_SUITE_STORAGE_SERVER)) {
            name = L"Windows Storage Server 2003 ";
        } else if (facts.bServerR2) {
            name = L"Windows Server 2003 R2, ";
        } else {
            name = L"Windows Server 2003, ";
        }
        return bWorkstation ? name : name + Server2003Edition(facts);
    }
    if (dwMajor == 5 && dwMinor == 1) {
        return Has(facts.wSuiteMask, VER_SUITE_PERSONAL) ? L"Windows XP Home Edition " : L"Windows XP Professional ";
    }
    if (dwMajor == 5 && dwMinor == 0) {
        if (bWorkstation) {
            return L"Windows 2000 Professional ";
        }
        if (Has(facts.wSuiteMask, VER_SUITE_DATACENTER)) {
            return L"Windows 2000 Datacenter Server ";
        }
        if (Has(facts.wSuiteMask, VER_SUITE_ENTERPRISE)) {
            return L"Windows 2000 Advanced Server ";
        }
        return L"Windows 2000 Server ";
    }
    // Any pair not listed, such as 6.4 or 10.1, is named by its numbers, e.g. 6 and 4 give
    // "Windows 6.4 "; 64 characters leave room for two 10-digit DWORDs.
    wchar_t wszName[64] = {};
    swprintf(wszName, 64, L"Windows %lu.%lu ", dwMajor, dwMinor);
    return wszName;
}

// The file version of lpwPath: major, minor and build.
HRESULT ReadFileVersion(LPCWSTR lpwPath, DWORD* pdwMajor, DWORD* pdwMinor, DWORD* pdwBuild)
{
    // Reads the VS_FIXEDFILEINFO at the root of the version resource and drops the revision word
    // of dwFileVersionLS; the outputs are written only once that block has been found and is large
    // enough.
    TraceHelper trace("ReadFileVersion");
    DWORD dwHandle = 0;
    const DWORD cbInfo = GetFileVersionInfoSizeW(lpwPath, &dwHandle);
    STEP_IF("GetFileVersionInfoSize", cbInfo == 0, LastErrorResult());
    std::vector<BYTE> info(cbInfo);
    STEP_BOOL("GetFileVersionInfo", GetFileVersionInfoW(lpwPath, 0, cbInfo, info.data()));
    VS_FIXEDFILEINFO* pFixed = NULL;
    UINT cbFixed = 0;
    // "\\" asks for the fixed root block; the pointer returned points into info, so it is read
    // while info is still alive.
    const BOOL bFound = VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed);
    STEP_IF("VerQueryValue", !bFound || pFixed == NULL || cbFixed < sizeof(VS_FIXEDFILEINFO),
            HResultFromWin32Error(ERROR_RESOURCE_TYPE_NOT_FOUND));
    *pdwMajor = HIWORD(pFixed->dwFileVersionMS);
    *pdwMinor = LOWORD(pFixed->dwFileVersionMS);
    *pdwBuild = HIWORD(pFixed->dwFileVersionLS);
    return S_OK;
}

}  // namespace

HRESULT FormatWindowsOSVersion(const WindowsVersionFacts& facts, std::wstring& version)
{
    TraceHelper trace("FormatWindowsOSVersion");
    version.clear();
    // Non-NT platforms and NT 4 or older are rejected before any naming, leaving version empty.
    STEP_IF("Check platform",
            VER_PLATFORM_WIN32_NT != facts.dwPlatformId || facts.dwMajorVersion <= 4,
            HResultFromWin32Error(ERROR_OLD_WIN_VERSION));
    // Bitness follows the machine's architecture, not the process's. E.g. 5.2 server with the
    // Enterprise suite, INTEL and build 3790 gives "Microsoft Windows Server 2003, Enterprise
    // Edition Build 3790, 32-bit".
    const bool b64Bit = facts.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64 ||
                        facts.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_IA64;
    version = L"Microsoft " + ReleaseName(facts) + L"Build " + std::to_wstring(facts.dwBuildNumber) +
              (b64Bit ? L", 64-bit" : L", 32-bit");
    return S_OK;
}

HRESULT GetWindowsVersionFacts(WindowsVersionFacts* pFacts)
{
    TraceHelper trace("GetWindowsVersionFacts");
    STEP_IF("Check parameter", pFacts == NULL, E_INVALIDARG);
    // Setting the size of the extended record makes GetVersionExW fill wSuiteMask and wProductType
    // as well.
    OSVERSIONINFOEXW stOsVersionInfo = {};
    stOsVersionInfo.dwOSVersionInfoSize = sizeof(stOsVersionInfo);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    STEP_BOOL("GetVersionEx", GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&stOsVersionInfo)));
#pragma GCC diagnostic pop
    // Filled in a local and copied out only at the end, so *pFacts keeps its old contents when any
    // step fails.
    WindowsVersionFacts facts;
    facts.dwPlatformId = stOsVersionInfo.dwPlatformId;
    facts.dwMajorVersion = stOsVersionInfo.dwMajorVersion;
    facts.dwMinorVersion = stOsVersionInfo.dwMinorVersion;
    facts.dwBuildNumber = stOsVersionInfo.dwBuildNumber;
    facts.wSuiteMask = stOsVersionInfo.wSuiteMask;
    facts.wProductType = stOsVersionInfo.wProductType;
    SYSTEM_INFO stSystemInfo = {};
    // GetNativeSystemInfo reports the machine's architecture even to a 32-bit process running
    // under WOW64.
    GetNativeSystemInfo(&stSystemInfo);
    facts.wProcessorArchitecture = stSystemInfo.wProcessorArchitecture;
    facts.bServerR2 = GetSystemMetrics(SM_SERVERR2) != 0;

    if (facts.dwMajorVersion == 6) {
        // From Windows 8.1 on GetVersionEx reports 6.2 to programs that do not
        // declare the newer systems; kernel32's own version tells the truth.
        wchar_t wszPath[MAX_PATH] = {};
        const UINT cchSystem = GetSystemDirectoryW(wszPath, MAX_PATH);
        // GetSystemDirectory gives 0 on failure and the required size when the buffer is too
        // small; capping at MAX_PATH - 14 keeps room for the 13 characters of "\Kernel32.dll" and
        // the terminator.
        STEP_IF("GetSystemDirectory", cchSystem == 0 || cchSystem >= MAX_PATH - 14, LastErrorResult());
        wcscat(wszPath, L"\\Kernel32.dll");
        DWORD dwMajor = 0, dwMinor = 0, dwBuild = 0;
        STEP_HR("ReadFileVersion(Kernel32.dll)", ReadFileVersion(wszPath, &dwMajor, &dwMinor, &dwBuild));
        // The build is replaced too, so all three numbers come from the same file; platform, suite
        // and product type stay as GetVersionEx reported them.
        facts.dwMajorVersion = dwMajor;
        facts.dwMinorVersion = dwMinor;
        facts.dwBuildNumber = dwBuild;
    }
    *pFacts = facts;
    return S_OK;
}

HRESULT GetWindowsOSVersion(std::wstring& version)
{
    TraceHelper trace("GetWindowsOSVersion");
    version.clear();
    WindowsVersionFacts facts;
    STEP_HR("GetWindowsVersionFacts", GetWindowsVersionFacts(&facts));
    STEP_HR("FormatWindowsOSVersion", FormatWindowsOSVersion(facts, version));
    LogValue(trace.Name(), "Version", version.c_str());
    return S_OK;
}
