/*
 * Tests three process entry points against fixed inputs. GetStartMode must sort a command line
 * into Normal, Minimized or Updater. CheckExistedInstance must report a running instance only
 * while the first caller's handle stays open. RunUpdaterMode must refuse command lines it is given
 * without touching a file that one of them names.
 */
#include "ui/Process.h"

#include <gtest/gtest.h>

TEST(GetStartMode, MinInAnyCaseHidesAnythingElseUpdates)
{
    struct Case {
        const wchar_t* line;
        StartMode want;
    };
    // Only the exact text -min, in any letter case, gives Minimized. Null and empty give Normal.
    // Anything else falls to Updater, including a shorter or longer word, a trailing or leading
    // space, a slash prefix or a quoted path.
    const Case kCases[] = {
        {nullptr, StartMode::Normal},
        {L"", StartMode::Normal},
        {L"-min", StartMode::Minimized},
        {L"-MIN", StartMode::Minimized},
        {L"-Min", StartMode::Minimized},
        {L"-mIn", StartMode::Minimized},
        {L"-mi", StartMode::Updater},
        {L"-minimal", StartMode::Updater},
        {L"-min ", StartMode::Updater},
        {L" -min", StartMode::Updater},
        {L"/min", StartMode::Updater},
        {L"other-arg", StartMode::Updater},
        {L"\"C:\\Program Files\\Varden\\VardenAssistant.exe\"", StartMode::Updater},
        // Only ASCII letters fold: a dotless or fullwidth look-alike is no switch.
        {L"-m\u0130n", StartMode::Updater},
        {L"-\uff2d\uff29\uff2e", StartMode::Updater},
    };
    for (const Case& c : kCases) {
        // The null case gets a readable label, so a failure still says which entry it came from.
        SCOPED_TRACE(c.line != nullptr ? c.line : L"(null)");
        EXPECT_EQ(c.want, GetStartMode(c.line));
    }
}

TEST(CheckExistedInstance, SecondCheckFindsTheFirstUntilItEnds)
{
    HANDLE hFirst = NULL;
    ASSERT_FALSE(CheckExistedInstance(&hFirst));
    ASSERT_NE(nullptr, hFirst);
    // Signalled, manual-reset: it marks a running instance.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hFirst, 0));
    // A second wait also succeeds, which shows the check above did not reset the event.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(hFirst, 0));

    // A non-null starting value shows that the call sets the out handle to null when it finds an
    // instance, rather than leaving it untouched.
    HANDLE hSecond = reinterpret_cast<HANDLE>(1);
    EXPECT_TRUE(CheckExistedInstance(&hSecond));
    EXPECT_EQ(nullptr, hSecond);

    // Once the first handle is closed, no instance is found any more, so the next check succeeds
    // as a first one and hands out a fresh handle.
    CloseHandle(hFirst);
    HANDLE hThird = NULL;
    EXPECT_FALSE(CheckExistedInstance(&hThird));
    ASSERT_NE(nullptr, hThird);
    CloseHandle(hThird);
}

TEST(RunUpdaterMode, CommandLineThatNoHandOverWroteTouchesNothing)
{
    // A quoted path of a real file, but this test program does not run from
    // an updater folder beside it: the file must stay as it is.
    wchar_t wszDir[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, wszDir);
    const std::wstring target = std::wstring(wszDir) + L"varden-updater-target.exe";
    HANDLE hFile = CreateFileW(target.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    ASSERT_NE(INVALID_HANDLE_VALUE, hFile);
    DWORD cbWritten = 0;
    WriteFile(hFile, "keep", 4, &cbWritten, NULL);
    CloseHandle(hFile);

    const std::wstring line = L"\"" + target + L"\"";
    for (const wchar_t* lpwLine : {L"other-arg", line.c_str()}) {
        SCOPED_TRACE(lpwLine);
        // Both the bare word and the quoted path of a real file are refused with E_INVALIDARG.
        EXPECT_EQ(E_INVALIDARG, RunUpdaterMode(lpwLine));
    }
    WIN32_FILE_ATTRIBUTE_DATA data = {};
    ASSERT_TRUE(GetFileAttributesExW(target.c_str(), GetFileExInfoStandard, &data));
    // A size of 4 means the four bytes written above survived both calls.
    EXPECT_EQ(4u, data.nFileSizeLow);
    DeleteFileW(target.c_str());
}
