/*
 * Tests the update-due arithmetic, the tick comparison across the 32-bit wrap, the notification
 * thread's single pass and the update thread loop, all through hook interfaces that record each
 * call and post and return configured results. The notification tests build one set of linked
 * contexts in the fixture and call NotificationPass at chosen ticks through PassAt, so each timer
 * is checked to the millisecond. The pass keeps its timers and flags in NotificationState between
 * those calls. The update thread tests run the real loop on a std::thread, drive it through its
 * check and terminate events, and read the hooks' records under a mutex.
 */
#include "ui/Threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---- Shared pieces -------------------------------------------------------------------------

const HWND kMain = reinterpret_cast<HWND>(0x1000);
const HWND kTray = reinterpret_cast<HWND>(0x1004);
const HWND kAnnounce = reinterpret_cast<HWND>(0x1008);
// Distinct nonzero values compared by identity only; GetDlgItem below returns kPage402 and
// kPage403 for items 402 and 403 of kMain, and the two combos for item 1043 of kPage402 and item
// 1049 of kPage403.
const HWND kPage402 = reinterpret_cast<HWND>(0x2402);
const HWND kPage403 = reinterpret_cast<HWND>(0x2403);
const HWND kCombo1043 = reinterpret_cast<HWND>(0x3043);
const HWND kCombo1049 = reinterpret_cast<HWND>(0x3049);

// One recorded PostMessage call, kept so tests can count messages per window and inspect their
// parameters after the pass.
struct Post {
    HWND hWnd;
    UINT uMsg;
    WPARAM wParam;
    LPARAM lParam;
};

// Splits a 64-bit count of 100-ns intervals into the two FILETIME halves; for example 0x100000002
// gives high 1 and low 2.
FILETIME Ft(ULONGLONG ull)
{
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(ull);
    ft.dwHighDateTime = static_cast<DWORD>(ull >> 32);
    return ft;
}

