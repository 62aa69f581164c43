// vardenctl download | hash | verify-exe: the repairs' download with its
// progress, the file digest and the executable signature check.
#include "Cli.h"

#include "core/Download.h"
#include "core/FileTrust.h"
#include "core/Misc.h"
#include "core/NetError.h"
#include "core/NetUrl.h"
#include "engine/DownloadProgress.h"
#include "platform/Owners.h"
#include "platform/Result.h"

#include <cwchar>

namespace cli {

namespace {

// Bytes per MiB, used for both the size and the rate figures.
constexpr double kMiB = 1024.0 * 1024.0;

// Text on stderr without a line end (the progress line rewrites itself).
void PrintError(const std::wstring& text)
{
    // The text is converted to UTF-8 and written straight to the stderr handle. If the conversion
    // fails, nothing is written. No line end is added, so a later '\r' line can overwrite it.
    std::string utf8;
    if (FAILED(UTF16ToUTF8(text.data(), text.size(), utf8))) {
        return;
    }
    DWORD cbWritten = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), utf8.data(), static_cast<DWORD>(utf8.size()), &cbWritten, NULL);
}

// Why a file or a download was refused, where the system's text says little.
std::wstring DescribeTrustFailure(HRESULT hr)
{
    // Only the listed codes get a sentence. Any other code gives an empty string, and the callers
    // then pass an empty message to Fail.
    switch (static_cast<DWORD>(hr)) {
    case 0x80096010:
        return L"the file was changed after it was signed";
    case 0x80004005:
        return L"the signer is none of the accepted code signers";
    case 0xA0001A13:
        return L"a certificate of the signer's chain is outside its validity period";
    case 0xA0001A15:
        return L"the signer's chain does not end at a trusted root";
    case 0xA0001A16:
        return L"a certificate of the signer's chain has an invalid signature";
    default:
        return std::wstring();
    }
}


// The progress line: one download per process, so its state is the file's.
struct ProgressLine {
    // Counter value at the start of the download; together with frequency it gives the elapsed
    // seconds.
    LARGE_INTEGER start = {};
    LARGE_INTEGER frequency = {};
    // Starts at zero, so the first successful callback draws a line once the system has been up
    // for 100 ms.
    ULONGLONG ullLastShownTicks = 0;
    // dwProcessed and dwPercent are written by the download through the context's pointers, not by
    // this file, and are shown as they are.
    DWORD dwProcessed = 0;
    DWORD dwPercent = 0;
    // Set once any line is drawn. RunDownload then redraws the final figures and ends the line.
    bool bShown = false;
};
// The callback's signature carries no pointer of its own, so the line's state lives in this
// global.
ProgressLine g_progress;

// Needs start and frequency to be set first; RunDownload queries both just before the transfer.
// Example: 3 MiB processed after 2 s gives 1.5 MiB/s in ShowProgress.
double SecondsSinceStart()
{
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - g_progress.start.QuadPart) /
           static_cast<double>(g_progress.frequency.QuadPart);
}

void ShowProgress(DWORD dwTotal, DWORD dwProcessed)
{
    const double seconds = SecondsSinceStart();
    // A zero elapsed time shows a rate of 0 instead of dividing by zero.
    const double rate = seconds > 0 ? dwProcessed / kMiB / seconds : 0;
    // With a known total, the line shows the percent the download reported, such as " 50% 1.0/2.0
    // MiB 0.5 MiB/s". Without one, it shows only bytes and rate. The leading '\r' returns to the
    // start of the line, and the trailing spaces clear leftovers of a longer earlier line.
    if (dwTotal != 0) {
        PrintError(Format(L"\r%3u%% %.1f/%.1f MiB %.1f MiB/s  ", static_cast<unsigned>(g_progress.dwPercent),
                          dwProcessed / kMiB, dwTotal / kMiB, rate));
    } else {
        PrintError(Format(L"\r%.1f MiB %.1f MiB/s  ", dwProcessed / kMiB, rate));
    }
    g_progress.bShown = true;
}

