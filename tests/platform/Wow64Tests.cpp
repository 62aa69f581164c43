// What a 32-bit program meets on 64-bit Windows: registry writes without a
// view flag land under Wow6432Node and System32 is redirected to SysWOW64.
// Both are read back by 64-bit processes (the system's own reg.exe and
// cmd.exe, started through the "sysnative" alias), so nothing here can pass
// in a 64-bit process or on 32-bit Windows; there the test checks instead
// that the process sees the Windows it was started on.
#include "platform/Owners.h"
#include "support/WindowsBits.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The probe key is written under HKLM SOFTWARE with no view flag, so WOW64 places it under
// Wow6432Node.
constexpr wchar_t kProbeKey[] = L"SOFTWARE\\VardenWow64Probe";
constexpr wchar_t kProbeValue[] = L"Written";
constexpr wchar_t kProbeData[] = L"by a 32-bit process";
constexpr wchar_t kProbeFile[] = L"varden-wow64-probe.txt";
// This text is written without its terminator, so the other process's output must contain exactly
// this text.
constexpr char kProbeFileText[] = "written through System32";

bool IsWow64()
{
    BOOL bWow64 = FALSE;
    // A failed IsWow64Process call counts as not WOW64, and so does a 64-bit process.
    return IsWow64Process(GetCurrentProcess(), &bWow64) && bWow64;
}

// The prefix the test runs in, as the test scripts name it.
std::wstring PrefixName()
{
    WCHAR wszPrefix[MAX_PATH] = {};
    // An unset variable, or one longer than the buffer, gives an empty name, which matches neither
    // prefix below.
    DWORD cch = GetEnvironmentVariableW(L"WINEPREFIX", wszPrefix, MAX_PATH);
    if (cch == 0 || cch >= MAX_PATH) {
        return L"";
    }
    std::wstring prefix(wszPrefix);
    // Trailing slashes are stripped first so the last component is the folder name: /tmp/prefix64/
    // gives prefix64. With no slash at all, find_last_of returns npos and the +1 makes it 0, which
    // keeps the whole text.
    while (!prefix.empty() && prefix.back() == L'/') {
        prefix.pop_back();
    }
    return prefix.substr(prefix.find_last_of(L'/') + 1);
}

std::wstring WindowsFolder(const wchar_t* lpwChild)
{
    WCHAR wszWindows[MAX_PATH] = {};
    UINT cch = GetWindowsDirectoryW(wszWindows, MAX_PATH);
    // A failed lookup is recorded as a test failure, but the path is still built, from an empty
    // folder.
    EXPECT_TRUE(cch > 0 && cch < MAX_PATH);
    return std::wstring(wszWindows) + L"\\" + lpwChild;
}

struct ProcessRun {
    // All bits set marks a run whose process never started, so no test expecting exit code 0
    // passes by default.
    DWORD dwExitCode = ~0u;
    std::string output;
};

// Runs a program by its full path and collects what it prints.
ProcessRun RunAndCapture(const std::wstring& program, const std::wstring& arguments)
{
    ProcessRun run;
    SECURITY_ATTRIBUTES sa = {sizeof(sa), NULL, TRUE};
    UniqueHandle readEnd, writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &sa, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << GetLastError();
        return run;
    }
    // Only the write end is inherited; the child must not hold the read end.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd.get();
    si.hStdError = writeEnd.get();
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // CreateProcessW may change the command line, so it lives in a writable string; the program is
    // quoted as the first argument because its path may hold spaces.
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program.c_str(), commandLine.data(), NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si,
                        &pi)) {
        ADD_FAILURE() << "cannot start " << std::string(program.begin(), program.end()) << ": " << GetLastError();
        return run;
    }
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    // The child now holds the only write end; closing this copy lets ReadFile fail or return zero
    // bytes once the child exits, which ends the loop instead of blocking.
    writeEnd.reset();
    char buffer[4096];
    DWORD cbRead = 0;
    while (ReadFile(readEnd.get(), buffer, sizeof(buffer), &cbRead, NULL) && cbRead > 0) {
        run.output.append(buffer, cbRead);
    }
    // The output is read to the end before waiting, so a child that fills the pipe cannot deadlock
    // against the wait; the wait is capped at 60 seconds.
    WaitForSingleObject(process.get(), 60000);
    GetExitCodeProcess(process.get(), &run.dwExitCode);
    return run;
}

// Removes what the probes wrote, in both views and both folders.
void RemoveProbes()
{
    // Both registry views are cleaned, and failures are ignored because the probes are usually
    // absent. The System32 path is redirected in a WOW64 process, so this deletes the file where
    // the test wrote it.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProbeKey, KEY_WOW64_32KEY, 0);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kProbeKey, KEY_WOW64_64KEY, 0);
    WCHAR wszSystem[MAX_PATH] = {};
    GetSystemDirectoryW(wszSystem, MAX_PATH);
    DeleteFileW((std::wstring(wszSystem) + L"\\" + kProbeFile).c_str());
}

class Wow64 : public ::testing::Test {
protected:
    // Cleaning before as well as after keeps a leftover from an interrupted run from making a test
    // pass.
    void SetUp() override { RemoveProbes(); }
    void TearDown() override { RemoveProbes(); }
};

}  // namespace