// Joins the two halves back into one count, so times can be compared and offset with plain integer
// arithmetic.
ULONGLONG Ull(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// Used with literal SYSTEMTIME values whose day-of-week field is 0; SystemTimeToFileTime ignores
// that field, so only year through milliseconds matter.
ULONGLONG Ull(const SYSTEMTIME& st)
{
    FILETIME ft = {};
    SystemTimeToFileTime(&st, &ft);
    return Ull(ft);
}

// A zero timeout reports the current state without blocking, and since every event these tests
// create is manual-reset, looking does not clear it.
bool IsSet(HANDLE h)
{
    return WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

// Looks at the condition every few milliseconds until it holds; false when it
// still does not after ms, which only a hung thread takes.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD ms = 60000)
{
    // GetTickCount64 does not wrap within a test run, so the deadline compares as a plain number.
    const ULONGLONG ullEnd = GetTickCount64() + ms;
    while (!condition()) {
        if (GetTickCount64() >= ullEnd) {
            return false;
        }
        // Sleeping between looks leaves the processor to the thread under test.
        Sleep(5);
    }
    return true;
}

// ---- CheckAppIsNeedUpdate ---------------------------------------------------------------

TEST(UpdateIntervalToDays, WeeklyMonthlyElseDaily)
{
    // Pairs of {setting, days}: 1 is weekly, 2 monthly, and any other value, including 3 and the
    // largest DWORD, falls back to daily.
    const DWORD kWant[][2] = {{0, 1}, {1, 7}, {2, 30}, {3, 1}, {0xFFFFFFFF, 1}};
    for (const auto& c : kWant) {
        EXPECT_EQ(c[1], UpdateIntervalToDays(c[0])) << c[0];
    }
}

TEST(CheckAppIsNeedUpdate, DueAtTheIntervalOrWhenTheStoredTimeIsUnusable)
{
    // Now: 2026-12-13 10:00:00 local.
    const FILETIME ftNow = Ft(Ull(SYSTEMTIME{2026, 12, 0, 13, 10, 0, 0, 0}));
    struct Case {
        const wchar_t* stored;
        DWORD days;
        BOOL want;
    };
    // Stored times are fourteen digits, year through second; a case is due when at least days
    // times 86400 seconds separate it from now. For example 20261212100000 with 1 day lies exactly
    // 86400 s before 2026-12-13 10:00:00, so due, while 20261212100001 lies 86399 s before, so not
    // due. Strings that do not parse, and times after now, come out due.
    const Case kCases[] = {
        {L"", 1, TRUE},                      // never updated
        {L"garbage", 1, TRUE},               // unreadable counts as the zero time
        {L"2026121310000", 1, TRUE},         // 13 digits
        {L"20261340100000", 1, TRUE},        // no such month
        {L"20261213100001", 1, TRUE},        // one second in the future
        {L"20301213100000", 30, TRUE},       // years ahead: a clock that was wrong
        {L"20261213100000", 1, FALSE},       // just now
        {L"20261212100001", 1, FALSE},       // one second before a day passed
        {L"20261212100000", 1, TRUE},        // exactly one day
        {L"20261211100000", 1, TRUE},        // two days
        {L"20261206100001", 7, FALSE},       // weekly: a second short
        {L"20261206100000", 7, TRUE},        // weekly: exactly
        {L"20261113100001", 30, FALSE},      // monthly: a second short
        {L"20261113100000", 30, TRUE},       // monthly: exactly
        {L"20261212100000", 7, FALSE},       // a day is not a week
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << "stored " << testing::PrintToString(std::wstring(c.stored)) << " days "
                                        << c.days);
        // 2 is neither TRUE nor FALSE, so the check below also proves the output is written on
        // every case.
        BOOL bNeed = 2;
        // Now is passed in, so these cases do not depend on the real clock.
        ASSERT_EQ(S_OK, CheckAppIsNeedUpdateAt(c.stored, c.days, &ftNow, &bNeed));
        EXPECT_EQ(c.want, bNeed);
    }
}

TEST(CheckAppIsNeedUpdate, NullPointersAreRefused)
{
    BOOL bNeed = FALSE;
    // Each null pointer on its own gives E_INVALIDARG.
    EXPECT_EQ(E_INVALIDARG, CheckAppIsNeedUpdate(nullptr, 1, &bNeed));
    EXPECT_EQ(E_INVALIDARG, CheckAppIsNeedUpdate(L"", 1, nullptr));
    // With the real clock: a time from long ago is due, one far ahead too.
    ASSERT_EQ(S_OK, CheckAppIsNeedUpdate(L"20000101000000", 30, &bNeed));
    EXPECT_TRUE(bNeed);
    ASSERT_EQ(S_OK, CheckAppIsNeedUpdate(L"29991231235959", 30, &bNeed));
    EXPECT_TRUE(bNeed);
}

TEST(TickReached, ComparesAcrossTheWrap)
{
    struct Case {
        DWORD now;
        DWORD due;
        bool want;
    };
    // Read as wrapping counts: from 0xFFFFFFF0 to 0x10 is 0x20 ticks forward, so at 0xFFFFFFF0 the
    // due tick 0x10 is still ahead; at 0x20 the due tick 0xFFFFFFF0 lies 0x30 behind, so reached.
    // The last case is a 20-minute wait just begun.
    const Case kCases[] = {
        {1000, 1000, true},
        {999, 1000, false},
        {0xFFFFFFF0, 0x00000010, false},   // due lies after the wrap
        {0x00000010, 0x00000010, true},
        {0x00000020, 0xFFFFFFF0, true},    // due lay before the wrap
        {0, 1200000, false},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(c.want, TickReached(c.now, c.due)) << std::hex << c.now << " " << c.due;
    }
}

// ---- The notification thread ------------------------------------------------------------

class FakeNotifyHooks : public INotificationHooks {
public:
    // The hook's tick count; PassAt sets it before each pass, so every timer is judged against
    // this value, not the system counter.
    DWORD tick = 5000;
    // UTC now is 02:00 and local now 10:00 on the same day; the stored update times checked below
    // follow the local value.
    FILETIME utcNow = Ft(Ull(SYSTEMTIME{2026, 12, 0, 13, 2, 0, 0, 0}));
    SYSTEMTIME localNow = {2026, 12, 0, 13, 10, 0, 0, 0};

    HRESULT connectResult = S_OK;
    std::vector<DWORD> connectTicks;
    std::vector<std::wstring> connectUrls;

    HRESULT serverTimeResult = S_OK;
    // About a week after utcNow, so a key reference taken from it is told apart from one taken
    // from the system clock.
    FILETIME serverTime = Ft(Ull(SYSTEMTIME{2026, 12, 0, 20, 0, 0, 0, 0}));
    std::vector<DWORD> serverTimeTicks;

    std::deque<HRESULT> basicConfigResults;   // then success
    BasicServerConfig basicConfig;
    int basicConfigCalls = 0;

    int writeConfigCalls = 0;
    std::wstring writtenUpdateTime;

    USBKeyCSPInfoList keys;
    HRESULT keysResult = S_OK;
    std::vector<DWORD> keyTicks;
    FILETIME keyReference = {};
    // Starts at the largest DWORD so a key read that passes 0 hours is told apart from no read at
    // all.
    DWORD keyHours = 0xFFFFFFFF;

    // States CheckEssentialComponents reports; with both at 1 no alert is posted, and a key driver
    // state of 4 raises WM_COMPONENT_ALERT.
    DWORD keyDriverState = 1;
    DWORD pluginState = 1;
    HRESULT essentialResult = S_OK;
    std::vector<DWORD> essentialTicks;

    std::vector<Post> posts;
    std::vector<std::wstring> notices;
    // When false, IsWindow denies kMain and GetDlgItem finds no pages under it.
    bool mainIsWindow = true;

    DWORD GetTickCount() override { return tick; }
    void GetSystemTimeAsFileTime(FILETIME* pNow) override { *pNow = utcNow; }
    void GetLocalTime(SYSTEMTIME* pNow) override { *pNow = localNow; }
    // Records the tick and URL of each connectivity test; dwMode is expected to be 1 on every
    // call.
    HRESULT CheckURLConnection(LPCWSTR lpwUrl, DWORD dwMode) override
    {
        EXPECT_EQ(1u, dwMode);
        connectTicks.push_back(tick);
        connectUrls.push_back(lpwUrl != nullptr ? lpwUrl : L"");
        return connectResult;
    }
    // Writes the server time only on success, so a failed call leaves the caller's output as it
    // was.
    HRESULT GetStandardTime(LPCWSTR, FILETIME* pServerTime) override
    {
        serverTimeTicks.push_back(tick);
        if (SUCCEEDED(serverTimeResult)) {
            *pServerTime = serverTime;
        }
        return serverTimeResult;
    }
    LPCWSTR InformationServerUrl() override { return L"https://ebank.varden.test:9444"; }
    // Consumes queued results in order; a queued failure returns before the copy, and once the
    // queue is empty each call succeeds with basicConfig.
    HRESULT ReadOfflineBasicServerConfig(BasicServerConfig* pstConfig) override
    {
        ++basicConfigCalls;
        if (!basicConfigResults.empty()) {
            const HRESULT hr = basicConfigResults.front();
            basicConfigResults.pop_front();
            if (FAILED(hr)) {
                return hr;
            }
        }
        *pstConfig = basicConfig;
        return S_OK;
    }
    // Keeps only the last written LastUpdateTime, which the update tests compare with the local
    // time of the pass.
    HRESULT WriteCustomConfig(const UserSettings* pstSettings) override
    {
        ++writeConfigCalls;
        writtenUpdateTime = pstSettings->LastUpdateTime;
        return S_OK;
    }
    // Records the reference time and warning hours of each read, to show which clock and which
    // configuration fed it; the list is filled only on success.
    HRESULT GetAllInsertUSBKeyCSPInfo(const FILETIME* pReferenceTime, DWORD dwWarningHours,
                                      USBKeyCSPInfoList& list) override
    {
        keyTicks.push_back(tick);
        keyReference = *pReferenceTime;
        keyHours = dwWarningHours;
        if (SUCCEEDED(keysResult)) {
            list = keys;
        }
        return keysResult;
    }
    HRESULT CheckEssentialComponents(DWORD* pdwKeyDriverState, DWORD* pdwPluginState) override
    {
        essentialTicks.push_back(tick);
        *pdwKeyDriverState = keyDriverState;
        *pdwPluginState = pluginState;
        return essentialResult;
    }
    // kMain follows mainIsWindow; the other named values are always windows and any other value is
    // not.
    BOOL IsWindow(HWND hWnd) override
    {
        if (hWnd == kMain) {
            return mainIsWindow;
        }
        return hWnd == kTray || hWnd == kAnnounce || hWnd == kPage402 || hWnd == kPage403 || hWnd == kCombo1043 ||
               hWnd == kCombo1049;
    }
    // Pages resolve only under a live kMain, and each combo only under its own page.
    HWND GetDlgItem(HWND hParent, int nId) override
    {
        if (hParent == kMain && mainIsWindow) {
            return nId == 402 ? kPage402 : nId == 403 ? kPage403 : NULL;
        }
        if (hParent == kPage402 && nId == 1043) {
            return kCombo1043;
        }
        if (hParent == kPage403 && nId == 1049) {
            return kCombo1049;
        }
        return NULL;
    }
    // Every post is kept; a NULL target fails the expectation, which the no-main-window test
    // relies on.
    BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        EXPECT_NE(nullptr, hWnd);
        posts.push_back({hWnd, uMsg, wParam, lParam});
        if (uMsg == WM_CERT_EXPIRY_ALERT) {
            // What the announcement window does: copy, then free.
            wchar_t* pwszNotice = reinterpret_cast<wchar_t*>(lParam);
            notices.emplace_back(pwszNotice);
            FreeCertExpiryNotice(pwszNotice);
        }
        return TRUE;
    }

    // Counts recorded posts of uMsg, to any window when hWnd is NULL or only to hWnd otherwise;
    // the bool adds as 0 or 1.
    size_t Count(UINT uMsg, HWND hWnd = NULL) const
    {
        size_t n = 0;
        for (const Post& p : posts) {
            n += p.uMsg == uMsg && (hWnd == NULL || p.hWnd == hWnd);
        }
        return n;
    }
};

class NotificationPassTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // All events are manual-reset so IsSet can read them repeatedly; the key arrival event
        // starts signalled, so the first pass of every test reads the keys. Scan and repair events
        // stay NULL unless a test creates them.
        m_hTerminate = CreateEventW(NULL, TRUE, FALSE, NULL);
        m_notify.hMainWindow = kMain;
        m_notify.hTerminateEvent = m_hTerminate;
        m_notify.hNetworkKnownEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        m_notify.hKeyArrivalEvent = CreateEventW(NULL, TRUE, TRUE, NULL);
        m_notify.hKeyRemovalEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        // The pass starts from this entry configuration and points at its own copy once a read
        // succeeds.
        m_notify.pBasicServerConfig = &m_entryBasicConfig;
        m_update.hTerminateEvent = m_hTerminate;
        m_update.hCheckEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
        m_update.hMainWindow = kMain;
        // The update context sees the tray window through a pointer into the tray context, so both
        // share one value.
        m_update.phTrayWindow = &m_tray.hTrayWindow;
        m_tray.hTerminateEvent = m_hTerminate;
        m_tray.hMainWindow = kMain;
        m_tray.hTrayWindow = kTray;
        m_tray.hAnnounceWindow = kAnnounce;
        m_param = {&m_notify, &m_update, &m_tray, &m_settings};
    }
    void TearDown() override
    {
        // Scan and repair events may still be NULL here, hence the check before closing.
        for (HANDLE h : {m_hTerminate, m_notify.hNetworkKnownEvent, m_notify.hKeyArrivalEvent,
                         m_notify.hKeyRemovalEvent, m_update.hCheckEvent, m_notify.hScanRequestEvent,
                         m_notify.hRepairRequestEvent}) {
            if (h != NULL) {
                CloseHandle(h);
            }
        }
    }

    // One pass at the start tick plus ms.
    void PassAt(DWORD ms)
    {
        // Ticks are offsets from m_startTick, so a start near the top of the DWORD range makes the
        // same offsets cross the wrap.
        m_hooks.tick = m_startTick + ms;
        NotificationPass(m_param, m_state, m_hooks);
    }
    // Passes every 2000 ms from..to (inclusive), as the thread makes them.
    void PassesFromTo(DWORD fromMs, DWORD toMs)
    {
        // With a 2000 ms step, 6000 to 20000 makes eight passes.
        for (DWORD ms = fromMs; ms <= toMs; ms += NOTIFY_PASS_WAIT_MS) {
            PassAt(ms);
        }
    }
    std::vector<DWORD> Relative(const std::vector<DWORD>& ticks) const
    {
        std::vector<DWORD> out;
        for (DWORD t : ticks) {
            // Unsigned subtraction undoes the wrap, so offsets stay right when m_startTick lies
            // near the top of the range.
            out.push_back(t - m_startTick);
        }
        return out;
    }

    DWORD m_startTick = 5000;
    HANDLE m_hTerminate = NULL;
    BasicServerConfig m_entryBasicConfig;
    UserSettings m_settings = {};
    NotificationContext m_notify;
    UpdateThreadContext m_update;
    TrayThreadContext m_tray;
    NotificationThreadParam m_param;
    // Timers and flags the pass keeps between calls; a test that starts over assigns a fresh one.
    NotificationState m_state;
    FakeNotifyHooks m_hooks;
};

