// The progress callback on its own, with a real window to receive its
// messages, and the download with progress against the demo bank.
#include "engine/DownloadProgress.h"

#include "core/Download.h"
#include "platform/Owners.h"
#include "platform/Result.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The test file that every download here fetches; the tests expect its body to be exactly kOneMiB
// bytes long.
const wchar_t kOneMiBUrl[] = L"https://ebank.varden.test:9444/perdemo/qmtx/test-files/one-mib.bin";
constexpr DWORD kOneMiB = 1048576;
// Compared raw against what DownloadFileWithUIUpdate returns when the server announces a body
// longer than the size limit passed as its last argument.
constexpr HRESULT kFileTooLarge = static_cast<HRESULT>(0x800700DF);

// A message-only window standing in for the progress bar: it needs no
// display (the tests run without one, and Wine then creates no other kind).
class ProgressWindows {
public:
    ProgressWindows()
    {
        // A parent of HWND_MESSAGE makes the window message-only. Messages posted to it queue on
        // this thread, so TakeProgressMessages can read them with PeekMessage and no message loop.
        m_hBar = CreateWindowExW(0, L"STATIC", L"bar", 0, 0, 0, 100, 10, HWND_MESSAGE, NULL, NULL, NULL);
    }
    ~ProgressWindows()
    {
        DestroyWindow(m_hBar);
    }
    HWND Bar() const { return m_hBar; }

    // The lParam of every progress message waiting for the bar, in order.
    std::vector<LPARAM> TakeProgressMessages() const
    {
        std::vector<LPARAM> values;
        MSG msg;
        // The filter's minimum and maximum are both WM_VARDEN_PROGRESS, so other messages stay
        // queued. PM_REMOVE drains what is read, so a second call returns only messages posted
        // since the first. Every progress message is expected to carry a wParam of 0.
        while (PeekMessageW(&msg, m_hBar, WM_VARDEN_PROGRESS, WM_VARDEN_PROGRESS, PM_REMOVE)) {
            EXPECT_EQ(0u, msg.wParam);
            values.push_back(msg.lParam);
        }
        return values;
    }

private:
    HWND m_hBar = NULL;
};

// Records what the download reports, through the real callback.
struct Recorder {
    std::vector<DWORD> percents;
    HANDLE hSetAfterFirst = NULL;  // an event to set once the first chunk is through
};
// The callback signature has no user-data pointer, so the recorder is reached through this global.
// The fixture sets it in SetUp and clears it in TearDown, so RecordingCallback may only run inside
// a DownloadWithProgress test.
Recorder* g_pRecorder = nullptr;

// Forwards to the real callback and records the percent only when it succeeds, so a cancelled
// chunk leaves no entry. The event is set after every successful chunk. Setting it again after the
// first chunk changes nothing, because the cancel test creates it as a manual-reset event.
HRESULT RecordingCallback(HWND hProgressWnd, HANDLE hCancelEvent, DWORD dwStartRatio, DWORD dwEndRatio,
                          DWORD* pdwPercent, const RECT* prcUpdate, DWORD dwTotalSize, DWORD* pdwProcessedSize,
                          DWORD dwChunkSize)
{
    const HRESULT hr = UIDisplayUpdateCallback(hProgressWnd, hCancelEvent, dwStartRatio, dwEndRatio, pdwPercent,
                                               prcUpdate, dwTotalSize, pdwProcessedSize, dwChunkSize);
    if (SUCCEEDED(hr)) {
        g_pRecorder->percents.push_back(*pdwPercent);
        if (g_pRecorder->hSetAfterFirst != NULL) {
            SetEvent(g_pRecorder->hSetAfterFirst);
        }
    }
    return hr;
}

class DownloadWithProgress : public testing::Test {
protected:
    void SetUp() override { g_pRecorder = &m_recorder; }
    void TearDown() override { g_pRecorder = nullptr; }

    // Seeds the shared percent with dwStart but leaves m_dwProcessed alone, so a test that reuses
    // the fixture must reset the count itself. hCancelEvent keeps its default unless the test sets
    // it.
    DownloadProgressContext Context(DWORD dwTotal, DWORD dwStart, DWORD dwEnd)
    {
        DownloadProgressContext context;
        context.dwTotalSize = dwTotal;
        context.pdwProcessedSize = &m_dwProcessed;
        context.pdwPercent = &m_dwPercent;
        context.dwStartRatio = dwStart;
        context.dwEndRatio = dwEnd;
        context.pfnCallback = RecordingCallback;
        m_dwPercent = dwStart;
        return context;
    }

    Recorder m_recorder;
    DWORD m_dwProcessed = 0;
    DWORD m_dwPercent = 0;
    TempDir m_dir;
};

}  // namespace

// ---- UIDisplayUpdateCallback ---------------------------------------------------

struct PercentCase {
    DWORD start, end, total, processedBefore, chunk;
    DWORD wantPercent;
};

