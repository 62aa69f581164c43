// The certificate pages as objects with their windows and workers, without a
// USB key: the window thread's checks and reports, the worker's answer when no
// key is inserted, the renew page's list without a server configuration, the
// identifying-code picture from the demo bank, and a page that ends promptly
// with its worker. They need a display (ui_cert_page_window_tests gives them
// one): a window that cannot be made fails the test.
#include "ui/PageCertRenew.h"
#include "ui/PageCertRetrieve.h"

#include "core/Settings.h"
#include "support/Display.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <tlhelp32.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

// The report line's colours as the customer sees them: red for a failure,
// green for progress and success.
constexpr COLORREF kRed = 0x000000FE;
constexpr COLORREF kGreen = 0x0018B075;

// Pumps the thread's messages until the condition holds; false when it still
// does not after ms (a limit for a hung page, far beyond a loaded machine's
// worst). The workers report by posted messages, so the thread sleeps until
// one comes; conditions that a worker changes without a message are looked
// at again at least every 50 ms.
template <typename Condition>
bool PumpUntil(Condition condition, DWORD ms = 60000)
{
    const ULONGLONG ullEnd = GetTickCount64() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (condition())
            return true;
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullEnd)
            return false;
        MsgWaitForMultipleObjectsEx(0, NULL, static_cast<DWORD>(std::min<ULONGLONG>(50, ullEnd - ullNow)),
                                    QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    }
}

class CertPageWindow : public testing::Test {
protected:
    void SetUp() override
    {
        CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
        m_dwLanguage = GetLanguageIndex();
        SetLanguageIndex(LANGUAGE_ENGLISH);
        m_parent = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 700, 500, NULL, NULL,
                                   GetModuleHandleW(NULL), NULL);
        const DWORD dwError = GetLastError();
        ASSERT_WINDOW_MADE(m_parent, dwError);
    }
    void TearDown() override
    {
        if (m_parent != NULL)
            DestroyWindow(m_parent);
        SetLanguageIndex(m_dwLanguage);
        CoUninitialize();
    }

    HWND m_parent = NULL;
    DWORD m_dwLanguage = 0;
};

RetrieveRequestInputs GoodInputs()
{
    RetrieveRequestInputs inputs;
    inputs.identityId = L"110101199003074518";
    inputs.cardId = L"6222020200112233445";
    inputs.passwordValue = L"c2VhbGVk";
    inputs.identifyingCode = L"a1B2";
    return inputs;
}

