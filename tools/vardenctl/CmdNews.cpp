// vardenctl news: the bank's news as the news page loads it.
#include "Cli.h"

#include "core/BillBoard.h"
#include "core/NetError.h"

namespace cli {

namespace {

std::wstring DescribeNewsFailure(HRESULT hr)
{
    // A network-level explanation for the download server takes precedence over the code check
    // below.
    const std::wstring network = DescribeNetworkError(DownloadServerUrl(), hr);
    if (!network.empty()) {
        return network;
    }
    // This one code is reported as an empty news file at the download server's URL. Any other
    // unexplained code gives an empty reason.
    if (hr == static_cast<HRESULT>(0x800703EE)) {
        return std::wstring(DownloadServerUrl()) + L": the news file holds no entries";
    }
    return std::wstring();
}

int RunNews(const Args& input)
{
    Args args = input;
    const bool bJson = TakeFlag(args, L"--json");
    if (!args.empty()) {
        return UsageError(kNewsCommand, L"expected 'news [--json]'");
    }
    std::vector<InfoLinkNode> links;
    const HRESULT hr = UpdateBillBoardInfoList(DownloadServerUrl(), links);
    if (FAILED(hr)) {
        const std::wstring reason = DescribeNewsFailure(hr);
        // When no reason is known, Fail gets an empty message instead of a bare "cannot get the
        // news".
        return Fail(hr, reason.empty() ? std::wstring() : L"cannot get the news: " + reason);
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"server").String(DownloadServerUrl()).Key(L"news").BeginArray();
        for (const InfoLinkNode& link : links) {
            json.BeginObject().Key(L"title").String(link.Title).Key(L"url").String(link.URL).EndObject();
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        return 0;
    }
    for (const InfoLinkNode& link : links) {
        // An entry whose URL is empty prints its title alone. Otherwise the title and the URL are
        // separated by one space.
        PrintLine(link.URL[0] != L'\0' ? Format(L"%ls %ls", link.Title, link.URL) : std::wstring(link.Title));
    }
    return 0;
}

}  // namespace

const Command kNewsCommand = {
    L"news",
    L"news [--json]               fetch BillBoard.txt and list the bank's news (Title, URL)",
    RunNews,
};

}  // namespace cli
