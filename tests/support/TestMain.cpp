#include "platform/Trace.h"
#include "platform/TraceFile.h"

#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Records each test's step lines into a file of its own and, when the test
// fails, prints the last of them, so that a failure seen only once (a busy CI
// machine) still says which step failed. A test with a trace capture of its
// own takes the sink over for its duration. The trace tests themselves look
// at the sink and run without this.
class FailureTraceListener : public testing::EmptyTestEventListener {
public:
    void OnTestStart(const testing::TestInfo& info) override
    {
        m_path.clear();
        if (std::string(info.test_suite_name()).rfind("Trace", 0) == 0) {
            return;
        }
        wchar_t wszTemp[MAX_PATH] = {};
        wchar_t wszFile[MAX_PATH] = {};
        if (GetTempPathW(MAX_PATH, wszTemp) == 0 || GetTempFileNameW(wszTemp, L"vft", 0, wszFile) == 0) {
            return;
        }
        DeleteFileW(wszFile);
        if (EnableTraceFileSink(wszFile, TRACE_FLAG_ERROR | TRACE_FLAG_INFO) == S_OK) {
            m_path = wszFile;
        }
    }

    void OnTestEnd(const testing::TestInfo& info) override
    {
        if (m_path.empty()) {
            return;
        }
        DisableTraceFileSink();
        if (info.result()->Failed()) {
            PrintLastSteps();
        }
        DeleteFileW(m_path.c_str());
        m_path.clear();
    }

private:
    void PrintLastSteps() const
    {
        constexpr size_t kLines = 40;
        std::vector<TraceRecord> records;
        if (ReadTraceFile(m_path.c_str(), records) != S_OK || records.empty()) {
            return;
        }
        const size_t first = records.size() > kLines ? records.size() - kLines : 0;
        std::printf("[  TRACE   ] the last %u trace lines of the failed test:\n",
                    static_cast<unsigned>(records.size() - first));
        for (size_t i = first; i < records.size(); ++i) {
            const std::wstring line = FormatTraceRecord(records[i]);
            std::printf("[  TRACE   ] %ls\n", line.c_str());
        }
        std::fflush(stdout);
    }

    std::wstring m_path;
};

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FailureTraceListener);
    // The tests run on one apartment thread, as the program's own threads do.
    const HRESULT hrCom = CoInitializeEx(NULL, COINIT_APARTMENTTHREADED);
    const int result = RUN_ALL_TESTS();
    if (SUCCEEDED(hrCom)) {
        CoUninitialize();
    }
    return result;
}
