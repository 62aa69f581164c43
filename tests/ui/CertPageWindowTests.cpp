// The certificate pages as objects with their windows and workers, without a
// USB key: the window thread's checks and reports, the worker's answer when no
// key is inserted, the renew page's list without a server configuration, the
// identifying-code picture from the demo bank, and a page that ends promptly
// with its worker. They
// need a display: without one they skip; ui_cert_page_window_tests runs them
// under a virtual display.
#include "ui/PageCertRenew.h"
#include "ui/PageCertRetrieve.h"

#include "core/Settings.h"
#include "support/TraceCapture.h"

#include "core/Settings.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Pumps the thread's messages until the condition holds or ms pass.
template <typename Condition>
bool PumpUntil(Condition condition, DWORD ms = 20000)
{
    const DWORD start = GetTickCount();
    while (!condition()) {
        if (GetTickCount() - start > ms)
            return false;
        MSG msg;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        Sleep(10);
    }
    return true;
}

class CertPageWindow : public testing::Test {
protected:
    void SetUp() override
    {
        CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
        m_parent = CreateWindowExW(0, L"STATIC", L"host", WS_OVERLAPPEDWINDOW, 0, 0, 700, 500, NULL, NULL,
                                   GetModuleHandleW(NULL), NULL);
        if (m_parent == NULL)
            GTEST_SKIP() << "no display to create windows on (" << GetLastError() << ")";
    }
    void TearDown() override
    {
        if (m_parent != NULL)
            DestroyWindow(m_parent);
        CoUninitialize();
    }

    HWND m_parent = NULL;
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
        EXPECT_EQ(CERT_REPORT_FAILURE_COLOR, page.ReportColor());
        EXPECT_FALSE(page.IsSignalled(RETRIEVE_EVENT_SMS));
    }
    // The SMS code is checked before the download is asked for.
    page.RequestDownload(L"12345");
    EXPECT_EQ(14, page.ReportState());
    EXPECT_FALSE(page.IsSignalled(RETRIEVE_EVENT_DOWNLOAD));
    EXPECT_EQ(GetCertReportText(CertPageKind::Retrieve, 14, S_OK, L"", GetLanguageIndex()), page.ReportText());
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
    EXPECT_EQ(CERT_REPORT_SUCCESS_COLOR, page.ReportColor());
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(hPage, IDC_CERT_ID_NUMBER)));
    ASSERT_TRUE(PumpUntil([&] { return page.ReportState() != 7; }));
    EXPECT_EQ(1, page.ReportState());
    EXPECT_EQ(GetCertReportText(CertPageKind::Retrieve, 1, page.ReportCode(), L"", GetLanguageIndex()),
              page.ReportText());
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

TEST_F(CertPageWindow, PagesEndPromptlyWithTheirWorkers)
{
    for (int i = 0; i < 2; ++i) {
        const DWORD start = GetTickCount();
        {
            CCertRetrievePage retrieve;
            CCertRenewPage renew;
            ASSERT_NE(HWND(NULL), retrieve.Create(GetModuleHandleW(NULL), m_parent, nullptr));
            ASSERT_NE(HWND(NULL), renew.Create(GetModuleHandleW(NULL), m_parent, nullptr));
            DestroyWindow(retrieve.Hwnd());
            DestroyWindow(renew.Hwnd());
        }
        EXPECT_LT(GetTickCount() - start, 3000u);
    }
}

}  // namespace
