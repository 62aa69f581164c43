// Replacing a file under a crash. A child copy of this test program runs one
// replacement and ends itself abruptly (TerminateProcess: no destructor, no
// clean-up) at a chosen point between its steps; the parent then finds the old
// file or the new one whole under the target's name, or, right after the
// target was moved aside, the old one whole beside it, which the next start's
// recovery puts back.
#include "core/StagedFile.h"

#include "core/Misc.h"
#include "platform/Owners.h"
#include "support/TempDir.h"
#include "support/TraceCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kChildFolderVariable[] = L"VARDEN_REPLACE_CHILD_FOLDER";
constexpr wchar_t kChildStepVariable[] = L"VARDEN_REPLACE_CHILD_STEP";
constexpr wchar_t kChildInUseVariable[] = L"VARDEN_REPLACE_CHILD_IN_USE";
constexpr UINT kCrashExitCode = 77;

const std::string kOld = "old content, longer than the new one";
const std::string kNew = "new content";

ReplaceStep g_crashStep = ReplaceStep::Committed;

void CrashAt(ReplaceStep step)
{
    if (step == g_crashStep) {
        TerminateProcess(GetCurrentProcess(), kCrashExitCode);
    }
}

std::wstring Variable(LPCWSTR lpwName)
{
    wchar_t wszValue[MAX_PATH] = {};
    const DWORD cch = GetEnvironmentVariableW(lpwName, wszValue, MAX_PATH);
    return cch > 0 && cch < MAX_PATH ? std::wstring(wszValue) : std::wstring();
}

std::wstring OwnPath()
{
    wchar_t wszPath[MAX_PATH] = {};
    GetModuleFileNameW(NULL, wszPath, MAX_PATH);
    return wszPath;
}

std::vector<std::wstring> FileNames(const std::wstring& folder)
{
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data = {};
    HANDLE hFind = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE) {
        return names;
    }
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0) {
            names.push_back(data.cFileName);
        }
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    std::sort(names.begin(), names.end());
    return names;
}

size_t CountEndingIn(const std::vector<std::wstring>& names, const std::wstring& suffix)
{
    return static_cast<size_t>(std::count_if(names.begin(), names.end(), [&](const std::wstring& name) {
        return name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    }));
}

// Runs the child copy of this program on folder; returns its exit code.
DWORD RunChild(const std::wstring& folder, ReplaceStep step, bool bInUse)
{
    SetEnvironmentVariableW(kChildFolderVariable, folder.c_str());
    SetEnvironmentVariableW(kChildStepVariable, std::to_wstring(static_cast<int>(step)).c_str());
    SetEnvironmentVariableW(kChildInUseVariable, bInUse ? L"1" : L"0");
    const std::wstring program = OwnPath();
    std::wstring commandLine =
        L"\"" + program + L"\" --gtest_filter=DISABLED_ReplaceChild.Run --gtest_also_run_disabled_tests";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const BOOL bStarted =
        CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &si, &pi);
    SetEnvironmentVariableW(kChildFolderVariable, NULL);
    SetEnvironmentVariableW(kChildStepVariable, NULL);
    SetEnvironmentVariableW(kChildInUseVariable, NULL);
    if (!bStarted) {
        ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
        return 0xFFFFFFFF;
    }
    CloseHandle(pi.hThread);
    DWORD dwExitCode = 0xFFFFFFFF;
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(pi.hProcess, 60000));
    GetExitCodeProcess(pi.hProcess, &dwExitCode);
    CloseHandle(pi.hProcess);
    return dwExitCode;
}

}  // namespace

// The child's part: the replacement of "target.dll" by "staged" in the folder
// that the parent names, stopped at the step it names. Disabled, so that a
// normal run leaves it out; the parent starts it by name.
TEST(DISABLED_ReplaceChild, Run)
{
    const std::wstring folder = Variable(kChildFolderVariable);
    ASSERT_FALSE(folder.empty()) << kChildFolderVariable << " names no folder: this part runs only as the child "
                                 << "that the CommitStagedFile tests start";
    g_crashStep = static_cast<ReplaceStep>(_wtoi(Variable(kChildStepVariable).c_str()));
    const std::wstring target = folder + L"\\target.dll";
    // A target in use the way a running program or a loaded library is: it
    // may be renamed, not replaced.
    UniqueFile user;
    if (Variable(kChildInUseVariable) == L"1") {
        user.reset(CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL));
        ASSERT_TRUE(user.valid());
    }
    SetReplaceStepHook(CrashAt);
    const HRESULT hr = CommitStagedFile((folder + L"\\staged").c_str(), target.c_str());
    SetReplaceStepHook(nullptr);
    // Reaching this line means the chosen step never came.
    ExitProcess(SUCCEEDED(hr) ? 0 : 1);
}