TEST(UIDisplayUpdateCallback, CountsBytesAndRoundsThePercent)
{
    // The percent is start + (end - start) * processed / total, rounded half up. For 20..60 with 1
    // of 3 bytes, 20 + 40/3 = 33.3 gives 33. With 2 of 3 bytes, 20 + 80/3 = 46.7 gives 47. A zero
    // total gives the start, and 140 of 100 bytes clamps to the end. 100 * 0xFFFFFFFF needs more
    // than 32 bits.
    const PercentCase cases[] = {
        {0, 100, 200, 0, 100, 50},
        {20, 60, 3, 0, 1, 33},           // 33.3
        {20, 60, 3, 1, 1, 47},           // 46.7
        {0, 100, 8, 0, 1, 13},           // 12.5 rounds up
        {10, 90, 0, 0, 5, 10},           // no total known: the start
        {0, 100, 100, 90, 50, 100},      // past the total: the end, never more
        {0, 100, 0xFFFFFFFF, 0xFFFFFFF0, 0xF, 100},  // no 32-bit wrap of the product
        {5, 5, 10, 0, 3, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " " << c.processedBefore << "+" << c.chunk
                                        << "/" << c.total);
        DWORD dwProcessed = c.processedBefore;
        // A sentinel that shows the callback writes the percent instead of leaving it as it was.
        DWORD dwPercent = 0xDEAD;
        ASSERT_EQ(S_OK, UIDisplayUpdateCallback(NULL, NULL, c.start, c.end, &dwPercent, NULL, c.total, &dwProcessed,
                                                c.chunk));
        EXPECT_EQ(c.processedBefore + c.chunk, dwProcessed);
        EXPECT_EQ(c.wantPercent, dwPercent);
    }
}

TEST(UIDisplayUpdateCallback, RefusesBadArgumentsAndHonoursCancel)
{
    DWORD dwProcessed = 7;
    DWORD dwPercent = 0;
    // A null count pointer and a start above the end are both refused.
    EXPECT_EQ(E_INVALIDARG, UIDisplayUpdateCallback(NULL, NULL, 0, 100, &dwPercent, NULL, 100, NULL, 1));
    EXPECT_EQ(E_INVALIDARG, UIDisplayUpdateCallback(NULL, NULL, 60, 20, &dwPercent, NULL, 100, &dwProcessed, 1));

    UniqueHandle cancel(CreateEventW(NULL, TRUE, FALSE, NULL));
    // The event is still unsignalled here, so the chunk counts: 7 + 1 = 8.
    EXPECT_EQ(S_OK, UIDisplayUpdateCallback(NULL, cancel.get(), 0, 100, &dwPercent, NULL, 100, &dwProcessed, 1));
    EXPECT_EQ(8u, dwProcessed);
    SetEvent(cancel.get());
    EXPECT_EQ(VARDEN_E_CANCELLED,
              UIDisplayUpdateCallback(NULL, cancel.get(), 0, 100, &dwPercent, NULL, 100, &dwProcessed, 1));
    EXPECT_EQ(8u, dwProcessed) << "a cancelled chunk is not counted";
}

TEST(UIDisplayUpdateCallback, PostsOnlyWhenThePercentChanges)
{
    ProgressWindows windows;
    ASSERT_NE(nullptr, windows.Bar());
    RECT rcArea = {0, 0, 100, 10};
    DWORD dwProcessed = 0;
    DWORD dwPercent = 0;
    // The count runs 10, 11, 20, 100 of a 100-byte total, so each chunk moves the percent and
    // posts one message.
    const DWORD chunks[] = {10, 1, 9, 80};  // 10%, 11%, 20%, 100% of 100 bytes
    for (DWORD chunk : chunks) {
        ASSERT_EQ(S_OK, UIDisplayUpdateCallback(windows.Bar(), NULL, 0, 100, &dwPercent, &rcArea, 100, &dwProcessed,
                                                chunk));
    }
    // A chunk that leaves the percent as it is posts nothing.
    ASSERT_EQ(S_OK, UIDisplayUpdateCallback(windows.Bar(), NULL, 0, 100, &dwPercent, &rcArea, 100, &dwProcessed, 0));
    // Each lParam carries 100 in its high word and the new percent in its low word. In this call
    // the end ratio, the total and the rectangle width are all 100, so the test does not show
    // which of them fills the high word.
    const std::vector<LPARAM> want = {(100 << 16) + 10, (100 << 16) + 11, (100 << 16) + 20, (100 << 16) + 100};
    EXPECT_EQ(want, windows.TakeProgressMessages());
    EXPECT_EQ(100u, dwPercent);
}

// ---- DownloadFileWithUIUpdate ------------------------------------------------------

