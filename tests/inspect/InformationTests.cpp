/*
 * Drives the report writer end to end and reads back what it wrote. Each fixture test points the
 * writer at a fake security source, a fixed clock, English section names and a temporary program
 * folder holding the signed template. After CollectInformation runs, the report is decoded as
 * UTF-16 and split into bracketed sections of key lines. The sections are then checked for order,
 * values and keys against readers the tests call directly (OS version, adapters, browser
 * settings). The last two tests exercise WriteInformation and the small formatting helpers without
 * the fixture.
 */
#include "core/Settings.h"
#include "inspect/Information.h"
#include "inspect/ReportStrings.h"
#include "inspect/InternetExplorer.h"
#include "inspect/Network.h"
#include "inspect/Security.h"
#include "inspect/Systerm.h"

#include "support/TempDir.h"
#include "support/TraceCapture.h"
#include "TrustFixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Reading the written report ------------------------------------------------

struct Section {
    // The header text without its brackets, e.g. "[Firewall]" gives "Firewall".
    std::wstring name;
    std::vector<std::wstring> lines;  // the lines after the header, blank ones included
};

// Binary mode keeps CR LF pairs and the UTF-16 byte pairs as written. A file that cannot be opened
// gives an empty string, which the BOM check in ReportText then fails.
std::string ReadWholeFile(const std::wstring& path)
{
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The report as text; it must be UTF-16 with its byte-order mark.
std::wstring ReportText(const std::wstring& path)
{
    // Both checks use EXPECT, so a bad header still lets the rest be decoded and compared.
    const std::string bytes = ReadWholeFile(path);
    EXPECT_GE(bytes.size(), 2u);
    EXPECT_EQ("\xFF\xFE", bytes.substr(0, 2)) << "the report is UTF-16";
    std::wstring text;
    // Each little-endian byte pair becomes one wchar_t, e.g. bytes 0x56 0x00 give L'V'. The loop
    // starts after the two-byte BOM and drops an odd trailing byte, since it needs i + 1 inside
    // the buffer.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        text += static_cast<wchar_t>(static_cast<BYTE>(bytes[i]) | (static_cast<BYTE>(bytes[i + 1]) << 8));
    }
    return text;
}

std::vector<Section> ParseReport(const std::wstring& path)
{
    const std::wstring text = ReportText(path);
    std::vector<Section> sections;
    size_t start = 0;
    while (start < text.size()) {
        // Lines end in CR LF. A last line with no terminator runs to the end of the text; start
        // then passes the size and the loop stops.
        size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) {
            end = text.size();
        }
        const std::wstring line = text.substr(start, end - start);
        start = end + 2;
        // A line is a header only when it is wrapped in brackets; any line before the first header
        // fails the test.
        if (line.size() >= 2 && line.front() == L'[' && line.back() == L']') {
            sections.push_back({line.substr(1, line.size() - 2), {}});
        } else if (!sections.empty()) {
            sections.back().lines.push_back(line);
        } else {
            ADD_FAILURE() << "a line before the first section";
        }
    }
    return sections;
}

// Used to compare the whole section order against kSectionOrder in one check.
std::vector<std::wstring> Names(const std::vector<Section>& sections)
{
    std::vector<std::wstring> names;
    for (const Section& s : sections) {
        names.push_back(s.name);
    }
    return names;
}

// Returns the first section with that name. The pointer is into the caller's vector, so it is
// valid only while that vector is unchanged.
const Section* Find(const std::vector<Section>& sections, const std::wstring& name)
{
    for (const Section& s : sections) {
        if (s.name == name) {
            return &s;
        }
    }
    return nullptr;
}

// The key's value in the section ("" when missing).
std::wstring Value(const Section& section, const std::wstring& key)
{
    for (const std::wstring& line : section.lines) {
        // rfind(..., 0) == 0 is a prefix test on key plus '='. It matches exact keys only: "IP
        // Address1=" is not a prefix of "IP Address10=x".
        if (line.rfind(key + L"=", 0) == 0) {
            return line.substr(key.size() + 1);
        }
    }
    return L"<missing>";
}