TEST_F(Wow64, TheProcessSeesTheWindowsOfItsPrefix)
{
    const std::wstring prefix = PrefixName();
    if (sizeof(void*) == 8) {
        EXPECT_FALSE(IsWow64());
        GTEST_SKIP() << "64-bit test build: no WOW64 to see";
    }
    if (prefix == L"prefix32") {
        EXPECT_FALSE(IsWow64()) << "the 32-bit prefix must be 32-bit Windows";
        WCHAR wszWow64[MAX_PATH] = {};
        // On 32-bit Windows there is no WOW64 system folder, so the call fails with
        // ERROR_CALL_NOT_IMPLEMENTED.
        EXPECT_EQ(0u, GetSystemWow64DirectoryW(wszWow64, MAX_PATH));
        EXPECT_EQ(static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED), GetLastError());
    } else if (prefix == L"prefix64") {
        EXPECT_TRUE(IsWow64()) << "a 32-bit program in the 64-bit prefix must run under WOW64";
    }
    // In any prefix: WOW64 exactly where Windows tells a 32-bit process that
    // the machine is 64-bit.
    EXPECT_EQ(WindowsIs64BitByEnvironment(), IsWow64());
    EXPECT_EQ(WindowsHasSysWow64Folder(), IsWow64());
}

TEST_F(Wow64, RegistryValueWithoutViewFlagLandsUnderWow6432Node)
{
    if (sizeof(void*) == 8) {
        GTEST_SKIP() << "needs a 32-bit process on 64-bit Windows: this is the 64-bit test build";
    }
    if (!WindowsIs64BitByEnvironment()) {
        GTEST_SKIP() << "needs a 32-bit process on 64-bit Windows: this is 32-bit Windows (no PROCESSOR_ARCHITEW6432)";
    }
    ASSERT_TRUE(IsWow64()) << "a 32-bit process on 64-bit Windows runs under WOW64";
    {
        // The key handle closes at the end of this block, before reg.exe queries it.
        UniqueHKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProbeKey, 0, NULL, 0, KEY_WRITE, NULL,
                                                 key.put(), NULL));
        // sizeof includes the terminating null, so the REG_SZ data is stored with its terminator.
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), kProbeValue, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(kProbeData), sizeof(kProbeData)));
    }
    // The sysnative alias lets this 32-bit process start the 64-bit reg.exe, which sees the
    // registry without redirection; reg query exits nonzero when the key is missing.
    const std::wstring reg = WindowsFolder(L"sysnative\\reg.exe");
    ProcessRun redirected = RunAndCapture(reg, L"query \"HKLM\\SOFTWARE\\Wow6432Node\\VardenWow64Probe\" /v Written");
    EXPECT_EQ(0u, redirected.dwExitCode) << redirected.output;
    EXPECT_NE(std::string::npos, redirected.output.find("by a 32-bit process")) << redirected.output;

    ProcessRun native = RunAndCapture(reg, L"query \"HKLM\\SOFTWARE\\VardenWow64Probe\"");
    EXPECT_NE(0u, native.dwExitCode) << "the 64-bit view must not hold the key: " << native.output;
}

TEST_F(Wow64, FileWrittenToSystem32LandsInSysWow64)
{
    if (sizeof(void*) == 8) {
        GTEST_SKIP() << "needs a 32-bit process on 64-bit Windows: this is the 64-bit test build";
    }
    if (!WindowsIs64BitByEnvironment()) {
        GTEST_SKIP() << "needs a 32-bit process on 64-bit Windows: this is 32-bit Windows (no PROCESSOR_ARCHITEW6432)";
    }
    ASSERT_TRUE(IsWow64()) << "a 32-bit process on 64-bit Windows runs under WOW64";
    WCHAR wszSystem[MAX_PATH] = {};
    ASSERT_GT(GetSystemDirectoryW(wszSystem, MAX_PATH), 0u);
    const std::wstring written = std::wstring(wszSystem) + L"\\" + kProbeFile;
    {
        // The path names System32, but WOW64 redirects the write to SysWOW64.
        UniqueFile file(CreateFileW(written.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL));
        ASSERT_TRUE(file.valid()) << GetLastError();
        DWORD cbWritten = 0;
        ASSERT_TRUE(WriteFile(file.get(), kProbeFileText, sizeof(kProbeFileText) - 1, &cbWritten, NULL));
    }
    const std::wstring cmd = WindowsFolder(L"sysnative\\cmd.exe");
    const std::wstring sysWow64 = WindowsFolder(L"SysWOW64\\") + kProbeFile;
    const std::wstring system32 = WindowsFolder(L"System32\\") + kProbeFile;

    // The 64-bit cmd.exe sees the real folders, so the text must come back from SysWOW64 and
    // System32 must not hold the file.
    ProcessRun typed = RunAndCapture(cmd, L"/c type \"" + sysWow64 + L"\"");
    EXPECT_NE(std::string::npos, typed.output.find(kProbeFileText)) << typed.output;

    ProcessRun exists = RunAndCapture(cmd, L"/c if exist \"" + system32 + L"\" (echo present) else (echo absent)");
    EXPECT_NE(std::string::npos, exists.output.find("absent")) << "the 64-bit System32 must not hold the file: "
                                                                << exists.output;
}