TEST_F(NotificationPassTest, ConnectivityAtOnceThenFiveSecondsAfterFailureAndTwentyMinutesAfterSuccess)
{
    // Any failure counts as not connected, and the next test is then due 5000 ms later.
    m_hooks.connectResult = static_cast<HRESULT>(0x80072EFD);
    PassAt(0);
    ASSERT_EQ(1u, m_hooks.connectTicks.size());
    EXPECT_EQ(L"https://ebank.varden.test:9444", m_hooks.connectUrls[0]);
    EXPECT_EQ(0, m_notify.connected);
    EXPECT_TRUE(IsSet(m_notify.hNetworkKnownEvent));
    EXPECT_EQ(1u, m_hooks.Count(WM_NETWORK_STATE, kMain));

    // Only 5000 and 10000 test again: 4999 and 9999 fall one tick short of each retry.
    PassAt(4999);
    PassAt(5000);
    PassAt(9999);
    PassAt(10000);
    EXPECT_EQ((std::vector<DWORD>{0, 5000, 10000}), Relative(m_hooks.connectTicks));
    // Still down: nothing new to tell the main window.
    EXPECT_EQ(1u, m_hooks.Count(WM_NETWORK_STATE));

    m_hooks.connectResult = S_OK;
    PassAt(15000);
    EXPECT_EQ(1, m_notify.connected);
    EXPECT_EQ(2u, m_hooks.Count(WM_NETWORK_STATE));
    // After success the retry interval becomes NOTIFY_CONNECTED_RETEST_MS; one tick short makes no
    // test, leaving four.
    PassAt(15000 + NOTIFY_CONNECTED_RETEST_MS - 1);
    EXPECT_EQ(4u, m_hooks.connectTicks.size());
    PassAt(15000 + NOTIFY_CONNECTED_RETEST_MS);
    EXPECT_EQ(5u, m_hooks.connectTicks.size());
    EXPECT_EQ(2u, m_hooks.Count(WM_NETWORK_STATE));

    // Losing the connection is a change and is posted; the loop below shows the posts carry zero
    // in both parameters, so the state itself is read from m_notify.connected.
    m_hooks.connectResult = E_FAIL;
    PassAt(15000 + 2 * NOTIFY_CONNECTED_RETEST_MS);
    EXPECT_EQ(0, m_notify.connected);
    EXPECT_EQ(3u, m_hooks.Count(WM_NETWORK_STATE));
    for (const Post& p : m_hooks.posts) {
        if (p.uMsg == WM_NETWORK_STATE) {
            EXPECT_EQ(0u, p.wParam);
            EXPECT_EQ(0, p.lParam);
        }
    }
}

TEST_F(NotificationPassTest, TimersSurviveTheTickCountWrap)
{
    // Starts 1000 ticks before the wrap, at 0xFFFFFC18, so the 20-minute retest lands at tick
    // 1199000 after it.
    m_startTick = 0xFFFFFFFF - 999;
    PassAt(0);   // connected: next test 20 minutes later, across the wrap
    // The tick drops from near the maximum to small values between offsets 0 and 2000, yet none of
    // these passes retests the connection.
    PassesFromTo(2000, 600000);
    EXPECT_EQ(1u, m_hooks.connectTicks.size());
    PassAt(NOTIFY_CONNECTED_RETEST_MS);
    EXPECT_EQ(2u, m_hooks.connectTicks.size());
    // The update due came once, at three minutes, not at the wrap.
    EXPECT_EQ(1, m_hooks.writeConfigCalls);
}

TEST_F(NotificationPassTest, WithoutMainWindowNothingIsPostedToANullHandle)
{
    // With neither main nor announce window, key reads still fill knownKeys but nothing is posted.
    m_notify.hMainWindow = NULL;
    m_tray.hAnnounceWindow = NULL;
    m_hooks.keys = {USBKeyCSPInfo{1, L"K1"}};
    PassAt(0);
    EXPECT_TRUE(m_hooks.posts.empty());
    EXPECT_EQ(1u, m_notify.knownKeys.size());
}

TEST_F(NotificationPassTest, ServerTimeWhenConnectedThenHourly)
{
    m_hooks.connectResult = E_FAIL;
    PassAt(0);
    EXPECT_TRUE(m_hooks.serverTimeTicks.empty());   // not while disconnected

    m_hooks.connectResult = S_OK;
    m_hooks.serverTimeResult = E_FAIL;
    // The retest is due 5000 after the failure at 0, succeeds at 6000, and the server time is
    // asked in that same pass.
    PassAt(6000);
    PassAt(8000);   // failed: asked again while connected
    EXPECT_EQ((std::vector<DWORD>{6000, 8000}), Relative(m_hooks.serverTimeTicks));

    m_hooks.serverTimeResult = S_OK;
    PassAt(10000);
    PassAt(12000);
    // Success at 10000 puts the next ask NOTIFY_SERVER_TIME_MS later; the passes at 12000 and one
    // tick short ask nothing, leaving three.
    PassAt(10000 + NOTIFY_SERVER_TIME_MS - 1);
    EXPECT_EQ(3u, m_hooks.serverTimeTicks.size());
    PassAt(10000 + NOTIFY_SERVER_TIME_MS);
    EXPECT_EQ(4u, m_hooks.serverTimeTicks.size());

    // The key check judges certificates by the server's time carried forward.
    SetEvent(m_notify.hKeyArrivalEvent);
    PassAt(10000 + NOTIFY_SERVER_TIME_MS + 30000);
    // The reference is the server time plus the 30000 ms since it was read, in 100-ns units: 30000
    // times 10000 is 300000000.
    EXPECT_EQ(Ull(m_hooks.serverTime) + 30000ULL * 10000ULL, Ull(m_hooks.keyReference));
}

TEST_F(NotificationPassTest, ReferenceTimeAdvancesWithoutServer)
{
    m_hooks.connectResult = E_FAIL;
    PassAt(0);
    // With no server time the reference starts at the system UTC clock.
    EXPECT_EQ(Ull(m_hooks.utcNow), Ull(m_hooks.keyReference));
    SetEvent(m_notify.hKeyRemovalEvent);
    PassAt(3 * 86400000u);   // three days later
    // Three days of ticks are 3 times 864000000000 units of 100 ns, added to the first reference
    // although utcNow itself never moved.
    EXPECT_EQ(Ull(m_hooks.utcNow) + 3ULL * 864000000000ULL, Ull(m_hooks.keyReference));
}