// The context's callback: the program's own, then a line at most ten times
// a second.
HRESULT PrintingCallback(HWND hProgressWnd, HANDLE hCancelEvent, DWORD dwStartRatio, DWORD dwEndRatio,
                         DWORD* pdwPercent, const RECT* prcUpdate, DWORD dwTotalSize, DWORD* pdwProcessedSize,
                         DWORD dwChunkSize)
{
    // The program's callback runs first and its HRESULT is returned unchanged. A line is drawn
    // only when it succeeds and at least 100 ms after the last line.
    const HRESULT hr = UIDisplayUpdateCallback(hProgressWnd, hCancelEvent, dwStartRatio, dwEndRatio, pdwPercent,
                                               prcUpdate, dwTotalSize, pdwProcessedSize, dwChunkSize);
    const ULONGLONG ullNow = GetTickCount64();
    if (SUCCEEDED(hr) && ullNow - g_progress.ullLastShownTicks >= 100) {
        g_progress.ullLastShownTicks = ullNow;
        ShowProgress(dwTotalSize, *pdwProcessedSize);
    }
    return hr;
}

// Ctrl+C and Ctrl+Break during a download: the transfer stops at its next
// block, removes what it wrote and the command fails. A transfer that stays
// blocked (a server that sends nothing) is ended with the process, exit code
// 1, after a few seconds; the file under its final name is untouched either
// way, because the body is only renamed into place when complete.
HANDLE g_hCancel = NULL;
HANDLE g_hDownloadDone = NULL;
// The time the download has to notice the cancel event and return before the handler ends the
// process.
constexpr DWORD kCancelGraceMilliseconds = 5000;

