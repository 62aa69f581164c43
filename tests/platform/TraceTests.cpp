/*
 * Exercises the tracing layer: STEP macros inside functions that open a TraceHelper scope,
 * conversion of Win32 codes into HRESULTs, filtering by trace flags, line formats and truncation,
 * preservation of the caller's last error, the trace file sink and reader, error descriptions, and
 * the registry-driven provider. A TraceCapture collects records for its lifetime, so each test
 * checks exactly what was logged. The helpers in the anonymous namespace produce known successes
 * and failures.
 */
#include "platform/Step.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>
#include <string>

namespace {

// Fails a real system call the way every function of the program does.
HRESULT OpenMissingFile(LPCWSTR lpwPath)
{
    TraceHelper trace("OpenMissingFile");
    UniqueFile file(CreateFileW(lpwPath, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL));
    // The condition text !file becomes the Reason part of the failure line, and LastErrorResult
    // turns the missing file into 0x80070002.
    STEP_IF("CreateFile", !file, LastErrorResult());
    return S_OK;
}

HRESULT StepsThatSucceed()
{
    TraceHelper trace("CDemo::StepsThatSucceed");
    // Each macro here gets a passing value, so only success lines are written; S_FALSE passes
    // STEP_HR because it is not negative.
    STEP_IF("Check parameter", false, E_INVALIDARG);
    STEP_HR("Inner call", S_FALSE);
    STEP_BOOL("Set event", TRUE);
    STEP_WIN32("Registry call", ERROR_SUCCESS);
    return S_OK;
}

HRESULT FailingRegistryStep()
{
    TraceHelper trace("FailingRegistryStep");
    UniqueHKey key;
    // A missing key makes RegOpenKeyEx return ERROR_FILE_NOT_FOUND, which the macro reports as
    // 0x80070002.
    STEP_WIN32("RegOpenKeyEx",
               RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Varden\\NoSuchKey\\Really", 0, KEY_READ, key.put()));
    return S_OK;
}

HRESULT FailingBoolStep()
{
    TraceHelper trace("FailingBoolStep");
    // SetFileAttributes returns FALSE with the path-not-found error, which is returned as
    // 0x80070003.
    STEP_BOOL("SetFileAttributes", SetFileAttributesW(L"C:\\no\\such\\dir\\file.txt", FILE_ATTRIBUTE_NORMAL));
    return S_OK;
}

}  // namespace

struct Win32CodeCase {
    DWORD error;
    DWORD want;
};

TEST(ResultCode, Win32ErrorsMapWithTheCustomerBit)
{
    // The result keeps the severity bit, facility 7 and the low 16 bits of the code, so
    // ERROR_ACCESS_DENIED, 5, becomes 0x80070005.
    const Win32CodeCase cases[] = {
        {0, 0},
        {ERROR_FILE_NOT_FOUND, 0x80070002},
        {ERROR_ACCESS_DENIED, 0x80070005},
        {0x12345, 0x80072345},         // only the low 16 bits travel
        {0x20000005, 0xA0070005},      // customer bit set
        {0x80004005, 0x80004005},      // already negative: unchanged
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(c.want, static_cast<DWORD>(HResultFromWin32Error(c.error)));
    }
}

TEST(ResultCode, FailedCallWithoutLastErrorIsStillAFailure)
{
    // A failure reported with no last error must not map to zero, which would read as success.
    SetLastError(0);
    EXPECT_EQ(E_FAIL, LastErrorResult());
}

TEST(Trace, NegativeCodeIsAnErrorAndZeroIsInformation)
{
    TraceCapture capture;
    LogMessage(L"bad step", static_cast<HRESULT>(0x80004005));
    LogMessage(L"good step", 0);
    const auto records = capture.Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(TRACE_MSG_STEP_ERROR, records[0].message);
    EXPECT_EQ(TRACE_FLAG_ERROR, records[0].flag);
    EXPECT_EQ(static_cast<HRESULT>(0x80004005), records[0].code);
    EXPECT_EQ(L"bad step", records[0].text);
    EXPECT_EQ(TRACE_MSG_STEP_INFO, records[1].message);
    EXPECT_EQ(TRACE_FLAG_INFO, records[1].flag);
    EXPECT_EQ(GetCurrentThreadId(), records[1].threadId);
}

TEST(Trace, FlagsSelectWhatIsRecorded)
{
    // Only error records pass this filter, so the enter and leave records and the success lines of
    // both calls are left out.
    TraceCapture capture(TRACE_FLAG_ERROR);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), OpenMissingFile(L"C:\\no-such-file.varden"));
    EXPECT_EQ(S_OK, StepsThatSucceed());
    const auto records = capture.Records();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(TRACE_MSG_STEP_ERROR, records[0].message);
}