TEST_F(NotificationPassTest, BasicConfigurationRetriedUntilReadThenUsedForKeys)
{
    // Two failures, then success: reads at 0 and 2000 fail, and the one at 4000 fills
    // stThreadBasicConfig and the pointer moves to it.
    m_hooks.basicConfigResults = {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), E_FAIL};
    m_hooks.basicConfig.CertWarningSpan = 720;
    PassAt(0);
    EXPECT_EQ(0u, m_hooks.keyHours);   // nothing read yet
    EXPECT_EQ(&m_entryBasicConfig, m_notify.pBasicServerConfig);
    PassAt(2000);
    EXPECT_EQ(&m_entryBasicConfig, m_notify.pBasicServerConfig);
    PassAt(4000);
    EXPECT_EQ(&m_notify.stThreadBasicConfig, m_notify.pBasicServerConfig);
    EXPECT_EQ(720, m_notify.pBasicServerConfig->CertWarningSpan);
    PassesFromTo(6000, 20000);
    // No read follows the first success: three calls in all across passes to 20000.
    EXPECT_EQ(3, m_hooks.basicConfigCalls);
    SetEvent(m_notify.hKeyArrivalEvent);
    PassAt(22000);
    // CertWarningSpan 720 reaches the key read as the warning hours.
    EXPECT_EQ(720u, m_hooks.keyHours);
}

// Builds one key of type 1 holding a single certificate whose NotAfter comes from a 100-ns count
// converted to SYSTEMTIME; DisplayText is the name the expiry notice quotes.
USBKeyCSPInfo KeyWithExpiringCert(const wchar_t* sn, ULONGLONG notAfter)
{
    USBKeyCSPInfo key;
    key.Type = 1;
    key.KeySN = sn;
    USBKeyCertificateInfo cert;
    cert.CommonName = L"Alice";
    cert.DisplayText = std::wstring(L"Alice, SN=") + sn;
    FILETIME ft = Ft(notAfter);
    FileTimeToSystemTime(&ft, &cert.NotAfter);
    cert.TimeState = 1;
    key.Certificates.push_back(cert);
    return key;
}

TEST_F(NotificationPassTest, KeysReadOnEventsWithNoticeForNewKeysOnly)
{
    // The notice text is compared in English, so the language is fixed before the first pass.
    SetLanguageIndex(LANGUAGE_ENGLISH);
    m_hooks.serverTimeResult = E_FAIL;   // days counted from the system clock
    // First pass: the arrival event starts signalled, no key inserted.
    PassAt(0);
    EXPECT_EQ(1u, m_hooks.keyTicks.size());
    // The pass resets the arrival event after reading, so one signal makes one read.
    EXPECT_FALSE(IsSet(m_notify.hKeyArrivalEvent));
    EXPECT_EQ(0u, m_hooks.Count(WM_KEYLIST_CHANGED));
    EXPECT_EQ(1u, m_hooks.Count(WM_REFRESH_KEY_COMBO, kCombo1043));
    EXPECT_EQ(1u, m_hooks.Count(WM_REFRESH_KEY_COMBO, kCombo1049));
    // Each selector refresh carries wParam 0 and lParam 1.
    for (const Post& p : m_hooks.posts) {
        if (p.uMsg == WM_REFRESH_KEY_COMBO) {
            EXPECT_EQ(0u, p.wParam);
            EXPECT_EQ(1, p.lParam);
        }
    }
    PassAt(2000);
    EXPECT_EQ(1u, m_hooks.keyTicks.size());   // no event, no read

    // A key with a certificate that expires in three days arrives.
    m_hooks.keys = {KeyWithExpiringCert(L"K1", Ull(m_hooks.utcNow) + 3 * 864000000000ULL)};
    SetEvent(m_notify.hKeyArrivalEvent);
    PassAt(4000);
    EXPECT_FALSE(IsSet(m_notify.hKeyArrivalEvent));
    EXPECT_EQ(1u, m_hooks.Count(WM_KEYLIST_CHANGED, kPage402));
    EXPECT_EQ(1u, m_hooks.Count(WM_KEYLIST_CHANGED, kPage403));
    ASSERT_EQ(1u, m_hooks.notices.size());
    EXPECT_EQ(L"Certificate [Alice, SN=K1] will expire, it remains [3] days.", m_hooks.notices[0]);
    for (const Post& p : m_hooks.posts) {
        if (p.uMsg == WM_CERT_EXPIRY_ALERT) {
            EXPECT_EQ(kAnnounce, p.hWnd);
            EXPECT_EQ(reinterpret_cast<WPARAM>(kMain), p.wParam);
        }
    }
    ASSERT_EQ(1u, m_notify.knownKeys.size());
    EXPECT_EQ(L"K1", m_notify.knownKeys[0].KeySN);

    // A removal elsewhere, same key still in: the list is read and passed on
    // again, but the known key is not announced twice.
    SetEvent(m_notify.hKeyRemovalEvent);
    PassAt(6000);
    EXPECT_FALSE(IsSet(m_notify.hKeyRemovalEvent));
    EXPECT_EQ(1u, m_hooks.notices.size());
    EXPECT_EQ(2u, m_hooks.Count(WM_KEYLIST_CHANGED, kPage402));

    // The key leaves: the empty list replaces the known one.
    m_hooks.keys.clear();
    SetEvent(m_notify.hKeyRemovalEvent);
    PassAt(8000);
    EXPECT_TRUE(m_notify.knownKeys.empty());
    EXPECT_EQ(3u, m_hooks.Count(WM_KEYLIST_CHANGED, kPage403));
    EXPECT_EQ(4u, m_hooks.Count(WM_REFRESH_KEY_COMBO, kCombo1043));

    // A failed read keeps the known list and only refreshes the selectors.
    m_hooks.keys = {KeyWithExpiringCert(L"K2", Ull(m_hooks.utcNow) + 864000000000ULL)};
    // The read fails even though keys holds an entry, because the hook copies keys only on
    // success.
    m_hooks.keysResult = E_FAIL;
    SetEvent(m_notify.hKeyArrivalEvent);
    PassAt(10000);
    EXPECT_FALSE(IsSet(m_notify.hKeyArrivalEvent));
    EXPECT_TRUE(m_notify.knownKeys.empty());
    EXPECT_EQ(3u, m_hooks.Count(WM_KEYLIST_CHANGED, kPage403));
    EXPECT_EQ(5u, m_hooks.Count(WM_REFRESH_KEY_COMBO, kCombo1043));
}