struct CrashCase {
    const char* why;
    bool bInUse;
    ReplaceStep step;
    const std::string* pAfterCrash;     // the target right after the crash; null: missing
    const std::string* pAfterRecovery;  // the target after the next start's recovery
};

TEST(CommitStagedFile, ACrashBetweenAnyTwoStepsLeavesTheOldOrTheNewFile)
{
    const CrashCase cases[] = {
        {"free target, new file flushed", false, ReplaceStep::StagedFlushed, &kOld, &kOld},
        {"free target, committed", false, ReplaceStep::Committed, &kNew, &kNew},
        {"in use, new file flushed", true, ReplaceStep::StagedFlushed, &kOld, &kOld},
        {"in use, target moved aside", true, ReplaceStep::TargetAside, nullptr, &kOld},
        {"in use, new file in place, old one aside", true, ReplaceStep::NewInPlace, &kNew, &kNew},
        {"in use, committed", true, ReplaceStep::Committed, &kNew, &kNew},
    };
    for (const CrashCase& c : cases) {
        SCOPED_TRACE(c.why);
        TempDir dir;
        dir.WriteBytes(L"target.dll", kOld);
        dir.WriteBytes(L"staged", kNew);
        ASSERT_EQ(kCrashExitCode, RunChild(dir.Path(), c.step, c.bInUse)) << "the child did not stop at its step";

        const std::vector<std::wstring> names = FileNames(dir.Path());
        if (c.pAfterCrash == nullptr) {
            EXPECT_FALSE(dir.Exists(L"target.dll"));
            ASSERT_EQ(1u, CountEndingIn(names, ASIDE_FILE_SUFFIX));
            for (const std::wstring& name : names) {
                if (CountEndingIn({name}, ASIDE_FILE_SUFFIX) == 1) {
                    EXPECT_EQ(kOld, dir.ReadBytes(name)) << "the aside copy is the whole old file";
                }
            }
        } else {
            EXPECT_EQ(*c.pAfterCrash, dir.ReadBytes(L"target.dll"));
        }

        // The next start.
        EXPECT_EQ(S_OK, RecoverAsideFilesBelow(dir.Path().c_str()));
        EXPECT_EQ(*c.pAfterRecovery, dir.ReadBytes(L"target.dll"));
        EXPECT_EQ(0u, CountEndingIn(FileNames(dir.Path()), ASIDE_FILE_SUFFIX)) << "no aside copy stays";
    }
}

TEST(CommitStagedFile, WithoutACrashTheNewFileTakesThePlaceAndNothingStaysBeside)
{
    for (const bool bInUse : {false, true}) {
        SCOPED_TRACE(bInUse ? "in use" : "free");
        TempDir dir;
        dir.WriteBytes(L"target.dll", kOld);
        dir.WriteBytes(L"staged", kNew);
        {
            UniqueFile user;
            if (bInUse) {
                user.reset(CreateFileW(dir.File(L"target.dll").c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL));
                ASSERT_TRUE(user.valid());
            }
            EXPECT_EQ(S_OK, CommitStagedFile(dir.File(L"staged").c_str(), dir.File(L"target.dll").c_str()));
        }
        EXPECT_EQ(kNew, dir.ReadBytes(L"target.dll"));
        // An aside copy that was still in use goes at the next start.
        EXPECT_EQ(S_OK, RecoverAsideFilesBelow(dir.Path().c_str()));
        EXPECT_EQ(std::vector<std::wstring>({L"target.dll"}), FileNames(dir.Path()));
    }
}

// The new file cannot take the freed name after the old one was moved aside.
// The old file goes back; when even that fails, the failure is logged and the
// old file waits whole aside for the next start.
std::wstring g_squatPath;
void SquatTargetName(ReplaceStep step)
{
    if (step == ReplaceStep::TargetAside) {
        HANDLE hFile = CreateFileW(g_squatPath.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, 0, NULL);
        CloseHandle(hFile);
    }
}

TEST(CommitStagedFile, ANewFileThatCannotTakeThePlacePutsTheOldOneBack)
{
    TempDir dir;
    dir.WriteBytes(L"target.dll", kOld);
    dir.WriteBytes(L"staged", kNew);
    {
        UniqueFile user(CreateFileW(dir.File(L"target.dll").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    NULL, OPEN_EXISTING, 0, NULL));
        // The staged file is held without delete sharing: it cannot be renamed.
        UniqueFile holder(CreateFileW(dir.File(L"staged").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      NULL, OPEN_EXISTING, 0, NULL));
        ASSERT_TRUE(user.valid() && holder.valid());
        TraceCapture capture;
        EXPECT_LT(CommitStagedFile(dir.File(L"staged").c_str(), dir.File(L"target.dll").c_str()), 0);
        EXPECT_TRUE(capture.FindStep(L"CommitStagedFile - MoveFileEx (old file back)"));
    }
    EXPECT_EQ(kOld, dir.ReadBytes(L"target.dll"));
    EXPECT_EQ(std::vector<std::wstring>({L"staged", L"target.dll"}), FileNames(dir.Path()));
}

