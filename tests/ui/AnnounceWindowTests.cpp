// The announcement window on the test's own thread. Windows need a display,
// which the entry ui_announce_window_tests gives them: a window that cannot
// be made fails the test.
#include "ui/AnnounceWindow.h"
#include "ui/SkinLayout.h"
#include "ui/TrayRules.h"

#include "support/Display.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// The members are initialised in declaration order, so dwError is read right after
// CreateAnnounceWindow and explains a NULL handle. The destructor destroys only a window that was
// actually made.
struct AnnounceFixture {
    HWND hWnd = CreateAnnounceWindow(GetModuleHandleW(NULL));
    DWORD dwError = GetLastError();   // why no window was made
    ~AnnounceFixture()
    {
        if (hWnd != NULL) {
            DestroyWindow(hWnd);
        }
    }
    RECT Rect() const
    {
        RECT rc = {};
        GetWindowRect(hWnd, &rc);
        return rc;
    }
    // The window is expected flush with the work area's bottom-right corner. For example, a work
    // area ending at right 1920 and bottom 1040 with a 300 by 200 window gives {1620, 840, 1920,
    // 1040}.
    static RECT ExpectedRect()
    {
        RECT rcWork = {};
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &rcWork, 0);
        return {rcWork.right - ANNOUNCE_WIDTH, rcWork.bottom - ANNOUNCE_HEIGHT, rcWork.right, rcWork.bottom};
    }
};

#define REQUIRE_WINDOW(f) ASSERT_WINDOW_MADE((f).hWnd, (f).dwError)

// Compares each edge on its own, so a failure names the edge that differs.
void ExpectRect(const RECT& want, const RECT& got)
{
    EXPECT_EQ(want.left, got.left);
    EXPECT_EQ(want.top, got.top);
    EXPECT_EQ(want.right, got.right);
    EXPECT_EQ(want.bottom, got.bottom);
}

TEST(AnnounceWindow, ComponentAlertShowsAtTheBottomRightOnlyWhenAlerted)
{
    AnnounceFixture f;
    REQUIRE_WINDOW(f);
    EXPECT_FALSE(IsWindowVisible(f.hWnd));
    // The capture starts after the window exists, so the steps it finds come from the messages
    // sent below.
    TraceCapture capture;

    ComponentAlert quiet;
    quiet.dwKeyDriverState = 2;
    quiet.dwPluginState = 1;
    quiet.dwAlert = 0;
    // SendMessageW runs the window procedure before returning, so the visibility checked on the
    // next line already reflects the message.
    SendMessageW(f.hWnd, WM_COMPONENT_ALERT, 0, reinterpret_cast<LPARAM>(&quiet));
    EXPECT_FALSE(IsWindowVisible(f.hWnd));

    ComponentAlert alert = quiet;
    alert.dwAlert = 1;
    SendMessageW(f.hWnd, WM_COMPONENT_ALERT, 0, reinterpret_cast<LPARAM>(&alert));
    EXPECT_TRUE(IsWindowVisible(f.hWnd));
    ExpectRect(AnnounceFixture::ExpectedRect(), f.Rect());
    EXPECT_TRUE(capture.FindStep(L"Announcement: 8005 8002 8004"));

    // A null record is refused, the window stays as it was.
    SendMessageW(f.hWnd, WM_COMPONENT_ALERT, 0, 0);
    EXPECT_TRUE(IsWindowVisible(f.hWnd));
    EXPECT_TRUE(capture.FindStep(L"OnComponentAlert - Check parameter"));
}

TEST(AnnounceWindow, CertificateNoticeIsCopiedAndShown)
{
    AnnounceFixture f;
    REQUIRE_WINDOW(f);
    TraceCapture capture;
    const std::wstring text = L"Certificate [CN=Zhang San] will expire, it remains [7] days.";
    // The text is allocated with new[] because, once the post succeeds, the window owns it and
    // frees it.
    wchar_t* lpwNotice = new wchar_t[text.size() + 1];
    wcscpy(lpwNotice, text.c_str());
    // Posted as the notification thread does; the window frees the text.
    ASSERT_TRUE(PostMessageW(f.hWnd, WM_CERT_EXPIRY_ALERT, 0, reinterpret_cast<LPARAM>(lpwNotice)));
    MSG msg;
    // The queue is drained so the posted message is handled on this thread before the checks.
    while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
        DispatchMessageW(&msg);
    }
    EXPECT_TRUE(IsWindowVisible(f.hWnd));
    ExpectRect(AnnounceFixture::ExpectedRect(), f.Rect());
    EXPECT_TRUE(capture.FindStep(L"Announcement: 8075 " + text));
}

TEST(AnnounceWindow, CloseAreaAndTimerHide)
{
    AnnounceFixture f;
    REQUIRE_WINDOW(f);
    ComponentAlert alert;
    alert.dwKeyDriverState = 1;
    alert.dwPluginState = 3;
    alert.dwAlert = 1;

    struct ClickCase {
        int x, y;
        bool bHides;
    };
    // The close area acts as half-open: its left and top edges are inside, while a point one left
    // of it or on its bottom edge is outside. The point (100, 80) stands for a click elsewhere on
    // the window.
    const ClickCase kClicks[] = {
        {ANNOUNCE_CLOSE_AREA.left, ANNOUNCE_CLOSE_AREA.top, true},
        {ANNOUNCE_CLOSE_AREA.right - 1, ANNOUNCE_CLOSE_AREA.bottom - 1, true},
        {ANNOUNCE_CLOSE_AREA.left - 1, ANNOUNCE_CLOSE_AREA.top, false},
        {ANNOUNCE_CLOSE_AREA.left, ANNOUNCE_CLOSE_AREA.bottom, false},
        {100, 80, false},
    };
    for (const ClickCase& c : kClicks) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // The alert is sent again before each click because an earlier click may have hidden the
        // window.
        SendMessageW(f.hWnd, WM_COMPONENT_ALERT, 0, reinterpret_cast<LPARAM>(&alert));
        ASSERT_TRUE(IsWindowVisible(f.hWnd));
        // MAKELPARAM puts x in the low word and y in the high word, as WM_LBUTTONUP expects.
        SendMessageW(f.hWnd, WM_LBUTTONUP, 0, MAKELPARAM(c.x, c.y));
        EXPECT_EQ(!c.bHides, IsWindowVisible(f.hWnd) != FALSE);
    }

    // The timer's end hides it; a timer of another id does not.
    SendMessageW(f.hWnd, WM_COMPONENT_ALERT, 0, reinterpret_cast<LPARAM>(&alert));
    // The timer id travels in wParam, so only ANNOUNCE_TIMER_ID itself hides the window.
    SendMessageW(f.hWnd, WM_TIMER, ANNOUNCE_TIMER_ID + 1, 0);
    EXPECT_TRUE(IsWindowVisible(f.hWnd));
    SendMessageW(f.hWnd, WM_TIMER, ANNOUNCE_TIMER_ID, 0);
    EXPECT_FALSE(IsWindowVisible(f.hWnd));
}

}  // namespace
