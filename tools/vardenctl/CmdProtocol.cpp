// vardenctl protocol time | captcha: the certificate service's fixed
// messages, as the program sends them, against the e-banking server.
#include "Cli.h"

#include "bankservice/HttpsXMLDataProcess.h"
#include "core/Misc.h"
#include "core/NetError.h"
#include "core/ServerConfig.h"
#include "platform/Owners.h"

namespace cli {

namespace {

// A failed exchange, with the URL it went to and why.
int FailExchange(HRESULT hr, const std::wstring& base, const wchar_t* lpwWhat)
{
    // url falls back to the base as given, and MakeServiceURL turns it into the service URL that
    // the exchange used. The error then names the address that was actually contacted.
    std::wstring url = base;
    MakeServiceURL(base.c_str(), url);
    std::wstring why = DescribeNetworkError(url.c_str(), hr);
    if (why.empty()) {
        return Fail(hr, Format(L"%ls from %ls failed", lpwWhat, url.c_str()));
    }
    return Fail(hr, Format(L"%ls from %ls failed: %ls", lpwWhat, url.c_str(), why.c_str()));
}

HRESULT WritePictureFile(const std::wstring& path, const std::vector<BYTE>& data)
{
    // Written beside the target and moved over it, so a failure leaves no
    // half picture behind.
    std::wstring temporaryPath;
    // A sibling path with the .tmp suffix keeps the final move on the same volume as the target.
    HRESULT hr = MakeUniqueSiblingPath(path.c_str(), L".tmp", temporaryPath);
    if (FAILED(hr)) {
        return hr;
    }
    // The guard is given the temporary path at once. Every early return below leaves the guard in
    // charge of it, and only Keep after a successful move ends that.
    TemporaryFile temporary(temporaryPath);
    {
        // CREATE_NEW refuses an existing file, and share mode 0 keeps others out while writing.
        // The inner block closes the handle before the move, which needs the file closed.
        UniqueFile file(CreateFileW(temporaryPath.c_str(), GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                    NULL));
        if (!file) {
            return HRESULT_FROM_WIN32(GetLastError());
        }
        DWORD cbWritten = 0;
        if (!WriteFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &cbWritten, NULL) ||
            cbWritten != data.size()) {
            const DWORD dwError = GetLastError();
            // A short write can leave no Windows error code, so 0 is reported as E_FAIL instead of
            // turning into a success HRESULT.
            return dwError != 0 ? HRESULT_FROM_WIN32(dwError) : E_FAIL;
        }
    }
    // MOVEFILE_REPLACE_EXISTING overwrites an older picture at the target path in one step.
    if (!MoveFileExW(temporaryPath.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        return HRESULT_FROM_WIN32(GetLastError());
    }
    temporary.Keep();
    return S_OK;
}

int RunTime(Args& args, bool bJson, const std::wstring& base)
{
    // Any word left after "time" is an error. --url and --json were already taken out by
    // RunProtocol.
    if (!args.empty()) {
        return UsageError(kProtocolCommand, L"unexpected '" + args[0] + L"'; expected 'protocol time [--url BASE] [--json]'");
    }
    FILETIME ftTime = {};
    std::wstring passTime;
    const HRESULT hr = GetStandardTime(base.c_str(), &ftTime, &passTime);
    if (FAILED(hr)) {
        return FailExchange(hr, base, L"the service time");
    }
    // The JSON takes the text made by FileTimeToTimeText into a 16-character buffer. The plain
    // output formats the same FILETIME itself through SYSTEMTIME.
    wchar_t wszTime[16] = {};
    FileTimeToTimeText(&ftTime, wszTime, 16);
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"url").String(base).Key(L"time").String(wszTime).Key(L"passtime").String(passTime)
            .EndObject();
        PrintLine(json.Text());
        return 0;
    }
    SYSTEMTIME st = {};
    FileTimeToSystemTime(&ftTime, &st);
    PrintLine(Format(L"time: %04u-%02u-%02u %02u:%02u:%02u", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                     st.wSecond));
    PrintLine(L"passtime: " + passTime);
    return 0;
}

int RunCaptcha(Args& args, bool bJson, const std::wstring& base)
{
    std::wstring output;
    // TakeOption returning false is treated as --out without a value. If --out is absent, output
    // stays empty, and the check below reports that.
    if (!TakeOption(args, L"--out", &output)) {
        return UsageError(kProtocolCommand, L"--out needs a file name");
    }
    if (!args.empty()) {
        return UsageError(kProtocolCommand,
                          L"unexpected '" + args[0] + L"'; expected 'protocol captcha --out FILE [--url BASE] [--json]'");
    }
    if (output.empty()) {
        return UsageError(kProtocolCommand, L"name the picture file with --out FILE");
    }
    Picture picture;
    std::wstring sessionId;
    const HRESULT hr = GetIdentifyingCode(base.c_str(), picture, sessionId);
    if (FAILED(hr)) {
        return FailExchange(hr, base, L"the identifying-code picture");
    }
    // The picture is written before anything is printed, so a failed write gives only the file
    // error and no session id.
    const HRESULT hrWrite = WritePictureFile(output, picture.Data);
    if (FAILED(hrWrite)) {
        return FailFile(hrWrite, L"write", output);
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject()
            .Key(L"url").String(base)
            .Key(L"sessionId").String(sessionId)
            .Key(L"file").String(output)
            .Key(L"bytes").Number(static_cast<long long>(picture.Data.size()))
            .Key(L"width").Number(picture.Width)
            .Key(L"height").Number(picture.Height)
            .EndObject();
        PrintLine(json.Text());
        return 0;
    }
    PrintLine(L"sessionId: " + sessionId);
    PrintLine(Format(L"picture: %ls (%ldx%ld, %u bytes)", output.c_str(), picture.Width, picture.Height,
                     static_cast<unsigned>(picture.Data.size())));
    return 0;
}

int RunProtocol(const Args& arguments)
{
    Args args = arguments;
    const bool bJson = TakeFlag(args, L"--json");
    // The configured server is the default base. --url replaces it and may stand anywhere, because
    // it is taken before the subcommand word is read.
    std::wstring base = GetInformationServerUrl();
    if (!TakeOption(args, L"--url", &base)) {
        return UsageError(kProtocolCommand, L"--url needs the e-banking server's URL");
    }
    if (args.empty()) {
        return UsageError(kProtocolCommand, L"name what to do: time or captcha");
    }
    const std::wstring what = args[0];
    // The subcommand word is removed, so each handler sees only what follows it and treats any
    // leftover as an error.
    args.erase(args.begin());
    if (what == L"time") {
        return RunTime(args, bJson, base);
    }
    if (what == L"captcha") {
        return RunCaptcha(args, bJson, base);
    }
    return UsageError(kProtocolCommand, L"unknown protocol command '" + what + L"'; expected time or captcha");
}

}  // namespace

const Command kProtocolCommand = {
    L"protocol",
    L"protocol time [--url BASE] [--json]\n"
    L"                            ask the certificate service for its time (message 1001); print the time and the\n"
    L"                            passtime text; BASE is the e-banking server (default: the configured one)\n"
    L"protocol captcha --out FILE [--url BASE] [--json]\n"
    L"                            ask for a new identifying-code picture (message 2001); write the picture to FILE\n"
    L"                            and print the session id",
    RunProtocol,
};

}  // namespace cli