TEST_F(CertPageWindow, RetrieveInputErrorsAreReportedInOrderWithoutTheWorker)
{
    CCertRetrievePage page;
    page.SetServerUrl(L"https://127.0.0.1:1");
    ASSERT_NE(HWND(NULL), page.Create(GetModuleHandleW(NULL), m_parent, nullptr));
    struct Case {
        void (*change)(RetrieveRequestInputs&, bool&);
        int state;
    };
    const Case cases[] = {
        {[](RetrieveRequestInputs& i, bool&) { i.identityId = L"11010119900307451"; }, 5},
        {[](RetrieveRequestInputs& i, bool&) { i.cardId = std::wstring(36, L'6'); }, 6},
        {[](RetrieveRequestInputs&, bool& f) { f = false; }, 15},
        {[](RetrieveRequestInputs& i, bool&) { i.passwordValue.clear(); }, 16},
        {[](RetrieveRequestInputs& i, bool&) { i.identifyingCode = L"a1-2"; }, 11},
        {[](RetrieveRequestInputs& i, bool&) { i.identifyingCode = L"a1B2c"; }, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        RetrieveRequestInputs inputs = GoodInputs();
        bool bFormat = true;
        c.change(inputs, bFormat);
        page.RequestSmsCode(inputs, bFormat);
        EXPECT_EQ(c.state, page.ReportState());
        EXPECT_EQ(S_OK, page.ReportCode());
        EXPECT_EQ(kRed, page.ReportColor());
        EXPECT_FALSE(page.IsSignalled(RETRIEVE_EVENT_SMS));
    }
    // The SMS code is checked before the download is asked for.
    page.RequestDownload(L"12345");
    EXPECT_EQ(14, page.ReportState());
    EXPECT_FALSE(page.IsSignalled(RETRIEVE_EVENT_DOWNLOAD));
    EXPECT_EQ(L"SMS verification code is error. Please input again...", page.ReportText());
    EXPECT_EQ(kRed, page.ReportColor());
}

TEST_F(CertPageWindow, RetrieveWithoutAKeyEndsInState1AndOpensTheInputsAgain)
{
    TraceCapture capture;
    CCertRetrievePage page;
    page.SetServerUrl(L"https://127.0.0.1:1");
    const HWND hPage = page.Create(GetModuleHandleW(NULL), m_parent, nullptr);
    ASSERT_NE(HWND(NULL), hPage);
    page.RequestSmsCode(GoodInputs(), true);
    EXPECT_EQ(7, page.ReportState());
    EXPECT_EQ(kGreen, page.ReportColor());
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hPage, IDC_CERT_ID_NUMBER)));
    ASSERT_TRUE(PumpUntil([&] { return page.ReportState() != 7; }));
    EXPECT_EQ(1, page.ReportState());
    EXPECT_EQ(L"UKey is not ready. Please insert a UKey...", page.ReportText());
    EXPECT_EQ(kRed, page.ReportColor());
    EXPECT_NE(HRESULT(S_OK), page.ReportCode());
    ASSERT_TRUE(PumpUntil([&] { return IsWindowEnabled(GetDlgItem(hPage, IDC_CERT_ID_NUMBER)) != FALSE; }));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hPage, IDC_CERT_SMS_CODE)));
    // Nothing the customer gave reaches the trace.
    const std::wstring trace = capture.AllText();
    EXPECT_NE(std::wstring::npos, trace.find(L"FindInsertedKey")) << "the trace was recorded";
    const RetrieveRequestInputs inputs = GoodInputs();
    for (const std::wstring& secret : {inputs.identityId, inputs.cardId, inputs.passwordValue})
        EXPECT_EQ(std::wstring::npos, trace.find(secret)) << testing::PrintToString(secret);
}

TEST_F(CertPageWindow, AClickWhileARequestIsPendingChangesNothing)
{
    CCertRetrievePage page;
    page.SetServerUrl(L"https://127.0.0.1:1");
    ASSERT_NE(HWND(NULL), page.Create(GetModuleHandleW(NULL), m_parent, nullptr));
    // The worker is stopped, so the first request stays pending.
    page.Stop();
    page.RequestSmsCode(GoodInputs(), true);
    EXPECT_EQ(7, page.ReportState());
    EXPECT_TRUE(page.IsSignalled(RETRIEVE_EVENT_SMS));
    RetrieveRequestInputs bad = GoodInputs();
    bad.identityId = L"1";
    page.RequestSmsCode(bad, true);
    EXPECT_EQ(7, page.ReportState()) << "the second click was not even checked";
    page.RequestDownload(L"1234");
    EXPECT_EQ(7, page.ReportState());
    EXPECT_FALSE(page.IsSignalled(RETRIEVE_EVENT_DOWNLOAD));
    EXPECT_FALSE(page.SignalOnce(RETRIEVE_EVENT_SMS));
}

