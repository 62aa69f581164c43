/*
 * Tests the security checks: the state of the update and WMI services, the operating-system
 * classes, and the antivirus and firewall lists from both Security Center generations plus the
 * Windows Firewall. SecurityTest installs a FakeSource through SetSecuritySource, so each check
 * reads scripted service states, an OS version, WMI objects and firewall switches. The tests
 * assert the results, the WMI queries issued, how often the firewall readers ran, and the steps
 * that TraceCapture records. The last group calls the real system readers, one of them only under
 * Wine.
 */
#include "inspect/Security.h"

#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

// One property of a fake WMI object.
struct Property {
    // vt decides which of text and number Get hands back.
    VARTYPE vt = VT_EMPTY;
    std::wstring text;
    LONG number = 0;
};

class FakeObject : public WmiObject {
public:
    std::map<std::wstring, Property> properties;
    HRESULT Get(LPCWSTR lpwName, VARIANT* pValue) const override
    {
        // Initialised first, so the caller gets a valid empty VARIANT even when the property is
        // missing.
        VariantInit(pValue);
        const auto it = properties.find(lpwName);
        if (it == properties.end()) {
            // A missing property gives the named not-found code.
            return WBEM_E_NOT_FOUND_CODE;
        }
        V_VT(pValue) = it->second.vt;
        switch (it->second.vt) {
        // The BSTR is a fresh allocation that the caller owns and must free, for example with
        // VariantClear.
        case VT_BSTR: V_BSTR(pValue) = SysAllocString(it->second.text.c_str()); break;
        case VT_BOOL: V_BOOL(pValue) = it->second.number ? VARIANT_TRUE : VARIANT_FALSE; break;
        case VT_I4: V_I4(pValue) = it->second.number; break;
        // Other types carry only their type and no value.
        default: break;
        }
        return S_OK;
    }
    static constexpr HRESULT WBEM_E_NOT_FOUND_CODE = static_cast<HRESULT>(0x80041002);
};

Property Text(const wchar_t* text) { return Property{VT_BSTR, text, 0}; }
Property Number(LONG value) { return Property{VT_I4, L"", value}; }
// The flag is kept as 1 or 0 in number, and Get turns it into VARIANT_TRUE or VARIANT_FALSE.
Property Flag(bool value) { return Property{VT_BOOL, L"", value ? 1 : 0}; }

// A product of either generation, with every field of its generation.
FakeObject Product2(const wchar_t* name, DWORD dwState)
{
    FakeObject o;
    // Every second-generation product shares the same paths and GUID; only the name and
    // productState vary. The DWORD states used here stay below 0x80000000, so the cast to LONG
    // keeps them unchanged.
    o.properties = {{L"displayName", Text(name)},
                    {L"pathToSignedProductExe", Text(L"C:\\av\\av.exe")},
                    {L"instanceGuid", Text(L"{11111111-2222-3333-4444-555555555555}")},
                    {L"pathToSignedReportingExe", Text(L"C:\\av\\report.exe")},
                    {L"productState", Number(static_cast<LONG>(dwState))}};
    return o;
}

// flagName picks the field that says whether the product is on: onAccessScanningEnabled for
// antivirus and enabled for firewall products in these tests.
FakeObject Product1(const wchar_t* name, const wchar_t* flagName, bool bOn)
{
    FakeObject o;
    o.properties = {{L"displayName", Text(name)},
                    {L"companyName", Text(L"Maker")},
                    {L"versionNumber", Text(L"1.0")},
                    {L"instanceGuid", Text(L"{11111111-2222-3333-4444-555555555555}")},
                    {L"productUptoDate", Flag(true)},
                    {flagName, Flag(bOn)}};
    return o;
}

OSVERSIONINFOEXW Version(DWORD dwMajor, DWORD dwMinor, WORD wServicePack, BYTE bProductType = VER_NT_WORKSTATION)
{
    // Fields not set below, such as the build number and the minor service pack, stay zero.
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof(v);
    v.dwMajorVersion = dwMajor;
    v.dwMinorVersion = dwMinor;
    v.wServicePackMajor = wServicePack;
    v.wProductType = bProductType;
    return v;
}

// One call made to QueryWmi, kept in order so that tests can check the namespace and the query
// text.
struct Query {
    std::wstring space;
    std::wstring query;
};