// Runs on a thread the system starts for the console event, while the main thread may still be
// inside the download. Returning TRUE marks the event as handled. Other event types return FALSE
// and pass on to the next handler.
BOOL WINAPI OnConsoleControl(DWORD dwType)
{
    if (dwType != CTRL_C_EVENT && dwType != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    SetEvent(g_hCancel);
    // g_hDownloadDone is set by ~CancelOnCtrlC when RunDownload leaves. If that does not happen
    // within five seconds, the process exits with code 1 here.
    if (WaitForSingleObject(g_hDownloadDone, kCancelGraceMilliseconds) != WAIT_OBJECT_0) {
        // Still waiting for the server: end here, as a failure. Nothing is
        // under the file's name yet.
        PrintErrorLine(Format(L"error 0x%08X: cancelled while waiting for the server; nothing was written",
                              static_cast<unsigned>(VARDEN_E_CANCELLED)));
        ExitProcess(1);
    }
    return TRUE;
}

// Holds the console control handler for one download.
class CancelOnCtrlC {
public:
    CancelOnCtrlC()
    {
        // The members are already built from their initializers, so the globals get live handles.
        // The handler reaches them through the globals because its signature carries no context.
        g_hCancel = m_cancel.get();
        g_hDownloadDone = m_done.get();
        // The handler is installed only when both events exist. Otherwise m_bInstalled stays
        // false.
        m_bInstalled = m_cancel && m_done && SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    }
    ~CancelOnCtrlC()
    {
        // The handler may be waiting for this: let it return first.
        if (m_done) {
            SetEvent(m_done.get());
        }
    }
    CancelOnCtrlC(const CancelOnCtrlC&) = delete;
    CancelOnCtrlC& operator=(const CancelOnCtrlC&) = delete;
    // NULL when the handler is not installed, so the download then runs with no cancel event in
    // its context.
    HANDLE Event() const { return m_bInstalled ? m_cancel.get() : NULL; }

private:
    // Manual-reset and initially unset, so once set the event stays signalled for every later wait
    // or check.
    UniqueHandle m_cancel{CreateEventW(NULL, TRUE, FALSE, NULL)};
    UniqueHandle m_done{CreateEventW(NULL, TRUE, FALSE, NULL)};
    bool m_bInstalled = false;
};

bool ParseNumber(const std::wstring& text, DWORD* pdwValue)
{
    return SUCCEEDED(ParseDecimalDword(text.c_str(), pdwValue));
}

int RunDownload(const Args& input)
{
    Args args = input;
    // Flags are removed first so the positional arguments left can be counted.
    const bool bJson = TakeFlag(args, L"--json");
    const bool bQuiet = TakeFlag(args, L"--quiet");
    std::wstring sizeText, timeoutText;
    bool bSize = false, bTimeout = false;
    DWORD dwMaxBytes = 0, dwTimeout = DOWNLOAD_DEFAULT_TIMEOUT;
    // Fails when TakeOption rejects the option, or when a value is given but ParseNumber cannot
    // read it.
    if (!TakeOption(args, L"--size", &sizeText, &bSize) || (bSize && !ParseNumber(sizeText, &dwMaxBytes))) {
        // A value of digits only that still did not parse is too big for a DWORD. "--size
        // 5000000000" gets the 4 GiB message; "--size abc" gets the plain one.
        if (bSize && !sizeText.empty() && sizeText.find_first_not_of(L"0123456789") == std::wstring::npos) {
            return UsageError(kDownloadCommand, L"--size " + sizeText +
                                                    L" is above 4294967295 bytes (4 GiB), the largest file a "
                                                    L"download can take");
        }
        return UsageError(kDownloadCommand, L"--size needs a number of bytes");
    }
    if (!TakeOption(args, L"--timeout", &timeoutText, &bTimeout) ||
        (bTimeout && !ParseNumber(timeoutText, &dwTimeout))) {
        return UsageError(kDownloadCommand, L"--timeout needs a number of milliseconds");
    }
    // --timeout 0 leaves SetNetworkTimeout uncalled, but the 0 in dwTimeout still goes to
    // DownloadFileWithUIUpdate below.
    if (bTimeout && dwTimeout != 0) {
        SetNetworkTimeout(dwTimeout);
    }
    if (args.size() != 2) {
        return UsageError(kDownloadCommand, L"expected a URL and a file");
    }

    // Lives until RunDownload returns; its destructor signals the handler that the download is
    // over.
    CancelOnCtrlC cancel;
    DownloadProgressContext context;
    context.hCancelEvent = cancel.Event();
    // Zero when --size is absent. The total read back after the download is then 0 unless the
    // download set one, and the final line shows no percent.
    context.dwTotalSize = dwMaxBytes;
    // The download updates g_progress through these pointers, which is how ShowProgress and the
    // summary get their counts.
    context.pdwProcessedSize = &g_progress.dwProcessed;
    context.pdwPercent = &g_progress.dwPercent;
    context.dwStartRatio = 0;
    context.dwEndRatio = 100;
    // --quiet and --json keep the program's own callback but draw no line.
    context.pfnCallback = bQuiet || bJson ? UIDisplayUpdateCallback : PrintingCallback;
    // Timing starts right before the transfer, so the reported seconds cover the download alone.
    QueryPerformanceFrequency(&g_progress.frequency);
    QueryPerformanceCounter(&g_progress.start);

    const HRESULT hr = DownloadFileWithUIUpdate(args[0].c_str(), args[1].c_str(), &context, dwTimeout, dwMaxBytes);
    const double seconds = SecondsSinceStart();
    // Redraws the final figures, since the 100 ms limit may have skipped the last callback's line,
    // then ends the line on stderr.
    if (g_progress.bShown) {
        ShowProgress(context.dwTotalSize, g_progress.dwProcessed);
        PrintError(L"\n");
    }
    if (FAILED(hr)) {
        // A network reason is tried first; only when it is empty is the local file asked about.
        const std::wstring reason = DescribeNetworkError(args[0].c_str(), hr);
        if (!reason.empty()) {
            return Fail(hr, L"cannot download " + reason);
        }
        // Not the server's doing: the local file could not be written.
        const std::wstring fileReason = DescribeFileFailure(args[1], hr);
        // If neither describer knows the code, the message passed to Fail is empty.
        return Fail(hr, fileReason.empty() ? std::wstring()
                                           : L"cannot download " + args[0] + L" into " + args[1] + L": " + fileReason);
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"url").String(args[0])
            .Key(L"file").String(args[1])
            .Key(L"bytes").Number(g_progress.dwProcessed)
            .Key(L"seconds").Real(seconds)
            .EndObject();
        PrintLine(json.Text());
    } else if (!bQuiet) {
        // For example, "out.bin: 1048576 bytes in 0.42 s".
        PrintLine(Format(L"%ls: %u bytes in %.2f s", args[1].c_str(), static_cast<unsigned>(g_progress.dwProcessed),
                         seconds));
    }
    return 0;
}