TEST_F(CertPageWindow, RenewChecksItsCodeAndNeedsAChosenCertificate)
{
    CCertRenewPage page;
    page.SetServerUrl(L"https://127.0.0.1:1");
    const HWND hPage = page.Create(GetModuleHandleW(NULL), m_parent, nullptr);
    ASSERT_NE(HWND(NULL), hPage);
    // The page lists the certificates when it is first shown: without a
    // server configuration that ends in state 23.
    ShowWindow(hPage, SW_SHOW);
    ASSERT_TRUE(PumpUntil([&] { return page.ReportState() == 23; }));
    ASSERT_TRUE(PumpUntil([&] { return !page.IsSignalled(RENEW_EVENT_LIST); }));
    EXPECT_NE(HRESULT(S_OK), page.ReportCode());
    EXPECT_EQ(-1, page.ChosenCertificate());
    page.RequestRenew(L"12-4");
    EXPECT_EQ(11, page.ReportState());
    page.RequestRenew(L"a1B2");
    EXPECT_EQ(21, page.ReportState()) << "no certificate to renew";
    EXPECT_FALSE(page.IsSignalled(RENEW_EVENT_RENEW));
    page.RequestVerify();
    EXPECT_EQ(21, page.ReportState());
    EXPECT_FALSE(page.IsSignalled(RENEW_EVENT_VERIFY));
}

// The demo bank gives the picture and its session when the page is first
// shown, and a new one when the customer asks.
TEST_F(CertPageWindow, FirstShowAndNewPictureBringAPictureWithItsSession)
{
    CCertRetrievePage page;
    page.SetServerUrl(L"https://ebank.varden.test:9444");
    const HWND hPage = page.Create(GetModuleHandleW(NULL), m_parent, nullptr);
    ASSERT_NE(HWND(NULL), hPage);
    EXPECT_EQ(L"", page.SessionId()) << "nothing is asked before the page is shown";
    ShowWindow(hPage, SW_SHOW);
    ASSERT_TRUE(PumpUntil([&] { return !page.SessionId().empty(); })) << "no picture came";
    const std::wstring first = page.SessionId();
    EXPECT_LT(first.size(), 80u);
    SendMessageW(hPage, WM_COMMAND, MAKEWPARAM(IDC_CERT_NEW_PICTURE, BN_CLICKED), 0);
    ASSERT_TRUE(PumpUntil([&] { return page.SessionId() != first; })) << "no new picture came";
    EXPECT_EQ(CERT_STATE_NONE, page.ReportState());
}

// The threads of this process, by id.
std::set<DWORD> ProcessThreads()
{
    std::set<DWORD> ids;
    const HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    EXPECT_NE(INVALID_HANDLE_VALUE, hSnapshot) << GetLastError();
    if (hSnapshot == INVALID_HANDLE_VALUE)
        return ids;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore; bMore = Thread32Next(hSnapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId())
            ids.insert(entry.th32ThreadID);
    }
    CloseHandle(hSnapshot);
    return ids;
}

// A page's end stops its worker: the worker's thread is gone when the page
// is, and the page does not sit out the 5 s it would give a worker that
// ignores the stop.
TEST_F(CertPageWindow, PagesEndPromptlyWithTheirWorkers)
{
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::set<DWORD> before = ProcessThreads();
        ULONGLONG ullStart = 0;
        std::set<DWORD> workers;
        {
            CCertRetrievePage retrieve;
            CCertRenewPage renew;
            ASSERT_NE(HWND(NULL), retrieve.Create(GetModuleHandleW(NULL), m_parent, nullptr));
            ASSERT_NE(HWND(NULL), renew.Create(GetModuleHandleW(NULL), m_parent, nullptr));
            for (DWORD id : ProcessThreads()) {
                if (before.count(id) == 0)
                    workers.insert(id);
            }
            EXPECT_LE(2u, workers.size()) << "each page runs a worker";
            ullStart = GetTickCount64();
            DestroyWindow(retrieve.Hwnd());
            DestroyWindow(renew.Hwnd());
        }
        EXPECT_LT(GetTickCount64() - ullStart, 4500u);
        const std::set<DWORD> after = ProcessThreads();
        for (DWORD id : workers)
            EXPECT_EQ(0u, after.count(id)) << "thread " << id << " still runs after its page ended";
    }
}

}  // namespace