// The lines that hold keys (not blank).
std::vector<std::wstring> KeyLines(const Section& section)
{
    // Dropping blank lines lets a section's key count and key order be compared directly.
    std::vector<std::wstring> lines;
    for (const std::wstring& line : section.lines) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

// ---- What the report reads --------------------------------------------------------

class EmptyObject : public WmiObject {
public:
    // Served as displayName.
    std::wstring name;
    // Served as productState, passed through as a VT_I4.
    DWORD state = 0;
    // Any other property comes back VT_EMPTY from VariantInit, still with S_OK. The BSTR is left
    // for the caller to free.
    HRESULT Get(LPCWSTR lpwName, VARIANT* pValue) const override
    {
        VariantInit(pValue);
        if (std::wstring(lpwName) == L"displayName") {
            V_VT(pValue) = VT_BSTR;
            V_BSTR(pValue) = SysAllocString(name.c_str());
        } else if (std::wstring(lpwName) == L"productState") {
            V_VT(pValue) = VT_I4;
            V_I4(pValue) = static_cast<LONG>(state);
        }
        return S_OK;
    }
};

EmptyObject Product(const wchar_t* name, DWORD dwState)
{
    EmptyObject o;
    o.name = name;
    o.state = dwState;
    return o;
}

// A Windows 7 PC with both services running, the products of the lists, and
// the Windows Firewall on.
class ReportSource : public SecuritySource {
public:
    // Objects for queries whose text contains "AntiVirus"; every other query gets the firewalls
    // list.
    std::vector<EmptyObject> antivirus;
    std::vector<EmptyObject> firewalls;
    HRESULT ServiceStartType(LPCWSTR, DWORD* p) override { *p = SERVICE_AUTO_START; return S_OK; }
    HRESULT ServiceState(LPCWSTR, DWORD* p) override { *p = SERVICE_RUNNING; return S_OK; }
    // Reports version 6.1 as a workstation.
    HRESULT OsVersion(OSVERSIONINFOEXW* p) override
    {
        *p = OSVERSIONINFOEXW{};
        p->dwMajorVersion = 6;
        p->dwMinorVersion = 1;
        p->wProductType = VER_NT_WORKSTATION;
        return S_OK;
    }
    HRESULT QueryWmi(LPCWSTR, LPCWSTR lpwQuery, const std::function<HRESULT(const WmiObject&)>& onObject) override
    {
        const bool bAntivirus = std::wstring(lpwQuery).find(L"AntiVirus") != std::wstring::npos;
        for (const EmptyObject& o : bAntivirus ? antivirus : firewalls) {
            const HRESULT hr = onObject(o);
            // The first failing callback stops the walk and its code is passed back to the report.
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    HRESULT FirewallGlobalEnabled(BOOL* p) override { *p = TRUE; return S_OK; }
    // No per-adapter entries, so only the global switch and the profiles decide the Windows
    // Firewall line.
    HRESULT FirewallAdapterEnabled(const OsVersionClass&, std::vector<BOOL>* p) override { p->clear(); return S_OK; }
    HRESULT FirewallProfileEnabled(const OsVersionClass&, BOOL p[3]) override
    {
        // Only the first of the three profiles is reported enabled.
        p[0] = TRUE;
        p[1] = p[2] = FALSE;
        return S_OK;
    }
};

// Zeroing first leaves day-of-week and milliseconds at zero. The Local Time value expected in
// EverySectionInOrder is built from exactly these fields.
void FixedClock(SYSTEMTIME* p)
{
    *p = SYSTEMTIME{};
    p->wYear = 2026;
    p->wMonth = 3;
    p->wDay = 4;
    p->wHour = 9;
    p->wMinute = 5;
    p->wSecond = 0;
}

std::string SignedTemplate()
{
    // The template comes from the trust fixtures and is copied into each test's xml folder.
    return ReadWholeFile(std::wstring(TRUST_FIXTURE_DIR) + L"\\attr.xml");
}

// A program folder with the signed template, the fixed clock and the fake
// security source.
class ReportTest : public ::testing::Test {
protected:
    // The language is set before collecting because section and key names follow it. The template
    // must be in place before CollectInformation reads the controls and drivers from it.
    void SetUp() override
    {
        // The report names its sections in the display language.
        SetLanguageIndex(LANGUAGE_ENGLISH);
        SetSecuritySource(&source);
        SetReportClock(FixedClock);
        ASSERT_TRUE(CreateDirectoryW(dir.File(L"xml").c_str(), NULL));
        dir.WriteBytes(L"xml\\XMLTemplate.xml", SignedTemplate());
        ASSERT_EQ(S_OK, GetDefaultReportPath(path));
    }
    void TearDown() override
    {
        // Detaching the source and clock keeps later tests from using this fixture's objects after
        // it is destroyed.
        SetSecuritySource(nullptr);
        SetReportClock(nullptr);
        SetLanguageIndex(LANGUAGE_SIMPLIFIED_CHINESE);
    }
    TempProgramDir dir;
    ReportSource source;
    std::wstring path;
};

// Every section the report writes, in its order.
const std::vector<std::wstring> kSectionOrder = {
    L"Operating System", L"Auto Run",          L"System Services", L"Running Process", L"Internet Explorer",
    L"User Certificate Info", L"Certificate Chain", L"Network Info", L"Essential Service", L"Anti Virus",
    L"Firewall",         L"EBank Controls",    L"UKey Driver",
};

TEST_F(ReportTest, EverySectionInOrder)
{
    // An empty certificate list, so the User Certificate Info section has no keys.
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    EXPECT_EQ(dir.File(L"Log\\AssistantLog.txt"), path);
    const std::vector<Section> sections = ParseReport(path);
    EXPECT_EQ(kSectionOrder, Names(sections));

    const Section* os = Find(sections, L"Operating System");
    ASSERT_NE(nullptr, os);
    // Fields are written unpadded as year/month/day/hour:minute:second, from FixedClock.
    EXPECT_EQ(L"2026/3/4/9:5:0", Value(*os, L"Local Time"));
    std::wstring version;
    ASSERT_EQ(S_OK, GetWindowsOSVersion(version));
    EXPECT_EQ(version, Value(*os, L"Version"));
    // Version must be the very first line after the Operating System header.
    EXPECT_EQ(L"Version=" + version, os->lines.front());

    const Section* services = Find(sections, L"Essential Service");
    ASSERT_NE(nullptr, services);
    EXPECT_EQ(L"Windows Update Service is normal", Value(*services, L"Windows Update"));
    EXPECT_EQ(L"WMI Service is normal", Value(*services, L"WMI"));

    const Section* firewall = Find(sections, L"Firewall");
    ASSERT_NE(nullptr, firewall);
    // The firewalls list is empty and the global switch is on, so the Windows Firewall line is the
    // only key.
    EXPECT_EQ(std::vector<std::wstring>{L"Firewall1=Windows Firewall is already enabled"}, KeyLines(*firewall));

    const Section* controls = Find(sections, L"EBank Controls");
    ASSERT_NE(nullptr, controls);
    EXPECT_EQ(std::vector<std::wstring>{L"AcitveX1=Name:VardenPwd.ocx, Platform:X86, "
                                        L"SHA1:8d2f0a51c3b4e7f6a9d8c7b6a5f4e3d2c1b0a998, TargetPath:%SYSTEM%\\, "
                                        L"Version:1.0.0.3, CLASSID:{6F1C3B2A-5D4E-4F60-8A7B-9C0D1E2F3A4B}, "
                                        L"NPPlugin:, State:Init Value"},
              KeyLines(*controls));

    // The running processes include this test program.
    const Section* processes = Find(sections, L"Running Process");
    ASSERT_NE(nullptr, processes);
    // Name holds the joined process names, so the test program's own image name must appear in it.
    EXPECT_NE(std::wstring::npos, Value(*processes, L"Name").find(L"inspect_information_tests.exe"));

    // The services' count is the number of joined names.
    const Section* all = Find(sections, L"System Services");
    ASSERT_NE(nullptr, all);
    const std::wstring names = Value(*all, L"Name");
    // Names are joined with '|', so the count is bars plus one and an empty value means none. For
    // example, "a|b|c" has 2 bars and so 3 names.
    const size_t count = names.empty() ? 0 : std::count(names.begin(), names.end(), L'|') + 1;
    EXPECT_EQ(std::to_wstring(count), Value(*all, L"Count"));
    EXPECT_GT(count, 0u);

    // Internet Explorer through the browser readers; the level is a word
    // only for the levels the browser offers.
    const Section* ie = Find(sections, L"Internet Explorer");
    ASSERT_NE(nullptr, ie);
    std::wstring ieVersion;
    ASSERT_EQ(S_OK, GetInternetExplorerVersion(ieVersion, 1));
    EXPECT_EQ(ieVersion, Value(*ie, L"Version"));
    std::vector<std::wstring> sites;
    ASSERT_EQ(S_OK, GetTrustSites(sites));
    EXPECT_EQ(JoinReportNames(sites), Value(*ie, L"Trusted Sites"));
    EXPECT_TRUE(std::any_of(ie->lines.begin(), ie->lines.end(),
                            [](const std::wstring& line) { return line.rfind(L"IE Plug-in Name=", 0) == 0; }));
    DWORD dwLevel = 0;
    ASSERT_EQ(S_OK, GetInternetExplorerSecurityLevel(2, &dwLevel));
    const std::pair<DWORD, const wchar_t*> kLevels[] = {{0, L"CUSTOM"},     {0x10000, L"LOW"},  {0x10500, L"LOW"},
                                                        {0x11000, L"MEDIUM"}, {0x11500, L"MEDIUM"},
                                                        {0x12000, L"HIGH"},   {0x20000, L"HIGH"}};
    std::wstring word;
    // A level missing from the table leaves word empty, and the report must then hold an empty
    // value too.
    for (const auto& [level, text] : kLevels) {
        if (level == dwLevel) {
            word = text;
        }
    }
    // On failure the level is printed in hex.
    EXPECT_EQ(word, Value(*ie, L"Trusted Zone Security Level")) << std::hex << dwLevel;

    // The chain document's root and intermediate, by subject.
    const Section* chain = Find(sections, L"Certificate Chain");
    ASSERT_NE(nullptr, chain);
    EXPECT_NE(std::wstring::npos, Value(*chain, L"Root Certificate").find(L"CN=Varden Test Root CA"));
    EXPECT_NE(std::wstring::npos, Value(*chain, L"Intermediate Certificate").find(L"CN=Varden Test Bank CA"));
    // The root value must not carry the intermediate's subject, so the two certificates are not
    // swapped.
    EXPECT_EQ(std::wstring::npos, Value(*chain, L"Root Certificate").find(L"Bank CA"));

    const Section* network = Find(sections, L"Network Info");
    ASSERT_NE(nullptr, network);
    wchar_t host[256] = {};
    DWORD cch = 256;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsHostname, host, &cch));
    // Host names are compared without regard to letter case.
    EXPECT_EQ(0, _wcsicmp(host, Value(*network, L"Host Name").c_str()));
    // Four numbered keys per adapter, in the system's order.
    std::vector<AdapterInfo> adapters;
    ASSERT_EQ(S_OK, GetAdapterList(adapters));
    // Two key lines besides the adapters, plus four per adapter. For example, 3 adapters give 2 +
    // 12 = 14 lines.
    EXPECT_EQ(2 + 4 * adapters.size(), KeyLines(*network).size());
    for (size_t i = 0; i < adapters.size(); ++i) {
        const std::wstring n = std::to_wstring(i + 1);
        // The adapter's name in the report is its description, or its adapter name when the
        // description is empty.
        EXPECT_EQ(adapters[i].Description[0] ? adapters[i].Description : adapters[i].AdapterName,
                  Value(*network, L"Net Adapter Name" + n));
        EXPECT_EQ(adapters[i].IPAddress, Value(*network, L"IP Address" + n));
        EXPECT_EQ(adapters[i].DefaultGateway, Value(*network, L"Default Gateway" + n));
        EXPECT_EQ(adapters[i].SubnetMask, Value(*network, L"Subnet Mask" + n));
    }
}

// The section and key names follow the display language; the file is UTF-16,
// so the Chinese names come back whole.
TEST_F(ReportTest, NamesInTheDisplayLanguage)
{
    struct LanguageCase {
        DWORD language;
        const wchar_t* operatingSystem;
        const wchar_t* version;
        const wchar_t* antiVirus;
    };
    const LanguageCase cases[] = {
        {LANGUAGE_SIMPLIFIED_CHINESE, L"\u64cd\u4f5c\u7cfb\u7edf", L"\u7248\u672c", L"\u6740\u6bd2\u8f6f\u4ef6"},
        {LANGUAGE_TRADITIONAL_CHINESE, L"\u4f5c\u696d\u7cfb\u7d71", L"\u7248\u672c", L"\u9632\u6bd2\u8edf\u9ad4"},
        {LANGUAGE_ENGLISH, L"Operating System", L"Version", L"Anti Virus"},
    };
    // One antivirus product, so each language has a numbered product key to check.
    source.antivirus = {Product(L"Guard", 0x1000)};
    for (const LanguageCase& c : cases) {
        SCOPED_TRACE(c.language);
        // TearDown restores the language changed here.
        SetLanguageIndex(c.language);
        ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
        const std::vector<Section> sections = ParseReport(path);
        ASSERT_EQ(kSectionOrder.size(), sections.size());
        EXPECT_EQ(c.operatingSystem, sections.front().name);
        std::wstring version;
        ASSERT_EQ(S_OK, GetWindowsOSVersion(version));
        EXPECT_EQ(version, Value(sections.front(), c.version));
        const Section* antivirus = Find(sections, c.antiVirus);
        ASSERT_NE(nullptr, antivirus);
        // The product line is the display name followed directly by the localized enabled text, as
        // in "Guard is already enabled" in English.
        EXPECT_EQ(std::wstring(L"Guard") + LoadReportString(IDS_PRODUCT_ENABLED, c.language),
                  Value(*antivirus, L"Anti Virus1"));
    }
}

TEST_F(ReportTest, CollectingTwiceReplacesTheReport)
{
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    // Something only the old report holds, and a read-only attribute.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Old", L"Key", L"stale", path.c_str()));
    WritePrivateProfileStringW(NULL, NULL, NULL, path.c_str());
    // The read-only bit must not stop the second collection. Its section list matching
    // kSectionOrder shows that [Old] is gone.
    ASSERT_TRUE(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
    source.antivirus = {Product(L"Guard", 0x1000)};
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    const std::vector<Section> sections = ParseReport(path);
    EXPECT_EQ(kSectionOrder, Names(sections));
    const Section* antivirus = Find(sections, L"Anti Virus");
    ASSERT_NE(nullptr, antivirus);
    EXPECT_EQ(L"Guard is already enabled", Value(*antivirus, L"Anti Virus1"));
}

TEST_F(ReportTest, ProductsAndTheirAbsence)
{
    // No antivirus product: the section is there and empty.
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    std::vector<Section> sections = ParseReport(path);
    const Section* antivirus = Find(sections, L"Anti Virus");
    ASSERT_NE(nullptr, antivirus);
    EXPECT_TRUE(KeyLines(*antivirus).empty());

    // Keys are numbered from 1 in the list order, and the two states map to the enabled and
    // disabled words.
    source.antivirus = {Product(L"Guard", 0x41000), Product(L"Sleeper", 0x40100)};
    source.firewalls = {Product(L"Wall", 0x1000)};
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    sections = ParseReport(path);
    antivirus = Find(sections, L"Anti Virus");
    ASSERT_NE(nullptr, antivirus);
    EXPECT_EQ((std::vector<std::wstring>{L"Anti Virus1=Guard is already enabled", L"Anti Virus2=Sleeper is disabled"}),
              KeyLines(*antivirus));
    const Section* firewall = Find(sections, L"Firewall");
    ASSERT_NE(nullptr, firewall);
    // Products from WMI come first, and the Windows Firewall line follows as the next number.
    EXPECT_EQ((std::vector<std::wstring>{L"Firewall1=Wall is already enabled",
                                         L"Firewall2=Windows Firewall is already enabled"}),
              KeyLines(*firewall));
}

TEST_F(ReportTest, NoKeyInsertedGivesAnEmptyDriverSection)
{
    TraceCapture capture;
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    const std::vector<Section> sections = ParseReport(path);
    const Section* driver = Find(sections, L"UKey Driver");
    ASSERT_NE(nullptr, driver);
    EXPECT_TRUE(KeyLines(*driver).empty());
    // The empty driver section comes with a trace step saying no key was inserted.
    EXPECT_TRUE(capture.FindStep(L"GetDriverInfo - Check No Key Inserted!"));
}

TEST_F(ReportTest, FailingSectionsAreLeftOutAndTheRestWritten)
{
    // No template: the controls and drivers are missing; a failing WMI read
    // leaves out the security products.
    ASSERT_TRUE(DeleteFileW(dir.File(L"xml\\XMLTemplate.xml").c_str()));
    // Every WMI query fails with the same code, so both security product sections are left out.
    class FailingSource : public ReportSource {
        HRESULT QueryWmi(LPCWSTR, LPCWSTR, const std::function<HRESULT(const WmiObject&)>&) override
        {
            return static_cast<HRESULT>(0x8004100E);
        }
    } failing;
    SetSecuritySource(&failing);
    TraceCapture capture;
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {}));
    // Each name is erased through find, which relies on every one of the four being in
    // kSectionOrder.
    std::vector<std::wstring> expected = kSectionOrder;
    for (const wchar_t* missing : {L"Anti Virus", L"Firewall", L"EBank Controls", L"UKey Driver"}) {
        expected.erase(std::find(expected.begin(), expected.end(), missing));
    }
    EXPECT_EQ(expected, Names(ParseReport(path)));
    TraceRecord record;
    ASSERT_TRUE(capture.FindStep(L"CollectInformation - GetAntivirusInfo", &record));
    // The trace records each failing step with the code it failed with.
    EXPECT_EQ(static_cast<HRESULT>(0x8004100E), record.code);
    ASSERT_TRUE(capture.FindStep(L"CollectInformation - GetAcitveXInfo", &record));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), record.code);
}