// Everything the checks read, set by each test.
class FakeSource : public SecuritySource {
public:
    struct Service {
        DWORD dwStartType = SERVICE_AUTO_START;
        DWORD dwState = SERVICE_RUNNING;
        HRESULT hrConfig = S_OK;
        HRESULT hrStatus = S_OK;
    };
    // Both services start as auto-start and running, the normal case; services.at throws
    // std::out_of_range for any other name.
    std::map<std::wstring, Service> services = {{L"wuauserv", {}}, {L"Winmgmt", {}}};
    OSVERSIONINFOEXW version = Version(6, 1, 1);
    std::map<std::wstring, std::vector<FakeObject>> objects;  // by namespace + "|" + query
    HRESULT hrQuery = S_OK;
    std::vector<Query> queries;
    HRESULT hrGlobal = S_OK;
    BOOL bGlobal = TRUE;
    std::vector<BOOL> adapters;
    // Only the first profile is on by default.
    BOOL profiles[3] = {TRUE, FALSE, FALSE};
    // These counters let tests check which firewall readers a check used.
    int nAdapterReads = 0;
    int nProfileReads = 0;

    HRESULT ServiceStartType(LPCWSTR lpwName, DWORD* pdw) override
    {
        const Service& s = services.at(lpwName);
        // The output is written only on success, so on failure the caller's value stays as it was.
        if (SUCCEEDED(s.hrConfig)) *pdw = s.dwStartType;
        return s.hrConfig;
    }
    HRESULT ServiceState(LPCWSTR lpwName, DWORD* pdw) override
    {
        const Service& s = services.at(lpwName);
        if (SUCCEEDED(s.hrStatus)) *pdw = s.dwState;
        return s.hrStatus;
    }
    HRESULT OsVersion(OSVERSIONINFOEXW* p) override
    {
        *p = version;
        return S_OK;
    }
    HRESULT QueryWmi(LPCWSTR lpwNamespace, LPCWSTR lpwQuery,
                     const std::function<HRESULT(const WmiObject&)>& onObject) override
    {
        // Every query is recorded, even one about to fail, so tests see the attempt.
        queries.push_back({lpwNamespace, lpwQuery});
        if (FAILED(hrQuery)) return hrQuery;
        // operator[] adds an empty list for an unscripted query, which then yields no objects and
        // succeeds.
        for (const FakeObject& o : objects[std::wstring(lpwNamespace) + L"|" + lpwQuery]) {
            const HRESULT hr = onObject(o);
            // The first failing callback ends the walk, and its code is returned.
            if (FAILED(hr)) return hr;
        }
        return S_OK;
    }
    HRESULT FirewallGlobalEnabled(BOOL* pb) override
    {
        *pb = bGlobal;
        return hrGlobal;
    }
    HRESULT FirewallAdapterEnabled(const OsVersionClass&, std::vector<BOOL>* pList) override
    {
        ++nAdapterReads;
        *pList = adapters;
        return S_OK;
    }
    HRESULT FirewallProfileEnabled(const OsVersionClass&, BOOL pb[3]) override
    {
        ++nProfileReads;
        for (int i = 0; i < 3; ++i) pb[i] = profiles[i];
        return S_OK;
    }
};

// Each key joins a namespace and a query with a bar, the form QueryWmi looks up; the text must
// match what the checks send, letter case included.
constexpr wchar_t kAv2[] = L"ROOT\\securitycenter2|SELECT * FROM AntiVirusProduct";
constexpr wchar_t kAv1[] = L"ROOT\\securitycenter|SELECT * FROM AntiVirusProduct";
constexpr wchar_t kFw2[] = L"ROOT\\securitycenter2|SELECT * FROM FirewallProduct";
constexpr wchar_t kFw1[] = L"ROOT\\securitycenter|SELECT * FROM FireWallProduct";

class SecurityTest : public ::testing::Test {
protected:
    // The fake must be in place before any check runs; TearDown clears it before source is
    // destroyed with the fixture.
    void SetUp() override { SetSecuritySource(&source); }
    void TearDown() override { SetSecuritySource(nullptr); }
    FakeSource source;
};