TEST(CommitStagedFile, AFailedRenameBackIsReportedAndTheOldFileWaitsAside)
{
    TempDir dir;
    dir.WriteBytes(L"target.dll", kOld);
    dir.WriteBytes(L"staged", kNew);
    g_squatPath = dir.File(L"target.dll");
    {
        UniqueFile user(CreateFileW(dir.File(L"target.dll").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                    NULL, OPEN_EXISTING, 0, NULL));
        ASSERT_TRUE(user.valid());
        TraceCapture capture;
        SetReplaceStepHook(SquatTargetName);
        const HRESULT hr = CommitStagedFile(dir.File(L"staged").c_str(), dir.File(L"target.dll").c_str());
        SetReplaceStepHook(nullptr);
        EXPECT_LT(hr, 0);
        TraceRecord record;
        ASSERT_TRUE(capture.FindStep(L"CommitStagedFile - MoveFileEx (old file back)", &record));
        EXPECT_LT(record.code, 0) << "the failed rename back is an error in the trace";
    }
    const std::vector<std::wstring> names = FileNames(dir.Path());
    ASSERT_EQ(1u, CountEndingIn(names, ASIDE_FILE_SUFFIX));
    for (const std::wstring& name : names) {
        if (CountEndingIn({name}, ASIDE_FILE_SUFFIX) == 1) {
            EXPECT_EQ(kOld, dir.ReadBytes(name)) << "the old file is whole aside";
        }
    }
    EXPECT_EQ(kNew, dir.ReadBytes(L"staged")) << "the new file is not lost either";
}

TEST(RecoverAsideFiles, PutsBackOnlyWhatIsMissingAndLeavesForeignNamesAlone)
{
    const std::wstring guid1 = L".{0A1B2C3D-0000-1111-2222-333344445555}";
    const std::wstring guid2 = L".{FFFFFFFF-0000-1111-2222-333344445555}";
    TempDir dir;
    CreateDirectoryW(dir.File(L"sub").c_str(), NULL);
    CreateDirectoryW(dir.File(L"sub\\deeper").c_str(), NULL);
    // Missing target, one aside copy, two levels down.
    dir.WriteBytes(L"sub\\deeper\\a.dll" + guid1 + L".old", "a old");
    // Target present: the aside copy is a leftover.
    dir.WriteBytes(L"b.txt", "b current");
    dir.WriteBytes(L"b.txt" + guid1 + L".old", "b older");
    // Missing target, two copies: the newer one comes back.
    dir.WriteBytes(L"c.txt" + guid1 + L".old", "c older");
    dir.WriteBytes(L"c.txt" + guid2 + L".old", "c newer");
    FILETIME older = {0x10000000, 0x01D00000};
    {
        UniqueFile file(CreateFileW(dir.File(L"c.txt" + guid1 + L".old").c_str(), FILE_WRITE_ATTRIBUTES, 0, NULL,
                                    OPEN_EXISTING, 0, NULL));
        ASSERT_TRUE(file.valid());
        ASSERT_TRUE(SetFileTime(file.get(), NULL, NULL, &older));
    }
    // Not ours: no GUID, a malformed GUID, another suffix.
    dir.WriteBytes(L"d.txt.old", "d");
    dir.WriteBytes(L"e.txt.{0A1B2C3D-0000-1111-2222}.old", "e");
    dir.WriteBytes(L"f.txt" + guid1 + L".bak", "f");

    EXPECT_EQ(S_OK, RecoverAsideFilesBelow(dir.Path().c_str()));
    EXPECT_EQ("a old", dir.ReadBytes(L"sub\\deeper\\a.dll"));
    EXPECT_EQ(std::vector<std::wstring>({L"a.dll"}), FileNames(dir.File(L"sub\\deeper")));
    EXPECT_EQ("b current", dir.ReadBytes(L"b.txt"));
    EXPECT_EQ("c newer", dir.ReadBytes(L"c.txt"));
    EXPECT_EQ(std::vector<std::wstring>({L"b.txt", L"c.txt", L"d.txt.old", L"e.txt.{0A1B2C3D-0000-1111-2222}.old",
                                         L"f.txt" + guid1 + L".bak", L"sub"}),
              FileNames(dir.Path()));
}

TEST(PlaceFileCopy, ACopyThatCannotBeMadeLeavesTheTargetAndNoTemporary)
{
    TempDir dir;
    dir.WriteBytes(L"target.txt", kOld);
    EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
              PlaceFileCopy(dir.File(L"missing").c_str(), dir.File(L"target.txt").c_str()));
    EXPECT_EQ(std::vector<std::wstring>({L"target.txt"}), FileNames(dir.Path()));
    EXPECT_EQ(kOld, dir.ReadBytes(L"target.txt"));
}