TEST_F(ReportTest, UserCertificates)
{
    // SYSTEMTIME fields in order: year, month, day of week, day, hour, minute, second,
    // milliseconds.
    SYSTEMTIME from = {2025, 1, 0, 2, 8, 0, 0, 0};
    SYSTEMTIME to = {2027, 11, 0, 30, 8, 0, 0, 0};
    ReportCertificate first;
    first.Subject = L"CN=Customer One, OU=vrdb, O=Varden";
    first.SerialNumber = L"0a1b";
    first.Issuer = L"CN=Varden Test CA";
    SystemTimeToFileTime(&from, &first.NotBefore);
    SystemTimeToFileTime(&to, &first.NotAfter);
    // The copies share subject, issuer and dates and differ in serial or TimeState. The first
    // keeps its default state, which the report writes as Normal.
    ReportCertificate second = first;
    second.SerialNumber = L"ff";
    second.TimeState = REPORT_CERT_EXPIRED;
    ReportCertificate third = first;
    third.TimeState = REPORT_CERT_WILL_EXPIRE;
    ASSERT_EQ(S_OK, CollectInformation(path.c_str(), {first, second, third}));
    const std::vector<Section> sections = ParseReport(path);
    const Section* certificates = Find(sections, L"User Certificate Info");
    ASSERT_NE(nullptr, certificates);
    const std::wstring common = L"DN: CN=Customer One, OU=vrdb, O=Varden, SN: ";
    const std::wstring rest = L", Issuer: CN=Varden Test CA, Date From: 2025-01-02 ~ 2027-11-30, Date To: ";
    EXPECT_EQ((std::vector<std::wstring>{
                  L"User Certificate Info1=" + common + L"0a1b" + rest + L"Normal",
                  L"User Certificate Info2=" + common + L"ff" + rest + L"Expired",
                  L"User Certificate Info3=" + common + L"0a1b" + rest + L"Will-Expired",
              }),
              KeyLines(*certificates));
}