bool RunningUnderWine()
{
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // wine_get_version is exported only by Wine's ntdll, so its presence tells Wine from Windows.
    return ntdll != NULL && GetProcAddress(ntdll, "wine_get_version") != NULL;
}

// ---- Essential services -------------------------------------------------------

TEST_F(SecurityTest, ServiceStatesDecideNormal)
{
    struct Case { DWORD dwStartType; DWORD dwState; DWORD want; };
    // From these cases: running counts even when disabled, paused never counts, and stopped counts
    // unless the service is disabled.
    const Case cases[] = {
        {SERVICE_DISABLED, SERVICE_RUNNING, 1},      // disabled but running
        {SERVICE_DISABLED, SERVICE_STOPPED, 0},      // disabled and stopped
        {SERVICE_AUTO_START, SERVICE_PAUSED, 0},     // paused, whatever the start type
        {SERVICE_DISABLED, SERVICE_PAUSED, 0},
        {SERVICE_DEMAND_START, SERVICE_STOPPED, 1},  // stopped but startable
        {SERVICE_AUTO_START, SERVICE_START_PENDING, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dwStartType << "/" << c.dwState);
        // Each case on one service at a time, the other one normal.
        for (const wchar_t* name : {L"wuauserv", L"Winmgmt"}) {
            source.services = {{L"wuauserv", {}}, {L"Winmgmt", {}}};
            source.services[name].dwStartType = c.dwStartType;
            source.services[name].dwState = c.dwState;
            // 7 is neither 0 nor 1, so the checks below show that both outputs were written.
            DWORD dwUpdate = 7, dwWmi = 7;
            ASSERT_EQ(S_OK, CheckEssentialService(&dwUpdate, &dwWmi));
            EXPECT_EQ(std::wstring(name) == L"wuauserv" ? c.want : 1u, dwUpdate);
            EXPECT_EQ(std::wstring(name) == L"Winmgmt" ? c.want : 1u, dwWmi);
        }
    }
}

