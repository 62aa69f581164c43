// What a failed network request means, in words a help desk can act on, and
// which request it was.
//
// The downloads and the certificate service's transport keep their result
// codes (0x80004005 or 0x800710D8 for a status other than 200, WinINet's own
// errors for the rest). What a code alone cannot tell, the URL that was asked
// for and the HTTP status that came back, they record for the calling thread,
// as GetLastError does; DescribeNetworkError joins both into one line. Every
// front end (vardenctl's commands, the windows' messages) takes its network
// error texts from here.
#pragma once

#include <windows.h>
#include <string>

// Characters kept of a recorded URL or redirect target, with the terminator.
constexpr size_t NETWORK_FAILURE_URL_CHARS = 1024;

// The failed request last recorded on this thread.
struct NetworkFailure {
    HRESULT hr = S_OK;                          // the code the request failed with
    DWORD dwHttpStatus = 0;                     // the server's status; 0 when none arrived
    wchar_t wszUrl[NETWORK_FAILURE_URL_CHARS] = {};       // the URL asked for
    wchar_t wszLocation[NETWORK_FAILURE_URL_CHARS] = {};  // a refused redirect's target, or empty
};

// Called by the transports: every request starts by clearing the record, and
// a failing one records its URL, code, status (0: none) and, for a redirect,
// the Location header (may be null). Longer texts are cut.
void ClearNetworkFailure() noexcept;
void RecordNetworkFailure(LPCWSTR lpwUrl, HRESULT hr, DWORD dwHttpStatus, LPCWSTR lpwLocation) noexcept;

// The record of this thread's last failed request; false when there is none
// (no request failed since the last one started).
bool GetLastNetworkFailure(NetworkFailure* pFailure) noexcept;

// The reason for a network result code in words, for example "connection
// refused (nothing listens on that host and port)" or "HTTP status 404". A
// status other than 200 is told by its number (dwHttpStatus; 0 when unknown),
// a 3xx as a refused redirect with its target when lpwLocation gives one.
// Empty when the code is not one of the network failures.
std::wstring DescribeNetworkReason(HRESULT hr, DWORD dwHttpStatus = 0, LPCWSTR lpwLocation = NULL);

// One line for a failed request: "URL (HOST:PORT): reason". When this
// thread's last recorded failure has the code hr, its URL (the request that
// failed, for example one file of an update) and its status are used, and
// lpwUrl (the server or URL the command was given; may be null) otherwise.
// Empty when hr is not a network failure, so that a caller can fall back on
// its own text: codes that also mean other things (0x80004005, 0x800710D8,
// 0x8007000D, 0x8007000E, 0x800700DF, 0x800704C7, 0x80070026) count only when
// a request recorded them.
std::wstring DescribeNetworkError(LPCWSTR lpwUrl, HRESULT hr);
