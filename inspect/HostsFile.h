// The hosts file part of the operating-system scan item: whether the file
// maps the bank's e-banking host, and its repair.
//
// A line maps a name when the name is one of its host-name fields (the
// fields after the address, up to a '#'), compared whole and without regard
// to letter case: an unrelated host whose name merely contains the bank's
// host is never touched. Lines whose first non-blank character is '#', and
// blank lines, are comments.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// The result of IsMappedHostName for a mapped name.
constexpr HRESULT HOSTS_E_NAME_MAPPED = static_cast<HRESULT>(0xA0001A50);
// The hosts file could not be opened or read.
constexpr HRESULT HOSTS_E_OPEN_FAILED = static_cast<HRESULT>(0x8007006E);
// Largest hosts file that is read; a larger one fails like an unreadable one.
constexpr DWORD HOSTS_FILE_MAX_BYTES = 64 * 1024 * 1024;

// The hosts file the functions below use: the system's (the system
// directory + "drivers\etc\hosts") unless an override is set. Tests and
// vardenctl point the functions at another file with SetHostsFilePath (null
// or empty: the system's again); set it before other threads use it.
void SetHostsFilePath(LPCWSTR lpwPath);
HRESULT GetHostsFilePath(std::wstring& path);

// The deployment's hosts check names (URLs of the e-banking host) and the
// host names they are reduced to: the host of each URL (scheme, port and
// path dropped), so that the check compares bare host names.
std::vector<std::wstring> GetHostsCheckNames();
std::wstring ReduceHostsCheckName(const std::wstring& name);

// Whether the hosts line maps the host name (both UTF-8). Comment and blank
// lines never do.
bool HostsLineMapsName(const std::string& line, const std::string& name);

// 0 when no active line of the hosts file maps the name, 0xA0001A50 when one
// does; an empty name 0x80070057; a file that cannot be read 0x8007006E.
HRESULT IsMappedHostName(LPCWSTR lpwHostName);

// Rewrites the hosts file without the active lines that map the name; every
// other line (comments and blank lines too) stays as it was, each written
// with a CR LF. The new file is written beside the old one and renamed over
// it, with the old file's attributes (read-only, hidden, system) restored. A
// file that cannot be read whole is left untouched (its error); a missing
// file, or one without such a line, is not rewritten (0).
HRESULT RemoveSpecificHostNameFromHostsFile(LPCWSTR lpwHostName);

// *pbValid = 1 when the file does not exist or maps none of the check names.
HRESULT CheckHostFile(BOOL* pbValid);
// Removes every check name; stops at the first failure and returns it.
HRESULT RepairHostFile();
// When *pbValid is 0: RepairHostFile, and *pbValid = 1 when it succeeded.
HRESULT RepairHostFileEx(BOOL* pbValid);

// The operating-system-and-hosts item: the version text and the hosts check.
// *pbHostsValid is 0 unless the check found the file valid. Returns 0.
HRESULT CheckOSVersionHostFile(std::wstring& osVersion, BOOL* pbHostsValid);