TEST_F(DownloadWithProgress, MovesFromTheStartToTheEndRatio)
{
    const struct {
        const char* name;
        // The second case passes 0 so that the download takes its total from the length the server
        // announces.
        DWORD dwTotal;  // 0: the server's length is taken
    } cases[] = {{"declared total", kOneMiB}, {"announced total", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_recorder.percents.clear();
        m_dwProcessed = 0;
        DownloadProgressContext context = Context(c.dwTotal, 20, 60);
        ASSERT_EQ(S_OK, DownloadFileWithUIUpdate(kOneMiBUrl, m_dir.File(L"f").c_str(), &context,
                                                 DOWNLOAD_DEFAULT_TIMEOUT));
        EXPECT_EQ(kOneMiB, m_dwProcessed);
        ASSERT_GT(m_recorder.percents.size(), 1u);
        // The percent never falls, starts inside [20, 60) and ends exactly on the end ratio.
        for (size_t i = 1; i < m_recorder.percents.size(); ++i) {
            EXPECT_LE(m_recorder.percents[i - 1], m_recorder.percents[i]);
        }
        EXPECT_GE(m_recorder.percents.front(), 20u);
        EXPECT_LT(m_recorder.percents.front(), 60u);
        EXPECT_EQ(60u, m_recorder.percents.back());
    }
}

TEST_F(DownloadWithProgress, CancelAfterTheFirstChunkKeepsTheOldFile)
{
    UniqueHandle cancel(CreateEventW(NULL, TRUE, FALSE, NULL));
    m_recorder.hSetAfterFirst = cancel.get();
    // RecordingCallback sets the cancel event once the first chunk succeeds, so the callback's
    // next call returns VARDEN_E_CANCELLED.
    DownloadProgressContext context = Context(kOneMiB, 0, 100);
    context.hCancelEvent = cancel.get();
    // Content written before the download, so the last check can show the file was not
    // overwritten.
    m_dir.WriteBytes(L"f", "previous copy");
    EXPECT_EQ(VARDEN_E_CANCELLED, DownloadFileWithUIUpdate(kOneMiBUrl, m_dir.File(L"f").c_str(), &context, 10000));
    // Only the first chunk is recorded, and the count stops strictly between zero and the full
    // size.
    EXPECT_EQ(1u, m_recorder.percents.size());
    EXPECT_GT(m_dwProcessed, 0u);
    EXPECT_LT(m_dwProcessed, kOneMiB);
    EXPECT_EQ("previous copy", m_dir.ReadBytes(L"f")) << "a cancelled download never replaces the file";
}

TEST_F(DownloadWithProgress, ABodyLongerThanTheDeclaredSizeFails)
{
    // The size limit is one byte short of the announced length, so the download is refused before
    // the callback runs and no file is created.
    DownloadProgressContext context = Context(kOneMiB - 1, 0, 100);
    EXPECT_EQ(kFileTooLarge,
              DownloadFileWithUIUpdate(kOneMiBUrl, m_dir.File(L"f").c_str(), &context, 10000, kOneMiB - 1));
    EXPECT_FALSE(m_dir.Exists(L"f"));
    EXPECT_TRUE(m_recorder.percents.empty()) << "refused on the announced length, before any byte";

    // With the limit equal to the body size and a NULL context, the download succeeds, so the
    // progress context is optional.
    EXPECT_EQ(S_OK, DownloadFileWithUIUpdate(kOneMiBUrl, m_dir.File(L"f").c_str(), NULL, 10000, kOneMiB));
    EXPECT_EQ(kOneMiB, m_dir.ReadBytes(L"f").size());
}

TEST_F(DownloadWithProgress, RefusesEmptyArguments)
{
    // Both an empty URL and a null destination path are refused with no request.
    EXPECT_EQ(E_INVALIDARG, DownloadFileWithUIUpdate(L"", m_dir.File(L"f").c_str(), NULL, 10000));
    EXPECT_EQ(E_INVALIDARG, DownloadFileWithUIUpdate(kOneMiBUrl, NULL, NULL, 10000));
}

// A transfer past 4 GiB would wrap the 32-bit count back to a small number and
// show a wrong, falling progress: it is refused instead, with the count kept.
TEST(UIDisplayUpdateCallback, ACountPastFourGiBIsRefusedNotWrapped)
{
    struct Case {
        DWORD processedBefore, chunk;
        HRESULT want;
    };
    // 0xFFFFFFF0 + 0xF = 0xFFFFFFFF still fits in 32 bits. Adding 0x10 would wrap to 0, and
    // 0x80000000 + 0x80000000 would wrap to 0 as well. On refusal the count keeps its earlier
    // value.
    const Case cases[] = {
        {0xFFFFFFF0u, 0xFu, S_OK},
        {0xFFFFFFF0u, 0x10u, VARDEN_E_FILE_TOO_LARGE},
        {0xFFFFFFFFu, 1u, VARDEN_E_FILE_TOO_LARGE},
        {0x80000000u, 0x80000000u, VARDEN_E_FILE_TOO_LARGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.processedBefore << "+" << c.chunk);
        DWORD dwProcessed = c.processedBefore;
        DWORD dwPercent = 0;
        // The total is 0, so only the count and its overflow check matter here; the percent just
        // takes the start ratio.
        EXPECT_EQ(c.want, UIDisplayUpdateCallback(NULL, NULL, 0, 100, &dwPercent, NULL, 0, &dwProcessed, c.chunk));
        EXPECT_EQ(SUCCEEDED(c.want) ? c.processedBefore + c.chunk : c.processedBefore, dwProcessed);
    }
}
