// The Windows version text: the release table, the server editions and the
// bitness of the machine this runs on.
#include "inspect/Registry.h"
#include "inspect/Systerm.h"
#include "support/WindowsBits.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

namespace {

struct VersionCase {
    DWORD dwMajor, dwMinor, dwBuild;
    BYTE wProductType;
    WORD wSuiteMask;
    WORD wArchitecture;
    // Set only in the row that expects "Server 2003 R2"; the 6.3 and 6.1 server rows leave it
    // false and still expect "R2", so there the suffix comes from the version numbers alone.
    bool bServerR2;
    const wchar_t* want;
};

constexpr BYTE kWorkstation = VER_NT_WORKSTATION;
constexpr BYTE kServer = VER_NT_SERVER;
constexpr WORD kX86 = PROCESSOR_ARCHITECTURE_INTEL;
constexpr WORD kX64 = PROCESSOR_ARCHITECTURE_AMD64;
constexpr WORD kIA64 = PROCESSOR_ARCHITECTURE_IA64;

// Rows repeat a version with different types, masks and architectures so each branch is pinned. A
// 5.2 workstation on x64 is the XP x64 edition, while 5.2 servers take their edition from the
// suite mask and their "x64" or "for Itanium-based Systems" wording from the architecture. IA64
// also reads "64-bit". The bare masks 0x4000 and 0x8000 must give the editions written in their
// own rows. The last row, 6.4, has no release name and expects the plain numbers.
const VersionCase kVersions[] = {
    {10, 0, 19045, kWorkstation, 0, kX64, false, L"Microsoft Windows 10 Build 19045, 64-bit"},
    {10, 0, 14393, kServer, 0, kX64, false, L"Microsoft Windows Server 2016 Technical Preview Build 14393, 64-bit"},
    {6, 3, 9600, kWorkstation, 0, kX86, false, L"Microsoft Windows 8.1 Build 9600, 32-bit"},
    {6, 3, 9600, kServer, 0, kX64, false, L"Microsoft Windows Server 2012 R2 Build 9600, 64-bit"},
    {6, 2, 9200, kWorkstation, 0, kX64, false, L"Microsoft Windows 8 Build 9200, 64-bit"},
    {6, 2, 9200, kServer, 0, kX64, false, L"Microsoft Windows Server 2012 Build 9200, 64-bit"},
    {6, 1, 7601, kWorkstation, 0, kX86, false, L"Microsoft Windows 7 Build 7601, 32-bit"},
    {6, 1, 7601, 3 /* domain controller */, 0, kX64, false, L"Microsoft Windows Server 2008 R2 Build 7601, 64-bit"},
    {6, 0, 6002, kWorkstation, 0, kX86, false, L"Microsoft Windows Vista Build 6002, 32-bit"},
    {6, 0, 6002, kServer, 0, kX86, false, L"Microsoft Windows Server 2008 Build 6002, 32-bit"},
    {5, 2, 3790, kWorkstation, 0, kX64, false, L"Microsoft Windows XP Professional x64 Edition Build 3790, 64-bit"},
    {5, 2, 3790, kServer, 0, kX86, false, L"Microsoft Windows Server 2003, Standard Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, 0, kX86, true, L"Microsoft Windows Server 2003 R2, Standard Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, VER_SUITE_DATACENTER, kX86, false,
     L"Microsoft Windows Server 2003, Datacenter Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, VER_SUITE_ENTERPRISE, kX86, false,
     L"Microsoft Windows Server 2003, Enterprise Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, VER_SUITE_BLADE, kX86, false, L"Microsoft Windows Server 2003, Web Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, 0x4000, kX86, false,
     L"Microsoft Windows Server 2003, Compute Cluster Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, 0, kX64, false, L"Microsoft Windows Server 2003, Standard x64 Edition Build 3790, 64-bit"},
    {5, 2, 3790, kServer, VER_SUITE_DATACENTER, kX64, false,
     L"Microsoft Windows Server 2003, Datacenter x64 Edition Build 3790, 64-bit"},
    {5, 2, 3790, kServer, VER_SUITE_ENTERPRISE, kIA64, false,
     L"Microsoft Windows Server 2003, Enterprise Edition for Itanium-based Systems Build 3790, 64-bit"},
    {5, 2, 3790, kServer, VER_SUITE_STORAGE_SERVER, kX86, false,
     L"Microsoft Windows Storage Server 2003 Standard Edition Build 3790, 32-bit"},
    {5, 2, 3790, kServer, 0x8000, kX86, false, L"Microsoft Windows Home Server Standard Edition Build 3790, 32-bit"},
    {5, 1, 2600, kWorkstation, VER_SUITE_PERSONAL, kX86, false,
     L"Microsoft Windows XP Home Edition Build 2600, 32-bit"},
    {5, 1, 2600, kWorkstation, 0, kX86, false, L"Microsoft Windows XP Professional Build 2600, 32-bit"},
    {5, 0, 2195, kWorkstation, 0, kX86, false, L"Microsoft Windows 2000 Professional Build 2195, 32-bit"},
    {5, 0, 2195, kServer, VER_SUITE_DATACENTER, kX86, false,
     L"Microsoft Windows 2000 Datacenter Server Build 2195, 32-bit"},
    {5, 0, 2195, kServer, VER_SUITE_ENTERPRISE, kX86, false, L"Microsoft Windows 2000 Advanced Server Build 2195, 32-bit"},
    {5, 0, 2195, kServer, 0, kX86, false, L"Microsoft Windows 2000 Server Build 2195, 32-bit"},
    {6, 4, 9841, kWorkstation, 0, kX64, false, L"Microsoft Windows 6.4 Build 9841, 64-bit"},
};

}  // namespace

TEST(FormatWindowsOSVersion, ReleaseNamesEditionsAndBitness)
{
    for (const VersionCase& c : kVersions) {
        // All rows share one test, so the trace adds each row's inputs to any failure message.
        SCOPED_TRACE(testing::Message() << c.dwMajor << "." << c.dwMinor << " type " << int(c.wProductType)
                                        << " suite " << c.wSuiteMask << " arch " << c.wArchitecture);
        // Only the table's fields are set. The others, dwPlatformId among them, keep the type's
        // starting values, and these rows need those values to pass as an NT platform.
        WindowsVersionFacts facts;
        facts.dwMajorVersion = c.dwMajor;
        facts.dwMinorVersion = c.dwMinor;
        facts.dwBuildNumber = c.dwBuild;
        facts.wProductType = c.wProductType;
        facts.wSuiteMask = c.wSuiteMask;
        facts.wProcessorArchitecture = c.wArchitecture;
        facts.bServerR2 = c.bServerR2;
        std::wstring version;
        // ASSERT leaves the whole test at the first row that fails to format, so no later row is
        // compared.
        ASSERT_EQ(S_OK, FormatWindowsOSVersion(facts, version));
        EXPECT_EQ(std::wstring(c.want), version);
    }
}

TEST(FormatWindowsOSVersion, RefusesOldAndNonNtSystems)
{
    // There are two ways to be refused with ERROR_OLD_WIN_VERSION: a major version below 5, or a
    // 9x-family platform id even at major 5.
    WindowsVersionFacts facts;
    facts.dwMajorVersion = 4;
    // Starts non-empty to prove that a refusal clears the output instead of leaving earlier text
    // in it.
    std::wstring version = L"left over";
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OLD_WIN_VERSION), FormatWindowsOSVersion(facts, version));
    EXPECT_TRUE(version.empty());
    // version is not reset before this second call, and only its return code is checked.
    facts.dwMajorVersion = 5;
    facts.dwPlatformId = VER_PLATFORM_WIN32_WINDOWS;
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_OLD_WIN_VERSION), FormatWindowsOSVersion(facts, version));
}