// The Auto Run names of both registry views, joined; a name in any language
// survives because the report is UTF-16.
TEST_F(ReportTest, AutoRunNamesOfBothViews)
{
    constexpr wchar_t kRun[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    const std::wstring native = L"VardenReportNative";
    const std::wstring wide = L"Varden\u5DE5\u5177\u00E4";
    // One value goes into the 64-bit registry view and one into the 32-bit view, so the Auto Run
    // list must read both.
    const REGSAM views[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
    const std::wstring names[] = {native, wide};
    for (int i = 0; i < 2; ++i) {
        HKEY hKey = NULL;
        // Writing under HKEY_LOCAL_MACHINE needs rights to create the Run key there.
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRun, 0, NULL, 0, KEY_SET_VALUE | views[i], NULL,
                                                 &hKey, NULL));
        const wchar_t data[] = L"C:\\x.exe";
        RegSetValueExW(hKey, names[i].c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data), sizeof(data));
        RegCloseKey(hKey);
    }
    // The result is kept and the values are deleted before the ASSERT, so a failing report leaves
    // no values behind.
    const HRESULT hr = CollectInformation(path.c_str(), {});
    for (int i = 0; i < 2; ++i) {
        HKEY hKey = NULL;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRun, 0, KEY_SET_VALUE | views[i], &hKey) == ERROR_SUCCESS) {
            RegDeleteValueW(hKey, names[i].c_str());
            RegCloseKey(hKey);
        }
    }
    ASSERT_EQ(S_OK, hr);
    const std::vector<Section> sections = ParseReport(path);
    const Section* run = Find(sections, L"Auto Run");
    ASSERT_NE(nullptr, run);
    std::vector<std::wstring> listed;
    std::wstring joined = Value(*run, L"Name");
    // The loop runs while start <= size, so an empty piece after a final bar is still listed.
    // Setting start to size + 1 ends it. For example, "a|b" gives "a" and "b".
    for (size_t start = 0; start <= joined.size();) {
        const size_t bar = joined.find(L'|', start);
        listed.push_back(joined.substr(start, bar == std::wstring::npos ? std::wstring::npos : bar - start));
        start = bar == std::wstring::npos ? joined.size() + 1 : bar + 1;
    }
    // Count must equal the number of pieces the joined value splits into.
    EXPECT_EQ(std::to_wstring(listed.size()), Value(*run, L"Count"));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), native));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), wide));
}

