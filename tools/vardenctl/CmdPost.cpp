// vardenctl post URL XMLFILE: one raw exchange with the certificate service,
// exactly as the program sends its messages, the reply printed as it came.
#include "Cli.h"

#include "bankservice/SSL.h"
#include "core/Misc.h"
#include "core/NetError.h"
#include "platform/Memory.h"

#include <cstring>

namespace cli {

namespace {

// Service messages are a few kilobytes; anything this large is the wrong file.
constexpr DWORD kMaxRequestFile = 1024 * 1024;


// Writes bytes to stdout unchanged.
void WriteRaw(const char* pchData, size_t cbData)
{
    // Writing through the raw handle sends the reply's bytes with no text conversion.
    HANDLE hOut = GetStdHandle(STD_OUTPUT_HANDLE);
    while (cbData > 0) {
        DWORD cbWritten = 0;
        // Each WriteFile call is capped at 1 MiB. The pointer moves on by what was actually
        // written, so partial writes continue where they stopped.
        const DWORD cbChunk = static_cast<DWORD>(std::min<size_t>(cbData, 1 << 20));
        // A failed or zero-byte write ends output silently. This also keeps the loop from spinning
        // forever.
        if (!WriteFile(hOut, pchData, cbChunk, &cbWritten, NULL) || cbWritten == 0) {
            return;
        }
        pchData += cbWritten;
        cbData -= cbWritten;
    }
}

int RunPost(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    // After --json is removed, exactly the URL and the file name must remain, in that order.
    if (args.size() != 2) {
        return UsageError(kPostCommand, L"expected 'post URL XMLFILE [--json]'");
    }
    const std::wstring& url = args[0];
    const std::wstring& file = args[1];

    BYTE* pbFile = NULL;
    DWORD cbFile = 0;
    HRESULT hr = ReadFileSimple(file.c_str(), &pbFile, &cbFile, kMaxRequestFile);
    if (FAILED(hr)) {
        // This one code is reported as the 1 MiB size limit. Every other read failure goes through
        // FailFile with the file name.
        return hr == static_cast<HRESULT>(0x800700DF) ? Fail(hr, L"cannot read " + file + L": larger than 1048576 bytes")
                                                      : FailFile(hr, L"read", file);
    }
    // The buffer now belongs to the guard, so every later return frees it.
    UniqueBuffer<BYTE> data(pbFile);
    const char* pchRequest = reinterpret_cast<const char*>(data.get());
    // A byte-order mark is an editor's, not part of the message.
    if (cbFile >= 3 && memcmp(pchRequest, "\xEF\xBB\xBF", 3) == 0) {
        pchRequest += 3;
        cbFile -= 3;
    }
    // A zero byte inside the content makes strlen stop short of cbFile. Without this check, the
    // request sent as a C string would be cut at that byte.
    if (strlen(pchRequest) != cbFile) {
        return Fail(E_INVALIDARG, file + L" holds a zero byte: a message is UTF-8 text");
    }
    std::wstring checked;
    // The conversion only checks that the bytes are valid UTF-8. The bytes sent are still the
    // original UTF-8.
    hr = UTF8ToUTF16(pchRequest, cbFile, checked);
    if (FAILED(hr)) {
        return Fail(hr, file + L" is not UTF-8 text");
    }

    char* pchReply = NULL;
    hr = HttpsCommuicatePOST(url.c_str(), pchRequest, &pchReply);
    if (FAILED(hr)) {
        const std::wstring why = DescribeNetworkError(url.c_str(), hr);
        return Fail(hr, why.empty() ? std::wstring() : L"post failed: " + why);
    }
    UniqueBuffer<char> reply(pchReply);
    if (bJson) {
        std::wstring text;
        // JSON needs text, so the reply must convert cleanly. The raw output below writes it
        // whatever its encoding.
        if (FAILED(UTF8ToUTF16(reply.get(), strlen(reply.get()), text))) {
            return Fail(HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION), L"the reply from " + url + L" is not UTF-8 text");
        }
        JsonWriter json;
        json.BeginObject().Key(L"url").String(url).Key(L"reply").String(text).EndObject();
        PrintLine(json.Text());
        return 0;
    }
    WriteRaw(reply.get(), strlen(reply.get()));
    return 0;
}

}  // namespace

const Command kPostCommand = {
    L"post",
    L"post URL XMLFILE [--json]  send the UTF-8 message in XMLFILE to the service at URL; print the reply as\n"
    L"                           it came (--json: {\"url\", \"reply\"})",
    RunPost,
};

}  // namespace cli
