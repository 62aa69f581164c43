// vardenctl news: the bank's news as the news page loads it.
#include "Cli.h"

#include "core/BillBoard.h"

namespace cli {

namespace {

std::wstring DescribeNewsFailure(HRESULT hr)
{
    switch (static_cast<DWORD>(hr)) {
    case 0x800703EE:
        return L"the news file holds no entries";
    case 0x80004005:
        return L"the server did not deliver BillBoard.txt (not 200 OK)";
    case 0x80072F0D:
        return L"the server's certificate is not issued by a trusted authority";
    case 0x80072F06:
        return L"the server's certificate is for another host name";
    default:
        return std::wstring();
    }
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
        return Fail(hr, reason.empty() ? std::wstring()
                                       : std::wstring(L"cannot get the news from ") + DownloadServerUrl() + L": " +
                                             reason);
    }
    if (bJson) {
        JsonWriter json;
        json.BeginObject().Key(L"server").String(DownloadServerUrl()).Key(L"news").BeginArray();
        for (const InfoLinkNode& link : links) {
            json.BeginObject().Key(L"Title").String(link.Title).Key(L"URL").String(link.URL).EndObject();
        }
        json.EndArray().EndObject();
        PrintLine(json.Text());
        return 0;
    }
    for (const InfoLinkNode& link : links) {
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