TEST_F(ReportTest, BadPathsAreRefused)
{
    struct Case { std::wstring path; HRESULT want; };
    // Relative paths are refused, a folder path gives ERROR_DIRECTORY, and a name with '<' gives
    // ERROR_INVALID_NAME.
    const Case cases[] = {
        {L"", E_INVALIDARG},
        {L"AssistantLog.txt", E_INVALIDARG},        // would land in the Windows folder
        {L"Log\\AssistantLog.txt", E_INVALIDARG},
        {dir.Path(), HRESULT_FROM_WIN32(ERROR_DIRECTORY)},
        {dir.File(L"bad<name>.txt"), HRESULT_FROM_WIN32(ERROR_INVALID_NAME)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(c.want, CollectInformation(c.path.c_str(), {}));
    }
    EXPECT_EQ(E_INVALIDARG, CollectInformation(NULL, {}));
    // Refused calls must leave the template where it was.
    EXPECT_TRUE(dir.Exists(L"xml\\XMLTemplate.xml"));

    // A file in the place of the report's folder.
    dir.WriteBytes(L"Log", "x");
    // A plain file named Log where the report's folder belongs makes the call fail with
    // ERROR_ALREADY_EXISTS.
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS), CollectInformation(path.c_str(), {}));
}

TEST(WriteInformationTest, ParametersAndWrite)
{
    TempDir dir;
    const std::wstring file = dir.File(L"report.txt");
    TraceCapture capture;
    // An empty file name or key, or a NULL key, is refused and traced before anything is written,
    // so no file is created.
    EXPECT_EQ(E_INVALIDARG, WriteInformation(L"", L"Section", L"Key", L"Value"));
    EXPECT_TRUE(capture.FindStep(L"Check parameter(lpwFileName)"));
    EXPECT_EQ(E_INVALIDARG, WriteInformation(file.c_str(), L"Section", L"", L"Value"));
    EXPECT_TRUE(capture.FindStep(L"Check parameter(lpwKeyName)"));
    EXPECT_EQ(E_INVALIDARG, WriteInformation(file.c_str(), L"Section", NULL, L"Value"));
    EXPECT_FALSE(dir.Exists(L"report.txt"));

    ASSERT_EQ(S_OK, WriteInformation(file.c_str(), L"Section", L"Key", L"Value"));
    wchar_t value[32] = {};
    // The value is read back through the profile API, the same one the writer uses.
    GetPrivateProfileStringW(L"Section", L"Key", L"", value, 32, file.c_str());
    EXPECT_STREQ(L"Value", value);

    // A folder that does not exist: the profile function's error.
    const std::wstring missing = dir.File(L"no\\such\\report.txt");
    // Only failure is checked here; the trace step shows it came from the profile write.
    EXPECT_TRUE(FAILED(WriteInformation(missing.c_str(), L"Section", L"Key", L"Value")));
    EXPECT_TRUE(capture.FindStep(L"WriteInformation - WritePrivateProfileString"));
}