TEST_F(NotificationPassTest, NoticeNotPostedWhileMainWindowIsGone)
{
    m_hooks.mainIsWindow = false;
    // The signalled arrival event makes the first pass read this key; with kMain not a window the
    // alert is withheld, yet the key is still recorded as known.
    m_hooks.keys = {KeyWithExpiringCert(L"K1", Ull(m_hooks.utcNow) + 864000000000ULL)};
    PassAt(0);
    EXPECT_EQ(0u, m_hooks.Count(WM_CERT_EXPIRY_ALERT));
    EXPECT_EQ(1u, m_notify.knownKeys.size());
}

TEST_F(NotificationPassTest, UpdateDueAfterThreeMinutesThenHourly)
{
    // An empty stored time is always due, so the first test at NOTIFY_UPDATE_FIRST_MS sets the
    // check.
    wcscpy(m_settings.LastUpdateTime, L"");
    m_settings.UpdateInterval = 0;
    // Passes up to one step before the first delay, none of which tests for an update.
    PassesFromTo(0, NOTIFY_UPDATE_FIRST_MS - 2000);
    EXPECT_FALSE(IsSet(m_update.hCheckEvent));
    EXPECT_EQ(0, m_hooks.writeConfigCalls);

    PassAt(NOTIFY_UPDATE_FIRST_MS);
    EXPECT_TRUE(IsSet(m_update.hCheckEvent));
    // A check the pass starts itself sets askBeforeUpdate to 1.
    EXPECT_EQ(1, m_update.askBeforeUpdate);
    // The new stored time is local now in fourteen digits, written both to the settings and
    // through WriteCustomConfig.
    EXPECT_EQ(std::wstring(L"20261213100000"), m_settings.LastUpdateTime);
    EXPECT_EQ(1, m_hooks.writeConfigCalls);
    EXPECT_EQ(L"20261213100000", m_hooks.writtenUpdateTime);

    // The update thread handles it and resets the event.
    ResetEvent(m_update.hCheckEvent);
    m_update.askBeforeUpdate = 0;
    // One day later by the clock, but the next test is an hour after the last.
    m_hooks.localNow.wDay = 14;
    PassAt(NOTIFY_UPDATE_FIRST_MS + NOTIFY_UPDATE_REPEAT_MS - 1);
    EXPECT_FALSE(IsSet(m_update.hCheckEvent));
    PassAt(NOTIFY_UPDATE_FIRST_MS + NOTIFY_UPDATE_REPEAT_MS);
    EXPECT_TRUE(IsSet(m_update.hCheckEvent));
    // Only the day moved, so the stored time becomes 20261214100000.
    EXPECT_EQ(std::wstring(L"20261214100000"), m_settings.LastUpdateTime);
    EXPECT_EQ(2, m_hooks.writeConfigCalls);

    // Not due an hour later: nothing set, nothing saved.
    ResetEvent(m_update.hCheckEvent);
    // The stored time now equals local now, so no day has passed under the daily interval.
    PassAt(NOTIFY_UPDATE_FIRST_MS + 2 * NOTIFY_UPDATE_REPEAT_MS);
    EXPECT_FALSE(IsSet(m_update.hCheckEvent));
    EXPECT_EQ(2, m_hooks.writeConfigCalls);
}

TEST_F(NotificationPassTest, AShorterFirstDelayMovesOnlyTheFirstUpdateTest)
{
    // dwFirstUpdateDueMs replaces only the first delay; with 3000 the pass at 2000 is early and
    // the one at 4000 is the first at or past it.
    m_param.dwFirstUpdateDueMs = 3000;
    wcscpy(m_settings.LastUpdateTime, L"");
    PassAt(0);
    PassAt(2000);
    EXPECT_FALSE(IsSet(m_update.hCheckEvent));
    PassAt(4000);
    EXPECT_TRUE(IsSet(m_update.hCheckEvent));
    EXPECT_EQ(1, m_update.askBeforeUpdate);
    EXPECT_EQ(std::wstring(L"20261213100000"), m_settings.LastUpdateTime);

    // The repeat keeps its hour.
    ResetEvent(m_update.hCheckEvent);
    m_hooks.localNow.wDay = 14;
    PassAt(4000 + NOTIFY_UPDATE_REPEAT_MS - 1);
    EXPECT_FALSE(IsSet(m_update.hCheckEvent));
    // The repeat counts NOTIFY_UPDATE_REPEAT_MS from the pass that set the check, 4000, not from
    // the configured delay.
    PassAt(4000 + NOTIFY_UPDATE_REPEAT_MS);
    EXPECT_TRUE(IsSet(m_update.hCheckEvent));
}

TEST_F(NotificationPassTest, UpdateDueLeavesARunningCheckAlone)
{
    wcscpy(m_settings.LastUpdateTime, L"20991231000000");   // in the future: due
    SetEvent(m_update.hCheckEvent);                         // a check the user asked for
    PassAt(0);
    PassAt(NOTIFY_UPDATE_FIRST_MS);
    // With the check event already set, the due pass neither asks, nor stores a time, nor writes
    // the configuration.
    EXPECT_EQ(0, m_update.askBeforeUpdate);
    EXPECT_EQ(std::wstring(L"20991231000000"), m_settings.LastUpdateTime);
    EXPECT_EQ(0, m_hooks.writeConfigCalls);

    // Weekly: a week and a second old is due.
    ResetEvent(m_update.hCheckEvent);
    m_settings.UpdateInterval = 1;
    wcscpy(m_settings.LastUpdateTime, L"20261206095959");
    // The next test comes NOTIFY_UPDATE_REPEAT_MS after the first, now with the event clear;
    // 2026-12-06 09:59:59 lies a week and a second before local now.
    PassAt(NOTIFY_UPDATE_FIRST_MS + NOTIFY_UPDATE_REPEAT_MS);
    EXPECT_TRUE(IsSet(m_update.hCheckEvent));
}