TEST_F(SecurityTest, FailingServiceReadEndsWithItsCodeAndStep)
{
    const HRESULT hrMissing = HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
    struct Case { const wchar_t* service; bool bConfig; const wchar_t* step; DWORD wantUpdate; };
    // wuauserv is read before Winmgmt, so a Winmgmt failure leaves dwUpdate at 1, while a wuauserv
    // failure leaves it at its seed of 7. The step names end with a space and must match the
    // traced text exactly.
    const Case cases[] = {
        {L"wuauserv", true, L"GetServiceConfig(wuauserv) ", 7},
        {L"wuauserv", false, L"GetServiceStatus(wuauserv) ", 7},
        {L"Winmgmt", true, L"GetServiceConfig(Winmgmt) ", 1},
        {L"Winmgmt", false, L"GetServiceStatus(Winmgmt) ", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        source.services = {{L"wuauserv", {}}, {L"Winmgmt", {}}};
        (c.bConfig ? source.services[c.service].hrConfig : source.services[c.service].hrStatus) = hrMissing;
        TraceCapture capture;
        DWORD dwUpdate = 7, dwWmi = 7;
        EXPECT_EQ(hrMissing, CheckEssentialService(&dwUpdate, &dwWmi));
        EXPECT_EQ(c.wantUpdate, dwUpdate);
        EXPECT_EQ(7u, dwWmi);  // never reached
        TraceRecord record;
        // The traced step carries the failing code as well as the call and the service.
        ASSERT_TRUE(capture.FindStep(std::wstring(L"CheckEssentialService - ") + c.step, &record));
        EXPECT_EQ(hrMissing, record.code);
    }
}

// ---- Operating-system classes ----------------------------------------------------

TEST(OsVersionClassTest, Table)
{
    // Each case gives a version, service pack and product type, the flags ClassifyOsVersion is
    // expected to set, and whether HasWindowsFirewall holds.
    struct Case { DWORD major, minor; WORD sp; BYTE type; BOOL server, win7, vistaSp1, xp, vistaNoSp; bool firewall; };
    // For example, 6.0 SP0 sets only bIsVistaNoSP, and 6.0 SP1 sets bIsVistaSP1OrLater but not
    // bIsWin7OrLater. A 5.2 server is both a server and XP or before, and a domain controller
    // counts as a server.
    const Case cases[] = {
        {5, 1, 1, VER_NT_WORKSTATION, 0, 0, 0, 1, 0, false},  // XP SP1: no Windows Firewall yet
        {5, 1, 2, VER_NT_WORKSTATION, 0, 0, 0, 1, 0, true},
        {5, 2, 0, VER_NT_SERVER, 1, 0, 0, 1, 0, true},
        {6, 0, 0, VER_NT_WORKSTATION, 0, 0, 0, 0, 1, true},
        {6, 0, 1, VER_NT_WORKSTATION, 0, 0, 1, 0, 0, true},
        {6, 1, 1, VER_NT_WORKSTATION, 0, 1, 0, 0, 0, true},
        {6, 2, 0, VER_NT_WORKSTATION, 0, 1, 0, 0, 0, true},  // 8.1 and 10 without a declared OS list
        {10, 0, 0, VER_NT_WORKSTATION, 0, 1, 0, 0, 0, true},  // 10 seen by a program that declares it
        {6, 1, 1, VER_NT_DOMAIN_CONTROLLER, 1, 1, 0, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << "." << c.minor << " sp" << c.sp << " type " << int(c.type));
        const OsVersionClass k = ClassifyOsVersion(Version(c.major, c.minor, c.sp, c.type));
        EXPECT_EQ(c.server, k.bIsServer);
        EXPECT_EQ(c.win7, k.bIsWin7OrLater);
        EXPECT_EQ(c.vistaSp1, k.bIsVistaSP1OrLater);
        EXPECT_EQ(c.xp, k.bIsXPorBefore);
        EXPECT_EQ(c.vistaNoSp, k.bIsVistaNoSP);
        EXPECT_EQ(c.firewall, HasWindowsFirewall(k));
    }
}

// ---- Antivirus --------------------------------------------------------------------

TEST_F(SecurityTest, ProductStateBit12DecidesEnabled)
{
    struct Case { DWORD dwState; DWORD want; };
    // Only bit 12 (0x1000) matters. 0x397100 has hex digit 7 in bits 12 to 15, whose low bit is
    // set, so it is enabled. 0x60100 and 0x2000 have that bit clear, so they are not.
    const Case cases[] = {{0x1000, 1}, {0x41000, 1}, {0x397100, 1}, {0x0FFF, 0}, {0x60100, 0}, {0x2000, 0}, {0, 0}};
    for (const Case& c : cases) {
        // All products go under one query, so the list must keep the objects' order for the index
        // checks below.
        source.objects[kAv2].push_back(Product2(L"Product", c.dwState));
    }
    SecurityProductList list;
    ASSERT_EQ(S_OK, CheckAntivirus(&list));
    ASSERT_EQ(std::size(cases), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(testing::Message() << std::hex << cases[i].dwState);
        EXPECT_EQ(cases[i].want, list[i].enabled);
        EXPECT_EQ(L"Product", list[i].name);
    }
    // The default version, 6.1 SP1, queries the second generation exactly once.
    ASSERT_EQ(1u, source.queries.size());
    EXPECT_EQ(L"ROOT\\securitycenter2", source.queries[0].space);
    EXPECT_EQ(L"SELECT * FROM AntiVirusProduct", source.queries[0].query);
}

TEST_F(SecurityTest, GenerationFollowsWindowsVersion)
{
    struct Case { OSVERSIONINFOEXW version; const wchar_t* space; };
    // 6.0 with service pack 1 is the first version here that uses securitycenter2; XP and Vista
    // without a service pack use the first namespace.
    const Case cases[] = {
        {Version(5, 1, 3), L"ROOT\\securitycenter"},
        {Version(6, 0, 0), L"ROOT\\securitycenter"},  // Vista without a service pack
        {Version(6, 0, 1), L"ROOT\\securitycenter2"},
        {Version(6, 1, 1), L"ROOT\\securitycenter2"},
        {Version(10, 0, 0), L"ROOT\\securitycenter2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.space);
        source.version = c.version;
        // Cleared each round so that only this version's query is counted.
        source.queries.clear();
        SecurityProductList list;
        ASSERT_EQ(S_OK, CheckAntivirus(&list));
        ASSERT_EQ(1u, source.queries.size());
        EXPECT_EQ(c.space, source.queries[0].space);
    }
}

TEST_F(SecurityTest, OlderWindowsUsesOnAccessScanning)
{
    source.version = Version(5, 1, 3);
    // The list order follows the scripted objects.
    source.objects[kAv1] = {Product1(L"Scanner On", L"onAccessScanningEnabled", true),
                            Product1(L"Scanner Off", L"onAccessScanningEnabled", false)};
    // productState means nothing to the first generation.
    source.objects[kAv1][1].properties[L"productState"] = Number(0x1000);
    SecurityProductList list;
    ASSERT_EQ(S_OK, CheckAntivirus(&list));
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ(L"Scanner On", list[0].name);
    EXPECT_EQ(1u, list[0].enabled);
    EXPECT_EQ(L"Scanner Off", list[1].name);
    EXPECT_EQ(0u, list[1].enabled);
}

TEST_F(SecurityTest, RecordFieldsOfEachGeneration)
{
    SecurityCenterRecordList records;
    // The record keeps every second-generation field, with productState unchanged as a number.
    source.objects[kAv2] = {Product2(L"Second", 0x41000)};
    ASSERT_EQ(S_OK, GetAntivirusProductsInfo2(ClassifyOsVersion(Version(6, 1, 1)), &records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"Second", records[0].displayName);
    EXPECT_EQ(L"C:\\av\\av.exe", records[0].pathToSignedProductExe);
    EXPECT_EQ(L"C:\\av\\report.exe", records[0].pathToSignedReportingExe);
    EXPECT_EQ(L"{11111111-2222-3333-4444-555555555555}", records[0].instanceGuid);
    EXPECT_EQ(0x41000u, records[0].productState);

    // records is reused; the size check below shows that the reader replaces its contents rather
    // than appending.
    source.objects[kFw1] = {Product1(L"First", L"enabled", true)};
    // XP SP2 uses the first generation, whose firewall class is spelled FireWallProduct in kFw1.
    ASSERT_EQ(S_OK, GetThirdpartyFirewallProductsInfo(ClassifyOsVersion(Version(5, 1, 2)), &records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"First", records[0].displayName);
    EXPECT_EQ(L"Maker", records[0].companyName);
    EXPECT_EQ(L"1.0", records[0].versionNumber);
    EXPECT_EQ(1u, records[0].enabled);
}

TEST_F(SecurityTest, ReadersRefuseTheOtherGenerationAndServers)
{
    // The readers are passed as plain function pointers, so one table covers all four.
    const HRESULT hrRefused = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    using Reader = HRESULT (*)(const OsVersionClass&, SecurityCenterRecordList*);
    struct Case { Reader reader; OSVERSIONINFOEXW version; HRESULT want; };
    // Per this table, GetAntivirusProductsINFO accepts only Vista without a service pack, and the
    // first-generation firewall reader accepts XP SP2. Both second-generation readers accept 6.0
    // SP1 or later workstations, and both antivirus readers refuse the servers given to them.
    const Case cases[] = {
        {GetAntivirusProductsINFO, Version(6, 1, 1), hrRefused},
        {GetAntivirusProductsINFO, Version(6, 0, 1), hrRefused},
        {GetAntivirusProductsINFO, Version(5, 2, 0, VER_NT_SERVER), hrRefused},
        {GetAntivirusProductsINFO, Version(6, 0, 0), S_OK},
        {GetThirdpartyFirewallProductsInfo, Version(6, 1, 1), hrRefused},
        {GetThirdpartyFirewallProductsInfo, Version(5, 1, 2), S_OK},
        {GetAntivirusProductsInfo2, Version(5, 1, 3), hrRefused},
        {GetAntivirusProductsInfo2, Version(6, 0, 0), hrRefused},
        {GetAntivirusProductsInfo2, Version(6, 1, 1, VER_NT_SERVER), hrRefused},
        {GetAntivirusProductsInfo2, Version(6, 0, 1), S_OK},
        {GetThirdpartyFirewallProductsInfo2, Version(5, 1, 3), hrRefused},
        {GetThirdpartyFirewallProductsInfo2, Version(6, 2, 0), S_OK},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        source.queries.clear();
        SecurityCenterRecordList records;
        EXPECT_EQ(cases[i].want, cases[i].reader(ClassifyOsVersion(cases[i].version), &records));
        // A refused reader issues no query, so the version test happens before any WMI work.
        EXPECT_EQ(cases[i].want == S_OK ? 1u : 0u, source.queries.size());
    }
}

TEST_F(SecurityTest, ServerHasNoSecurityCenterProductsButTheWindowsFirewall)
{
    // On a 6.1 server, the scripted products below are never queried.
    source.version = Version(6, 1, 1, VER_NT_SERVER);
    source.objects[kAv2] = {Product2(L"Antivirus", 0x1000)};
    source.objects[kFw2] = {Product2(L"Firewall", 0x1000)};
    SecurityProductList list;
    ASSERT_EQ(S_OK, CheckAntivirus(&list));
    EXPECT_TRUE(list.empty());
    ASSERT_EQ(S_OK, CheckFirewall(&list));
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(L"Windows Firewall", list[0].name);
    EXPECT_EQ(1u, list[0].enabled);
    // Neither check sent a query; the Windows Firewall entry comes from the fake switches alone.
    EXPECT_TRUE(source.queries.empty());
}

TEST_F(SecurityTest, WmiServiceStateEndsBothProductReaders)
{
    using Check = HRESULT (*)(SecurityProductList*);
    for (Check check : {CheckAntivirus, CheckFirewall}) {
        // Set at the top of each round because the second half of the loop leaves a failing status
        // behind.
        source.services[L"Winmgmt"].dwState = SERVICE_PAUSED;
        source.services[L"Winmgmt"].hrStatus = S_OK;
        source.objects[kAv2] = {Product2(L"Antivirus", 0x1000)};
        // The stale entry shows that a failing check empties the list rather than leaving old
        // results in it.
        SecurityProductList list = {{1, L"stale"}};
        TraceCapture capture;
        // A paused WMI service fails the check with E_FAIL.
        EXPECT_EQ(E_FAIL, check(&list));
        EXPECT_TRUE(list.empty());
        EXPECT_TRUE(capture.FindStep(L"Check whether service is hung"));

        // When the status cannot be read, its code is returned instead.
        source.services[L"Winmgmt"].hrStatus = HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
        EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST), check(&list));
        // Neither failure reached WMI.
        EXPECT_TRUE(source.queries.empty());
    }
}

TEST_F(SecurityTest, QueryAndRecordFailuresGiveTheirCodes)
{
    // Named for a missing namespace; the fake passes the code straight back from QueryWmi.
    const HRESULT hrNoNamespace = static_cast<HRESULT>(0x8004100E);
    source.hrQuery = hrNoNamespace;
    SecurityProductList list;
    EXPECT_EQ(hrNoNamespace, CheckAntivirus(&list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(hrNoNamespace, CheckFirewall(&list));
    EXPECT_TRUE(list.empty());

    // A productState that is not a number fails the reader, not a guess.
    source.hrQuery = S_OK;
    source.objects[kAv2] = {Product2(L"Good", 0x1000), Product2(L"Bad", 0)};
    source.objects[kAv2][1].properties[L"productState"] = Text(L"on");
    // The bad second product fails the whole check, and the good first one is not left behind.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, CheckAntivirus(&list));
    EXPECT_TRUE(list.empty());
}

// ---- Firewall ----------------------------------------------------------------------

TEST_F(SecurityTest, FirewallEntriesAndWindowsFirewallLast)
{
    // 0x11000 has bit 12 set and 0x10000 does not, so the first product is on and the second is
    // off.
    source.objects[kFw2] = {Product2(L"Wall On", 0x11000), Product2(L"Wall Off", 0x10000)};
    struct Case { BOOL profiles[3]; DWORD want; };
    // Only profiles[0] separates the two expectations: TRUE gives 1, and FALSE gives 0 even with
    // both other profiles on.
    const Case cases[] = {{{TRUE, FALSE, FALSE}, 1}, {{FALSE, TRUE, TRUE}, 0}};  // the public profile decides
    for (const Case& c : cases) {
        for (int i = 0; i < 3; ++i) source.profiles[i] = c.profiles[i];
        SecurityProductList list;
        ASSERT_EQ(S_OK, CheckFirewall(&list));
        ASSERT_EQ(3u, list.size());
        EXPECT_EQ(L"Wall On", list[0].name);
        EXPECT_EQ(1u, list[0].enabled);
        EXPECT_EQ(L"Wall Off", list[1].name);
        EXPECT_EQ(0u, list[1].enabled);
        EXPECT_EQ(L"Windows Firewall", list[2].name);
        EXPECT_EQ(c.want, list[2].enabled);
    }
    // The default 6.1 SP1 reads the profiles and never the adapters.
    EXPECT_EQ(0, source.nAdapterReads);
}

TEST_F(SecurityTest, WindowsFirewallRules)
{
    struct Case {
        const char* name;
        OSVERSIONINFOEXW version;
        BOOL bGlobal;
        std::vector<BOOL> adapters;
        bool bEntry;
        DWORD want;
        int nAdapterReads;
        int nProfileReads;
    };
    // The 6.1 cases read the profiles only when the global switch is on, and XP SP2 reads the
    // adapters and needs every one on. A global switch that is off ends the read with the entry
    // off. XP SP1 gets no entry, and Server 2003 uses the global switch alone and ignores its
    // adapter list.
    const Case cases[] = {
        {"Win7, global off: nothing else read", Version(6, 1, 1), FALSE, {}, true, 0, 0, 0},
        {"Win7, global on", Version(6, 1, 1), TRUE, {}, true, 1, 0, 1},
        {"XP SP2, every connection on", Version(5, 1, 2), TRUE, {TRUE, TRUE}, true, 1, 1, 0},
        {"XP SP2, one connection off", Version(5, 1, 2), TRUE, {TRUE, FALSE}, true, 0, 1, 0},
        {"XP SP2, global off", Version(5, 1, 2), FALSE, {TRUE}, true, 0, 0, 0},
        {"XP SP1: no Windows Firewall", Version(5, 1, 1), TRUE, {TRUE}, false, 0, 0, 0},
        {"Server 2003: the global switch", Version(5, 2, 1, VER_NT_SERVER), TRUE, {FALSE}, true, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        source.version = c.version;
        source.bGlobal = c.bGlobal;
        source.adapters = c.adapters;
        // The counters are reset so that each case counts only its own reads.
        source.nAdapterReads = source.nProfileReads = 0;
        SecurityProductList list;
        // The firewall-product queries find no scripted objects here, so the list holds at most
        // the Windows Firewall entry.
        ASSERT_EQ(S_OK, CheckFirewall(&list));
        ASSERT_EQ(c.bEntry ? 1u : 0u, list.size());
        if (c.bEntry) {
            EXPECT_EQ(L"Windows Firewall", list[0].name);
            EXPECT_EQ(c.want, list[0].enabled);
        }
        EXPECT_EQ(c.nAdapterReads, source.nAdapterReads);
        EXPECT_EQ(c.nProfileReads, source.nProfileReads);
    }
}

TEST_F(SecurityTest, FailingWindowsFirewallReadFailsTheCheck)
{
    source.objects[kFw2] = {Product2(L"Wall", 0x1000)};
    // The global switch read fails, although a product was found.
    source.hrGlobal = E_NOTIMPL;
    SecurityProductList list;
    TraceCapture capture;
    EXPECT_EQ(E_NOTIMPL, CheckFirewall(&list));
    EXPECT_TRUE(list.empty());
    // The step name ends with a space and is matched as traced.
    EXPECT_TRUE(capture.FindStep(L"GetMsFirewallGlobalEnabled "));
}

// ---- The system's readers ---------------------------------------------------------

TEST(SecuritySystemTest, ServiceReaders)
{
    // The RPC service exists on every Windows and under Wine.
    LPQUERY_SERVICE_CONFIGW pConfig = NULL;
    ASSERT_EQ(S_OK, GetServiceConfig(L"RpcSs", &pConfig));
    ASSERT_NE(nullptr, pConfig);
    // Start types run from boot start at 0 up to SERVICE_DISABLED, so any real value is at most
    // that.
    EXPECT_LE(pConfig->dwStartType, static_cast<DWORD>(SERVICE_DISABLED));
    // The configuration buffer is released with FreeServiceConfig, the reader's counterpart.
    FreeServiceConfig(pConfig);
    SERVICE_STATUS status = {};
    ASSERT_EQ(S_OK, GetServiceStatus(L"RpcSs", &status));
    // Service states run from SERVICE_STOPPED to SERVICE_PAUSED.
    EXPECT_GE(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_LE(status.dwCurrentState, static_cast<DWORD>(SERVICE_PAUSED));

    const HRESULT hrMissing = HRESULT_FROM_WIN32(ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(hrMissing, GetServiceStatus(L"VardenNoSuchService", &status));
    // Seeded with a non-null value, so the check below shows that the reader resets it on failure.
    pConfig = reinterpret_cast<LPQUERY_SERVICE_CONFIGW>(1);
    EXPECT_EQ(hrMissing, GetServiceConfig(L"VardenNoSuchService", &pConfig));
    EXPECT_EQ(nullptr, pConfig);
    // An empty name is refused with E_INVALIDARG rather than with a service error.
    EXPECT_EQ(E_INVALIDARG, GetServiceStatus(L"", &status));
}

TEST(SecuritySystemTest, WbemContextNeedsANamespace)
{
    // The output is seeded with a non-null value; only the returned code is checked here.
    IWbemServices* pServices = reinterpret_cast<IWbemServices*>(1);
    EXPECT_EQ(E_INVALIDARG, ObtainWbemContext(L"", &pServices));
    EXPECT_EQ(E_INVALIDARG, ObtainWbemContext(NULL, &pServices));
}

// Wine has no Security Center: the readers end with the namespace's code and
// leave nothing behind; a Windows Firewall read either works or fails cleanly.
TEST(SecuritySystemTest, SystemReadersFailCleanlyWithoutSecurityCenter)
{
    if (!RunningUnderWine()) {
        GTEST_SKIP() << "only Wine lacks the Security Center";
    }
    const HRESULT hrNoNamespace = static_cast<HRESULT>(0x8004100E);
    IWbemServices* pServices = reinterpret_cast<IWbemServices*>(1);
    // The namespace's failure code comes back, and the output is reset to null.
    EXPECT_EQ(hrNoNamespace, ObtainWbemContext(L"ROOT\\securitycenter2", &pServices));
    EXPECT_EQ(nullptr, pServices);

    // Each check gets a stale entry, to show that it empties the list on failure.
    SecurityProductList list = {{1, L"stale"}};
    EXPECT_EQ(hrNoNamespace, CheckAntivirus(&list));
    EXPECT_TRUE(list.empty());
    list = {{1, L"stale"}};
    EXPECT_EQ(hrNoNamespace, CheckFirewall(&list));
    EXPECT_TRUE(list.empty());
    // Wine runs both services.
    DWORD dwUpdate = 7, dwWmi = 7;
    EXPECT_EQ(S_OK, CheckEssentialService(&dwUpdate, &dwWmi));
    EXPECT_EQ(1u, dwUpdate);
    EXPECT_EQ(1u, dwWmi);
    // Wine's firewall manager reports the firewall off; its second-generation
    // policy is a stub.
    BOOL bGlobal = 7;
    EXPECT_EQ(S_OK, GetMsFirewallGlobalEnabled(&bGlobal));
    EXPECT_EQ(FALSE, bGlobal);
    BOOL values[3] = {7, 7, 7};
    EXPECT_EQ(E_NOTIMPL, GetMsFirewallProfileEnabled(ClassifyOsVersion(Version(6, 1, 1)), values));
    // Each slot was seeded with 7, so an OR equal to FALSE shows that the reader wrote FALSE to
    // all three even while failing.
    EXPECT_EQ(FALSE, values[0] | values[1] | values[2]);
}

TEST(SecuritySystemTest, FirewallReadersRefuseOtherWindows)
{
    const HRESULT hrRefused = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);
    BOOL values[3];
    // The profile reader refuses the XP SP2 class.
    EXPECT_EQ(hrRefused, GetMsFirewallProfileEnabled(ClassifyOsVersion(Version(5, 1, 2)), values));
    std::vector<BOOL> adapters = {TRUE};
    // The adapter reader refuses Server 2003, and the list that held TRUE comes back empty.
    EXPECT_EQ(hrRefused, GetMsFirewallAdapterEnabled(ClassifyOsVersion(Version(5, 2, 1, VER_NT_SERVER)), &adapters));
    EXPECT_TRUE(adapters.empty());
}

}  // namespace