TEST(Trace, ScopeEntryAndExitCarryTheFunctionName)
{
    TraceCapture capture(TRACE_FLAG_FUNCTION);
    StepsThatSucceed();
    const auto records = capture.Records();
    ASSERT_EQ(2u, records.size());
    EXPECT_EQ(TRACE_MSG_ENTER, records[0].message);
    EXPECT_EQ("CDemo::StepsThatSucceed", records[0].function);
    EXPECT_EQ(TRACE_MSG_LEAVE, records[1].message);
    EXPECT_EQ("CDemo::StepsThatSucceed", records[1].function);
}

TEST(Trace, StepLinesHaveTheirFormats)
{
    TraceCapture capture;
    EXPECT_EQ(S_OK, StepsThatSucceed());
    const auto lines = capture.StepLines();
    const std::vector<std::wstring> want = {
        L"CDemo::StepsThatSucceed - Check parameter",
        L"CDemo::StepsThatSucceed - Inner call",
        L"CDemo::StepsThatSucceed - Set event",
        L"CDemo::StepsThatSucceed - Registry call",
    };
    EXPECT_EQ(want, lines);

    TraceCapture failing;
    OpenMissingFile(L"C:\\no-such-file.varden");
    TraceRecord record;
    ASSERT_TRUE(failing.FindStep(L"OpenMissingFile - CreateFile", &record));
    // Failure lines start with the source file name and line in brackets, then the step, then the
    // condition that failed.
    EXPECT_EQ(0u, record.text.find(L"[TraceTests.cpp("));
    EXPECT_NE(std::wstring::npos, record.text.find(L"):] OpenMissingFile - CreateFile [Reason:!file]"));
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), record.code);
}

TEST(Trace, EachMacroReportsItsConventionsCode)
{
    TraceCapture capture(TRACE_FLAG_ERROR);
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), FailingRegistryStep());
    EXPECT_EQ(static_cast<HRESULT>(0x80070003), FailingBoolStep());
    const auto lines = capture.StepLines();
    ASSERT_EQ(2u, lines.size());
    // The reasons show the comparison each macro makes: a Win32 result against ERROR_SUCCESS, and
    // a BOOL against FALSE.
    EXPECT_NE(std::wstring::npos, lines[0].find(L"FailingRegistryStep - RegOpenKeyEx [Reason:lResult != ERROR_SUCCESS]"));
    EXPECT_NE(std::wstring::npos, lines[1].find(L"FailingBoolStep - SetFileAttributes [Reason:bResult == FALSE]"));
}

TEST(Trace, LongLinesAreCutAtTheBuffer)
{
    TraceCapture capture;
    const std::string longStep(2000, 'x');
    LogStepSuccess("LongFunction", longStep.c_str());
    const auto lines = capture.StepLines();
    ASSERT_EQ(1u, lines.size());
    // The 2000-character step overflows the line buffer, which keeps TRACE_LINE_CHARS - 1
    // characters and leaves room for the terminator.
    EXPECT_EQ(TRACE_LINE_CHARS - 1, lines[0].size());
    EXPECT_EQ(0u, lines[0].find(L"LongFunction - xxx"));
}

TEST(Trace, TracingKeepsTheFirstLastError)
{
    TraceCapture capture;
    TempDir dir;
    const std::wstring missing = dir.File(L"missing.dat");
    const HRESULT hr = OpenMissingFile(missing.c_str());
    // The helper traced a failure line and its scope exit after the failed call.
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_EQ(static_cast<HRESULT>(0x80070002), hr);
    EXPECT_TRUE(capture.FindStep(L"OpenMissingFile - CreateFile"));

    // Logging and scope exit, on both the success and the failure path, must leave the thread's
    // last error as the caller set it.
    SetLastError(ERROR_ACCESS_DENIED);
    LogMessage(L"anything", 0);
    LogMessage(L"anything", E_FAIL);
    { TraceHelper scope("Scope"); }
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
}