TEST_F(NotificationPassTest, EssentialCheckOnceAfterFiveMinutesWhileNoScanIsRequested)
{
    m_hooks.keyDriverState = 4;
    PassesFromTo(0, NOTIFY_ESSENTIAL_AFTER_MS + 10000);
    EXPECT_TRUE(m_hooks.essentialTicks.empty());   // the scan page has no events yet

    // While either request event is set the check waits; it runs on the first pass where both
    // exist and are clear.
    m_notify.hScanRequestEvent = CreateEventW(NULL, TRUE, TRUE, NULL);   // a scan is requested
    m_notify.hRepairRequestEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS + 12000);
    EXPECT_TRUE(m_hooks.essentialTicks.empty());
    ResetEvent(m_notify.hScanRequestEvent);
    SetEvent(m_notify.hRepairRequestEvent);
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS + 14000);
    EXPECT_TRUE(m_hooks.essentialTicks.empty());

    ResetEvent(m_notify.hRepairRequestEvent);
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS + 16000);
    ASSERT_EQ(1u, m_hooks.essentialTicks.size());
    ASSERT_EQ(1u, m_hooks.Count(WM_COMPONENT_ALERT, kAnnounce));
    for (const Post& p : m_hooks.posts) {
        if (p.uMsg == WM_COMPONENT_ALERT) {
            EXPECT_EQ(reinterpret_cast<WPARAM>(kMain), p.wParam);
            const ComponentAlert* pAlert = reinterpret_cast<const ComponentAlert*>(p.lParam);
            EXPECT_EQ(4u, pAlert->dwKeyDriverState);
            EXPECT_EQ(1u, pAlert->dwPluginState);
            EXPECT_EQ(1u, pAlert->dwAlert);
        }
    }
    // The check does not repeat in the following minute of passes.
    PassesFromTo(NOTIFY_ESSENTIAL_AFTER_MS + 18000, NOTIFY_ESSENTIAL_AFTER_MS + 60000);
    EXPECT_EQ(1u, m_hooks.essentialTicks.size());
}

TEST_F(NotificationPassTest, EssentialCheckNotBeforeFiveMinutesAndQuietWhenNormal)
{
    m_notify.hScanRequestEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    m_notify.hRepairRequestEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    PassAt(0);
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS - 1);
    EXPECT_TRUE(m_hooks.essentialTicks.empty());
    // Runs exactly at NOTIFY_ESSENTIAL_AFTER_MS, one tick after the early pass.
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS);
    EXPECT_EQ(1u, m_hooks.essentialTicks.size());
    // Both states at 1 raise no alert.
    EXPECT_EQ(0u, m_hooks.Count(WM_COMPONENT_ALERT));

    // A template that cannot be read also ends the task.
    NotificationState fresh;
    // A fresh NotificationState restarts every timer, so offset 0 begins the wait again.
    m_state = fresh;
    m_hooks.essentialResult = E_FAIL;
    m_hooks.pluginState = 3;
    PassAt(0);
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS);
    PassAt(NOTIFY_ESSENTIAL_AFTER_MS + 2000);
    // A failed check is not retried: the pass 2000 later adds no call, so two in all, and nothing
    // is posted despite plugin state 3.
    EXPECT_EQ(2u, m_hooks.essentialTicks.size());
    EXPECT_EQ(0u, m_hooks.Count(WM_COMPONENT_ALERT));
}

// The thread itself: passes until the terminate event, then the known keys
// are freed. The event comes during the first pass (while the keys are read),
// so the thread must end at its wait after that pass instead of sitting out
// the pass interval.
TEST_F(NotificationPassTest, ThreadEndsOnTerminateAndFreesKnownKeys)
{
    // Runs on the real tick count and sets the terminate event from inside the first key read,
    // noting when, so the test can measure how long the thread took to stop after that.
    class TerminatingHooks : public FakeNotifyHooks {
    public:
        HANDLE hTerminate = NULL;
        ULONGLONG ullTerminated = 0;   // when the event was set
        DWORD GetTickCount() override { return ::GetTickCount(); }
        HRESULT GetAllInsertUSBKeyCSPInfo(const FILETIME* pReferenceTime, DWORD dwWarningHours,
                                          USBKeyCSPInfoList& list) override
        {
            const HRESULT hr = FakeNotifyHooks::GetAllInsertUSBKeyCSPInfo(pReferenceTime, dwWarningHours, list);
            if (ullTerminated == 0) {
                ullTerminated = GetTickCount64();
                SetEvent(hTerminate);
            }
            return hr;
        }
    } hooks;
    hooks.hTerminate = m_hTerminate;
    hooks.keys = {USBKeyCSPInfo{1, L"K1"}};
    DWORD dwResult = 99;
    // join returns only once the thread ends, so a thread that ignores the terminate event hangs
    // the test.
    std::thread worker([&] { dwResult = RunNotificationThread(m_param, hooks); });
    worker.join();
    ASSERT_NE(0u, hooks.ullTerminated) << "the first pass read the keys";
    EXPECT_LT(GetTickCount64() - hooks.ullTerminated, static_cast<ULONGLONG>(NOTIFY_PASS_WAIT_MS))
        << "the thread waited out its pass interval instead of its terminate event";
    EXPECT_EQ(0u, dwResult);
    EXPECT_EQ(1u, hooks.keyTicks.size()) << "no second pass after the terminate event";
    EXPECT_EQ(1u, hooks.connectTicks.size());
    // Ending frees the known keys, leaving the list empty although the first pass recorded K1.
    EXPECT_TRUE(m_notify.knownKeys.empty());
}

// ---- The update thread ----------------------------------------------------------------------

class FakeUpdateHooks : public IUpdateThreadHooks {
public:
    // Results for the next check and download, changed together through Set under the mutex while
    // the thread runs.
    HRESULT checkResult = S_OK;
    BOOL needUpdate = FALSE;
    HRESULT downloadResult = S_OK;
    int downloads = 0;
    size_t downloadedEntries = 0;

