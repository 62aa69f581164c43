// Fetching one URL into a local file over HTTP or HTTPS (WinINet).
//
// Every HTTPS peer is verified: the chain must end at a trusted root, the
// name must match and the dates must be valid. Only an unavailable
// revocation check is tolerated. A refused certificate fails the download
// with the WinINet error as the result (for example 0x80072F0D for an
// unknown authority, 0x80072F06 for a wrong name, 0x80072F05 for an expired
// one).
//
// Redirects are never followed: a 3xx answer fails like any status other
// than 200, before anything is written. Every request has the send and
// receive time-out of GetNetworkTimeout (NetUrl.h), so a server that stops
// answering ends the download with 0x80072EE2. A failed download records its
// URL and the server's status for DescribeNetworkError (NetError.h).
//
// A download never leaves a partial file and never loses the file it
// replaces: the body is written beside the local path under a temporary name
// and renamed into place only when it is complete (see core/StagedFile.h); on
// any failure or cancellation the temporary is deleted and an existing local
// file stays as it was.
#pragma once

#include <windows.h>
#include <string>

// Pass as the connect time-out to keep WinINet's own.
constexpr DWORD DOWNLOAD_DEFAULT_TIMEOUT = 0xFFFFFFFF;

// Read block of the transfer loop, in bytes. A read returns when its block
// is full (or the body ends), so the block adapts to the link: it starts
// small, doubles while blocks arrive quickly and halves when one takes long,
// so progress and cancellation stay responsive on a slow link while a fast
// one is read in few calls.
constexpr DWORD DOWNLOAD_MIN_READ_BLOCK = 16 * 1024;
constexpr DWORD DOWNLOAD_MAX_READ_BLOCK = 1024 * 1024;

// Called after each block has been written to the file: cbChunk is the
// number of bytes just written, ullContentLength the body length that the
// server announced (0 when it announced none). A failing result ends the
// download with that result (0x800704C7 when the user cancelled).
typedef HRESULT (*PFN_DOWNLOAD_PROGRESS)(void* pvContext, DWORD cbChunk, ULONGLONG ullContentLength);

// Fetches lpwUrl with GET into lpwLocalPath. Returns 0 on success;
// 0x80070057 for an empty URL or path; 0x80004005 when the status is not 200
// (nothing is written); 0x800700DF when the body is longer than ullMaxBytes
// (0: no limit), announced or not, and never more than ullMaxBytes bytes
// reach the file; 0x80070026 when the connection ends before the announced
// length; the WinINet or Win32 error of a failing call; or the progress
// callback's failure. dwConnectTimeout in milliseconds, or
// DOWNLOAD_DEFAULT_TIMEOUT. pfnProgress may be null.
HRESULT DownloadUrlToFile(LPCWSTR lpwUrl, LPCWSTR lpwLocalPath, DWORD dwConnectTimeout, ULONGLONG ullMaxBytes,
                          PFN_DOWNLOAD_PROGRESS pfnProgress, void* pvContext);

// The plain download of the update index, the template and the news file:
// DownloadUrlToFile without a limit or progress. Callers pass
// DOWNLOAD_DEFAULT_TIMEOUT.
HRESULT DownloadFile(LPCWSTR lpwDownloadUrl, LPCWSTR lpwRecordFile, DWORD dwConnectTimeout);

// The browser's user agent: the value "User Agent" under HKEY_CURRENT_USER
// "Software\Microsoft\Windows\CurrentVersion\Internet Settings", or
// DOWNLOAD_FALLBACK_USER_AGENT when it is missing, empty or not a string.
void GetInternetUserAgent(std::wstring& agent);
constexpr wchar_t DOWNLOAD_FALLBACK_USER_AGENT[] = L"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Varden Assistant)";