TEST(Trace, NothingIsRecordedWhenNoConsumerAsks)
{
    // Before any capture exists, no consumer asks for information records; a capture with no flags
    // must not enable any either.
    EXPECT_FALSE(IsTraceFlagEnabled(TRACE_FLAG_INFO));
    TraceCapture capture(0);
    StepsThatSucceed();
    OpenMissingFile(L"C:\\no-such-file.varden");
    EXPECT_TRUE(capture.Records().empty());
}

TEST(TraceFile, ACutOffLastRecordIsDropped)
{
    TempDir dir;
    const std::wstring path = dir.File(L"cut.trc");
    ASSERT_EQ(S_OK, EnableTraceFileSink(path.c_str(), TRACE_FLAG_ALL));
    LogMessage(L"first", 0);
    LogMessage(L"second", 0);
    DisableTraceFileSink();
    std::string bytes = dir.ReadBytes(L"cut.trc");
    // Dropping the last three bytes leaves the second record incomplete, so the reader returns
    // only the first.
    dir.WriteBytes(L"cut.trc", bytes.substr(0, bytes.size() - 3));
    std::vector<TraceRecord> records;
    ASSERT_EQ(S_OK, ReadTraceFile(path.c_str(), records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"first", records[0].text);

    // Bytes that are no trace file at all are refused with ERROR_INVALID_DATA rather than read as
    // records.
    dir.WriteBytes(L"bad.trc", std::string(64, 'z'));
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), ReadTraceFile(dir.File(L"bad.trc").c_str(), records));
}

TEST(GetLastErrorDesc, SystemCodesGetTextAndTheirNumber)
{
    LPWSTR lpwText = NULL;
    ASSERT_EQ(S_OK, GetLastErrorDesc(static_cast<HRESULT>(0x80070002), &lpwText));
    ASSERT_NE(nullptr, lpwText);
    const std::wstring text = lpwText;
    FreeBuffer(lpwText);
    EXPECT_GT(text.size(), 12u);
    // The description ends with the code in parentheses, which is twelve characters, so it must be
    // the last text and must follow some message.
    EXPECT_EQ(text.size() - 12, text.rfind(L"(0x80070002)"));
}

TEST(GetLastErrorDesc, CodesWithBitTwentyNineHaveNoText)
{
    // Starting from a non-null value shows that the function writes NULL rather than leaving the
    // pointer alone.
    LPWSTR lpwText = reinterpret_cast<LPWSTR>(1);
    EXPECT_EQ(S_OK, GetLastErrorDesc(static_cast<HRESULT>(0xA0001A30), &lpwText));
    EXPECT_EQ(nullptr, lpwText);
}

TEST(TraceProvider, RegistryTraceFileSettingRecordsTheProcess)
{
    TempDir dir;
    const std::wstring path = dir.File(L"registry.trc");
    const std::wstring keyPath = std::wstring(kGlobalLoggerKey) + L"\\{5C8F2A58-369A-44F0-9235-C05ECB1DD73E}";
    HKEY hKey = NULL;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                             &hKey, NULL));
    // The provider reads the file path and flags from these values when it is registered; with
    // only the error flag set, the information message is not written.
    const DWORD dwFlags = TRACE_FLAG_ERROR;
    RegSetValueExW(hKey, kTraceFileValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    RegSetValueExW(hKey, kTraceFileFlagsValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwFlags), sizeof(dwFlags));

    RegisterTraceProvider();
    LogMessage(L"recorded error", E_FAIL);
    LogMessage(L"information the flags leave out", 0);
    UnregisterTraceProvider();

    // The registry entries are removed before any check on the file, so a failed assertion does
    // not leave them behind.
    RegDeleteValueW(hKey, kTraceFileValue);
    RegDeleteValueW(hKey, kTraceFileFlagsValue);
    RegCloseKey(hKey);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, keyPath.c_str());

    std::vector<TraceRecord> records;
    ASSERT_EQ(S_OK, ReadTraceFile(path.c_str(), records));
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(L"recorded error", records[0].text);
}