TEST(ReportWordsTest, LocalTimeStateWordsAndJoin)
{
    struct TimeCase { SYSTEMTIME time; const wchar_t* want; };
    // No zero padding, milliseconds dropped, and a CR LF at the end. A day-of-week field of zero
    // does not matter.
    const TimeCase times[] = {
        {{2026, 3, 0, 4, 9, 5, 0, 0}, L"2026/3/4/9:5:0\r\n"},
        {{2026, 12, 0, 31, 23, 59, 59, 999}, L"2026/12/31/23:59:59\r\n"},
        {{2027, 1, 0, 1, 0, 0, 0, 0}, L"2027/1/1/0:0:0\r\n"},
    };
    for (const TimeCase& c : times) {
        EXPECT_EQ(c.want, FormatReportLocalTime(c.time));
    }
    const wchar_t* const words[] = {L"Init Value", L"Normal", L"Not Newest", L"Not Exist", L"Normal", L"Init Value"};
    // States 0 and 5 both read Init Value, and states 1 and 4 both read Normal.
    for (DWORD i = 0; i < 6; ++i) {
        EXPECT_STREQ(words[i], FileStateWord(i));
    }
    EXPECT_EQ(L"", JoinReportNames({}));
    EXPECT_EQ(L"a.exe", JoinReportNames({L"a.exe"}));
    // A bar follows every name but the last. Empty names are kept, so a trailing empty name leaves
    // the result ending in a bar.
    EXPECT_EQ(L"a.exe|b c.exe|", JoinReportNames({L"a.exe", L"b c.exe", L""}));
}

}  // namespace