    // When an update is needed, returns two default entries, which the download later records as
    // downloadedEntries.
    HRESULT CheckRemedraUpdates(LPCWSTR lpwUrl, BOOL* pbNeedUpdate, std::vector<RemedraFileEntry>& list) override
    {
        EXPECT_STREQ(L"https://download.example/perdemo", lpwUrl);
        std::lock_guard<std::mutex> lock(m_mutex);
        *pbNeedUpdate = needUpdate;
        if (needUpdate) {
            list.resize(2);
        }
        return checkResult;
    }
    HRESULT DownloadRemedraUpdates(LPCWSTR, const std::vector<RemedraFileEntry>& list) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++downloads;
        downloadedEntries = list.size();
        return downloadResult;
    }
    LPCWSTR DownloadServerUrl() override { return L"https://download.example/perdemo"; }
    // Only kMain and kTray count as windows, and the closing posts go to each.
    BOOL IsWindow(HWND hWnd) override { return hWnd == kMain || hWnd == kTray; }
    BOOL PostMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        posts.push_back({hWnd, uMsg, wParam, lParam});
        return TRUE;
    }
    std::vector<Post> Posts()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return posts;
    }
    // Clears the posts along with the new results, so each case reads only its own.
    void Set(HRESULT hrCheck, BOOL bNeed, HRESULT hrDownload)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        checkResult = hrCheck;
        needUpdate = bNeed;
        downloadResult = hrDownload;
        posts.clear();
    }

private:
    // Guards the results and posts, which both the update thread and the test thread touch.
    std::mutex m_mutex;
    std::vector<Post> posts;
};

TEST(UpdateThread, OneCheckPerRequestWithItsStatesThenCloseOnTerminate)
{
    UpdateThreadContext ctx;
    TrayThreadContext tray;
    tray.hTrayWindow = kTray;
    ctx.hTerminateEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
    ctx.hMainWindow = kMain;
    ctx.phTrayWindow = &tray.hTrayWindow;
    FakeUpdateHooks hooks;
    // The thread creates ctx.hCheckEvent itself, so the test waits for it before signalling.
    std::thread worker([&] { RunUpdateThread(&ctx, hooks); });
    // A failed assertion below still ends the thread before the test does.
    struct EndThread {
        HANDLE hTerminate;
        std::thread& worker;
        ~EndThread()
        {
            if (worker.joinable()) {
                SetEvent(hTerminate);
                worker.join();
            }
        }
    } endThread{ctx.hTerminateEvent, worker};
    ASSERT_TRUE(WaitUntil([&] { return ctx.hCheckEvent != NULL; })) << "the thread made no check event";

    struct Case {
        const char* name;
        HRESULT hrCheck;
        BOOL bNeed;
        LONG ask;
        HRESULT hrDownload;
        std::vector<LPARAM> states;
        bool balloonClick;
    };
    // Expected WM_UPDATE_STATE values in post order, and whether a balloon click follows them; the
    // click comes only when an update is needed and askBeforeUpdate is 0.
    const Case kCases[] = {
        {"network error", static_cast<HRESULT>(0x80072EFD), FALSE, 0, S_OK, {2, 10}, false},
        {"already the latest", S_OK, FALSE, 1, S_OK, {2, 11}, false},
        {"update, ask first", S_OK, TRUE, 1, S_OK, {2, 3, 12}, false},
        {"update at once", S_OK, TRUE, 0, S_OK, {2, 3, 13}, true},
        {"download failed, still offered", S_OK, TRUE, 1, E_FAIL, {2, 3, 12}, false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        hooks.Set(c.hrCheck, c.bNeed, c.hrDownload);
        // Set before the event, since the thread reads it while handling the request.
        ctx.askBeforeUpdate = c.ask;
        SetEvent(ctx.hCheckEvent);
        // Done when the thread has reset the event and waits again: it resets
        // the event after its last post and says "waiting" only at the top of
        // its loop, so every post of this request is in by then.
        ASSERT_TRUE(WaitUntil([&] { return !IsSet(ctx.hCheckEvent) && ctx.state == UPDATE_STATE_WAITING; }))
            << "the request was not handled";
        std::vector<LPARAM> states;
        bool bClick = false;
        for (const Post& p : hooks.Posts()) {
            EXPECT_EQ(kTray, p.hWnd);
            EXPECT_EQ(0u, p.wParam);
            if (p.uMsg == WM_UPDATE_STATE) {
                EXPECT_FALSE(bClick);   // the click comes last
                states.push_back(p.lParam);
            } else if (p.uMsg == WM_TRAY_NOTIFY) {
                EXPECT_EQ(TRAY_BALLOON_CLICK, p.lParam);
                bClick = true;
            } else {
                ADD_FAILURE() << "message " << p.uMsg;
            }
        }
        EXPECT_EQ(c.states, states);
        EXPECT_EQ(c.balloonClick, bClick);
    }
    // Three cases needed an update, so three downloads, the failed one included, each of the two
    // entries.
    EXPECT_EQ(3, hooks.downloads);
    EXPECT_EQ(2u, hooks.downloadedEntries);

    hooks.Set(S_OK, FALSE, S_OK);
    // On terminate the thread posts WM_CLOSE with lParam 1 to main then tray, and closes and
    // clears its check event.
    SetEvent(ctx.hTerminateEvent);
    worker.join();
    const std::vector<Post> posts = hooks.Posts();
    ASSERT_EQ(2u, posts.size());
    for (const Post& p : posts) {
        EXPECT_EQ(static_cast<UINT>(WM_CLOSE), p.uMsg);
        EXPECT_EQ(0u, p.wParam);
        EXPECT_EQ(1, p.lParam);
    }
    EXPECT_EQ(kMain, posts[0].hWnd);
    EXPECT_EQ(kTray, posts[1].hWnd);
    EXPECT_EQ(nullptr, ctx.hCheckEvent);
    CloseHandle(ctx.hTerminateEvent);
}

TEST(UpdateThread, TerminateWithoutWindowsPostsNothing)
{
    UpdateThreadContext ctx;
    // The terminate event starts signalled, so the thread returns at once; with no windows in the
    // context, no WM_CLOSE is posted.
    ctx.hTerminateEvent = CreateEventW(NULL, TRUE, TRUE, NULL);
    FakeUpdateHooks hooks;
    EXPECT_EQ(0u, RunUpdateThread(&ctx, hooks));
    EXPECT_TRUE(hooks.Posts().empty());
    EXPECT_EQ(nullptr, ctx.hCheckEvent);
    CloseHandle(ctx.hTerminateEvent);
}

}  // namespace
