// The bank's news: "BillBoard.txt" from the download server, a list of
// titles with their links.
#pragma once

#include <windows.h>
#include <vector>

constexpr size_t INFO_LINK_TITLE_CHARS = 256;
constexpr size_t INFO_LINK_URL_CHARS = 260;

// One news entry. The title keeps the colon that ended it.
struct InfoLinkNode {
    wchar_t Title[INFO_LINK_TITLE_CHARS];
    wchar_t URL[INFO_LINK_URL_CHARS];
};

// Fetches "<server>/BillBoard.txt" (at most 1 MiB, else 0x800700DF) into
// "BillBoard\BillBoard.txt" and moves it over "BillBoard.txt" in the
// program's directory. A failed download leaves the previous file in place.
// A server that is not https is refused with 0x80072EE6 before any request.
HRESULT DownloadBillBoardFile(LPCWSTR lpwServerUrl);

// Reads a news file: UTF-8 text (a line that is not UTF-8 is read in the
// system's ANSI code page, with a warning in the trace), entries separated by line ends or '|', the
// first ':' of an entry ending its title (the title keeps it), the rest being
// the URL. Empty entries are skipped; a file without entries fails with
// 0x800703EE ("No content found").
HRESULT GetInfoLinkListFromBillBoard(LPCWSTR lpwFilePath, std::vector<InfoLinkNode>& links);

// Download, then read the new file into links. On any failure links is left
// as it was.
HRESULT UpdateBillBoardInfoList(LPCWSTR lpwServerUrl, std::vector<InfoLinkNode>& links);