// Maps an --alg name to its CryptoAPI algorithm id.
struct HashAlgorithm {
    const wchar_t* name;
    ALG_ID algId;
};
const HashAlgorithm kHashAlgorithms[] = {
    {L"sha1", CALG_SHA1},
    {L"md5", CALG_MD5},
    {L"sha256", CALG_SHA_256},
};

int RunHash(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    // sha1 is the default, as the usage text states.
    std::wstring algorithmName = L"sha1";
    bool bAlgorithm = false;
    if (!TakeOption(args, L"--alg", &algorithmName, &bAlgorithm)) {
        return UsageError(kHashCommand, L"--alg needs sha1, md5 or sha256");
    }
    const HashAlgorithm* pAlgorithm = nullptr;
    for (const HashAlgorithm& algorithm : kHashAlgorithms) {
        // Names match regardless of case, so --alg SHA256 is accepted; the JSON output then gives
        // the table's lower-case name.
        if (_wcsicmp(algorithm.name, algorithmName.c_str()) == 0) {
            pAlgorithm = &algorithm;
        }
    }
    if (pAlgorithm == nullptr) {
        return UsageError(kHashCommand, L"unknown algorithm " + algorithmName + L" (sha1, md5 or sha256)");
    }
    if (args.size() != 1) {
        return UsageError(kHashCommand, L"expected one file");
    }
    std::wstring digest;
    const HRESULT hr = CalculateFileHashValue(args[0].c_str(), pAlgorithm->algId, digest);
    if (FAILED(hr)) {
        return FailFile(hr, L"hash", args[0]);
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"file").String(args[0])
            .Key(L"algorithm").String(pAlgorithm->name)
            .Key(L"digest").String(digest)
            .EndObject();
        PrintLine(json.Text());
    } else {
        // Digest, two spaces, then the file name.
        PrintLine(digest + L"  " + args[0]);
    }
    return 0;
}

int RunVerifyExe(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    if (args.size() != 1) {
        return UsageError(kVerifyExeCommand, L"expected one file");
    }
    // A failure that DescribeFileFailure can describe is reported as a file problem. Otherwise the
    // trust sentence is used, or an empty message for codes that have none.
    const HRESULT hr = VerifyExecutableFileSignedCertValidation(args[0].c_str());
    if (FAILED(hr)) {
        if (!DescribeFileFailure(args[0], hr).empty()) {
            return FailFile(hr, L"verify", args[0]);
        }
        const std::wstring reason = DescribeTrustFailure(hr);
        return Fail(hr, reason.empty() ? std::wstring() : args[0] + L": " + reason);
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"file").String(args[0]).Key(L"valid").Bool(true).EndObject();
        PrintLine(json.Text());
    } else {
        PrintLine(args[0] + L": signature valid, signer accepted");
    }
    return 0;
}

}  // namespace

const Command kDownloadCommand = {
    L"download",
    L"download URL FILE [--size BYTES] [--timeout MS] [--quiet] [--json]\n"
    L"                  fetch URL into FILE with a progress line; --size is the declared size (a\n"
    L"                  longer body fails), --timeout the connect, send and receive time-out in\n"
    L"                  milliseconds",
    RunDownload,
};

const Command kHashCommand = {
    L"hash",
    L"hash FILE [--alg sha1|md5|sha256] [--json]  the file's digest as lower-case hex (default sha1)",
    RunHash,
};

const Command kVerifyExeCommand = {
    L"verify-exe",
    L"verify-exe FILE [--json]  check the Authenticode signature and the accepted signer (exit 0: valid)",
    RunVerifyExe,
};

}  // namespace cli
