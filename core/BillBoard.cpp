#include "BillBoard.h"

#include "Download.h"
#include "Misc.h"
#include "NetUrl.h"
#include "StagedFile.h"
#include "platform/Memory.h"
#include "platform/Step.h"

#include <cstring>
#include <cwchar>
#include <string>

namespace {

constexpr wchar_t kBillBoardName[] = L"BillBoard.txt";
constexpr wchar_t kBillBoardDownload[] = L"BillBoard\\BillBoard.txt";
constexpr DWORD kMaxBillBoardBytes = 1024 * 1024;

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to)
{
    for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

std::wstring Trimmed(const std::wstring& text)
{
    const size_t first = text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) {
        return std::wstring();
    }
    return text.substr(first, text.find_last_not_of(L" \t") - first + 1);
}

// One entry into a record: the title up to and including the first colon
// (cut to its field), the URL after it. A URL that does not fit its field is
// left out rather than cut into a wrong address.
InfoLinkNode MakeLink(const std::wstring& entry, bool* pbUrlDropped)
{
    InfoLinkNode link = {};
    const size_t colon = entry.find(L':');
    const std::wstring title = colon == std::wstring::npos ? entry : entry.substr(0, colon + 1);
    const std::wstring url = colon == std::wstring::npos ? std::wstring() : Trimmed(entry.substr(colon + 1));
    wcsncpy(link.Title, title.c_str(), INFO_LINK_TITLE_CHARS - 1);
    *pbUrlDropped = url.size() >= INFO_LINK_URL_CHARS;
    if (!*pbUrlDropped) {
        wcsncpy(link.URL, url.c_str(), INFO_LINK_URL_CHARS - 1);
    }
    return link;
}

// The file's text, UTF-8 line by line. A line that is not UTF-8 (a file
// edited in a legacy editor) is read in the system's ANSI code page, with a
// warning in the trace, so one such line never costs the rest of the list.
HRESULT DecodeLines(const TraceHelper& trace, const char* lpData, size_t cbData, std::wstring& text)
{
    std::wstring decoded;
    size_t start = 0;
    while (start < cbData) {
        const char* lpEnd = static_cast<const char*>(memchr(lpData + start, '\n', cbData - start));
        const size_t end = lpEnd != NULL ? static_cast<size_t>(lpEnd - lpData) + 1 : cbData;
        std::wstring line;
        if (FAILED(UTF8ToUTF16(lpData + start, end - start, line))) {
            LOG_STEP_FAILURE("UTF8ToUTF16", "line is not UTF-8, read in the ANSI code page", S_FALSE);
            const int cch = MultiByteToWideChar(CP_ACP, 0, lpData + start, static_cast<int>(end - start), NULL, 0);
            STEP_IF("MultiByteToWideChar", cch <= 0, LastErrorResult());
            line.assign(static_cast<size_t>(cch), L'\0');
            STEP_IF("MultiByteToWideChar",
                    MultiByteToWideChar(CP_ACP, 0, lpData + start, static_cast<int>(end - start), &line[0], cch) != cch,
                    LastErrorResult());
        }
        decoded += line;
        start = end;
    }
    text.swap(decoded);
    return S_OK;
}

}  // namespace

HRESULT DownloadBillBoardFile(LPCWSTR lpwServerUrl)
{
    TraceHelper trace("DownloadBillBoardFile");
    STEP_IF("Check parameter", lpwServerUrl == NULL || lpwServerUrl[0] == L'\0', E_INVALIDARG);
    STEP_HR("CheckHttpsServerUrl", CheckHttpsServerUrl(lpwServerUrl));

    wchar_t wszUrl[MAX_PATH] = {};
    STEP_HR("CombineFileURL", CombineFileURL(lpwServerUrl, kBillBoardName, wszUrl));
    wchar_t wszTemporary[MAX_PATH] = {};
    STEP_HR("CombineFilePath (download)", CombineFilePath(kBillBoardDownload, wszTemporary, FALSE));
    wchar_t wszFinal[MAX_PATH] = {};
    STEP_HR("CombineFilePath (final)", CombineFilePath(kBillBoardName, wszFinal, FALSE));

    // The download folder serves this download only: when it was not there
    // before, it goes again once empty, whether the download worked or not.
    std::wstring folder = wszTemporary;
    folder.erase(folder.find_last_of(L'\\'));
    struct FolderCleanup {
        const std::wstring& path;
        bool bRemove;
        ~FolderCleanup()
        {
            if (bRemove) {
                RemoveDirectoryW(path.c_str());  // fails, harmlessly, unless empty
            }
        }
    } cleanup{folder, GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES};
    STEP_HR("CreateDirectories (download)", CreateDirectories(wszTemporary, TRUE));
    STEP_HR("DownloadFile", DownloadUrlToFile(wszUrl, wszTemporary, DOWNLOAD_DEFAULT_TIMEOUT, kMaxBillBoardBytes,
                                              NULL, NULL));
    STEP_HR("CreateDirectories (final)", CreateDirectories(wszFinal, TRUE));
    // The new file takes the old one's place in one step, written through; a
    // read-only old copy is made writable first.
    STEP_HR("CommitStagedFile", CommitStagedFile(wszTemporary, wszFinal));
    return S_OK;
}

HRESULT GetInfoLinkListFromBillBoard(LPCWSTR lpwFilePath, std::vector<InfoLinkNode>& links)
{
    TraceHelper trace("GetInfoLinkListFromBillBoard");
    STEP_IF("Check parameter", lpwFilePath == NULL, E_INVALIDARG);

    BYTE* pbData = NULL;
    DWORD cbData = 0;
    STEP_HR("ReadFileSimple", ReadFileSimple(lpwFilePath, &pbData, &cbData, kMaxBillBoardBytes));
    UniqueBuffer<BYTE> data(pbData);

    std::wstring text;
    STEP_HR("DecodeBillBoardText", DecodeLines(trace, reinterpret_cast<const char*>(pbData), cbData, text));
    if (!text.empty() && text.front() == 0xFEFF) {
        text.erase(0, 1);
    }
    ReplaceAll(text, L"\r\n", L"|");
    ReplaceAll(text, L"\n", L"|");

    std::vector<std::wstring> entries;
    STEP_HR("SplitStrings", SplitStrings(text, L"|", entries));

    std::vector<InfoLinkNode> parsed;
    for (const std::wstring& entry : entries) {
        if (Trimmed(entry).empty()) {
            continue;
        }
        bool bUrlDropped = false;
        parsed.push_back(MakeLink(entry, &bUrlDropped));
        if (bUrlDropped) {
            LOG_STEP_FAILURE("Check URL length", "url.size() >= INFO_LINK_URL_CHARS",
                             HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
        }
    }
    STEP_IF("No content found", parsed.empty(), static_cast<HRESULT>(0x800703EE));
    links.swap(parsed);
    return S_OK;
}

HRESULT UpdateBillBoardInfoList(LPCWSTR lpwServerUrl, std::vector<InfoLinkNode>& links)
{
    TraceHelper trace("UpdateBillBoardInfoList");
    STEP_HR("DownloadBillBoardFile", DownloadBillBoardFile(lpwServerUrl));
    wchar_t wszFinal[MAX_PATH] = {};
    STEP_HR("CombineFilePath", CombineFilePath(kBillBoardName, wszFinal, FALSE));
    STEP_HR("GetInfoLinkListFromBillBoard", GetInfoLinkListFromBillBoard(wszFinal, links));
    return S_OK;
}