// The machine's own text: its bitness is the machine's, not this 32-bit
// process's, and a 6.x report is replaced by kernel32's file version.
TEST(GetWindowsOSVersion, NamesThisMachine)
{
    std::wstring version;
    ASSERT_EQ(S_OK, GetWindowsOSVersion(version));
    RecordProperty("version", std::string(version.begin(), version.end()));
    // The text must start with the product prefix at position 0 and end with the bitness suffix.
    EXPECT_EQ(0u, version.find(L"Microsoft Windows "));
    const std::wstring bits = WindowsIs64BitByEnvironment() ? L", 64-bit" : L", 32-bit";
    // Guards the substr below: with a shorter string the unsigned subtraction would wrap and
    // substr would throw.
    ASSERT_GT(version.size(), bits.size());
    EXPECT_EQ(bits, version.substr(version.size() - bits.size()));

    OSVERSIONINFOEXW info = {};
    // The size field must name the EX structure for GetVersionExW to accept the call and fill the
    // extended fields.
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // GetVersionExW takes OSVERSIONINFOW*, and the EX structure begins with the same fields, so
    // the cast passes the larger buffer.
    ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
#pragma GCC diagnostic pop
    WindowsVersionFacts facts;
    ASSERT_EQ(S_OK, GetWindowsVersionFacts(&facts));
    // GetVersionExW is the independent reference for which branch applies. Outside major 6 only
    // the major number is compared with the facts.
    if (info.dwMajorVersion == 6) {
        wchar_t wszPath[MAX_PATH] = {};
        GetSystemDirectoryW(wszPath, MAX_PATH);
        wcscat(wszPath, L"\\Kernel32.dll");
        DWORD dwHandle = 0;
        // GetFileVersionInfoSizeW returns 0 on failure, which gives an empty vector that the next
        // assert catches.
        std::vector<BYTE> data(GetFileVersionInfoSizeW(wszPath, &dwHandle));
        ASSERT_FALSE(data.empty());
        ASSERT_TRUE(GetFileVersionInfoW(wszPath, 0, static_cast<DWORD>(data.size()), data.data()));
        VS_FIXEDFILEINFO* pFixed = NULL;
        UINT cb = 0;
        // The root block "\\" yields VS_FIXEDFILEINFO. dwFileVersionMS holds the major in its high
        // word and the minor in its low word, and dwFileVersionLS holds the build in its high
        // word. For example, 6.3.9600 gives MS 0x00060003 and an LS high word of 9600.
        ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cb));
        EXPECT_EQ(HIWORD(pFixed->dwFileVersionMS), facts.dwMajorVersion);
        EXPECT_EQ(LOWORD(pFixed->dwFileVersionMS), facts.dwMinorVersion);
        EXPECT_EQ(HIWORD(pFixed->dwFileVersionLS), facts.dwBuildNumber);
    } else {
        EXPECT_EQ(info.dwMajorVersion, facts.dwMajorVersion);
    }
    // Prints the detected text, so it shows in the log even when every check passes.
    std::wcout << L"version: " << version << std::endl;
}
