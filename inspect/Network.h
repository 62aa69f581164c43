// The network scan item: adapters, DNS servers, whether the bank's web site
// and e-banking service answer and whether the web host resolves to trusted
// addresses; the connection probe that the notification thread uses too.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// ---- Adapters and DNS servers ------------------------------------------------

// One network adapter as GetAdaptersInfo describes it; the texts are converted
// from the ANSI code page. Empty when the adapter has none.
constexpr size_t ADAPTER_NAME_CHARS = 260;         // MAX_ADAPTER_NAME_LENGTH + 4
constexpr size_t ADAPTER_DESCRIPTION_CHARS = 132;  // MAX_ADAPTER_DESCRIPTION_LENGTH + 4
constexpr size_t ADAPTER_ADDRESS_CHARS = 16;       // dotted IPv4 with its terminator

struct AdapterInfo {
    wchar_t AdapterName[ADAPTER_NAME_CHARS] = {};         // the adapter's name (a GUID string on Windows)
    wchar_t Description[ADAPTER_DESCRIPTION_CHARS] = {};  // its description
    wchar_t IPAddress[ADAPTER_ADDRESS_CHARS] = {};        // the first address of its list
    wchar_t SubnetMask[ADAPTER_ADDRESS_CHARS] = {};       // that address's mask
    wchar_t DefaultGateway[ADAPTER_ADDRESS_CHARS] = {};   // the first gateway
};

// One entry per adapter, in the system's order. A machine without an adapter
// (GetAdaptersInfo's ERROR_NO_DATA) gives an empty list and 0; any other
// failure its Win32 error, with the list empty.
HRESULT GetAdapterList(std::vector<AdapterInfo>& adapters);

// The DNS servers of the network parameters, in their order (dotted IPv4).
HRESULT GetDNSServerList(std::vector<std::wstring>& servers);

// The host and domain name of the network parameters.
HRESULT GetNetworkHostNames(std::wstring& hostName, std::wstring& domainName);

// ---- Name resolution and trusted addresses --------------------------------

// The IPv4 addresses that the name resolves to, dotted, in the resolver's
// order (other families are skipped). A null or empty name gives 0x80070057;
// a failed resolution the resolver's error as an HRESULT.
HRESULT ResolveIPFromDomainName(LPCWSTR lpwDomainName, std::vector<std::wstring>& addresses);

// Whether every resolved address is trusted: an address counts once for each
// trusted entry that it contains (case-sensitive), so an entry such as "10.1."
// accepts a whole range. An empty address list is trusted.
bool AreAddressesTrusted(const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& trusted);

// ---- Connection probe ----------------------------------------------------------

constexpr size_t CONNECTION_URL_CHARS = 520;
constexpr DWORD CONNECTION_MODE_URL = 0;            // open the URL itself
constexpr DWORD CONNECTION_MODE_ASSIST_SERVER = 1;  // post a 1001 request to the assistant server
// How long CheckURLConnection waits for its worker, and the connect time-out
// the worker gives a plain URL open.
constexpr DWORD CONNECTION_WAIT_MS = 8000;
// Leaves the connect time-out as WinINet has it.
constexpr DWORD CONNECTION_NO_TIMEOUT = 0xFFFFFFFF;
// The result of a worker that did not finish in time, and of a page that did
// not answer 200.
constexpr HRESULT CONNECTION_E_UNREACHABLE = static_cast<HRESULT>(0x800704CF);

// What CheckURLConnection hands its worker. The caller and the worker each
// hold a reference; the last to let go frees it, so a worker that outlives
// its caller's wait still writes into a live block, and nobody reads it.
struct ConnectionBlock {
    wchar_t wszURL[CONNECTION_URL_CHARS] = {};
    DWORD dwMode = CONNECTION_MODE_URL;
    HRESULT hResult = E_FAIL;
    LONG lReferences = 1;
};

// 0 when the target answered. An empty URL, or one longer than the block
// holds, gives 0x80070057; a worker that has not ended after
// CONNECTION_WAIT_MS (or a failed wait) 0x800704CF; otherwise the worker's
// result. The worker is never stopped: its late result is dropped.
HRESULT CheckURLConnection(LPCWSTR lpwURL, DWORD dwMode);

// A plain URL open (no data sent): 0 for status 200, 0x800704CF for any other
// status, 0 too when the server's certificate was refused (the host answered),
// else the failed call's code. dwTimeout: the connect time-out in ms, or
// CONNECTION_NO_TIMEOUT. The result is also stored in the block.
HRESULT CheckIPConnection(ConnectionBlock* pBlock, DWORD dwTimeout);

// Posts the fixed 1001 request to the block's URL + "/per/cfcacomm.do" over
// the verified transport; the answer is not examined. The result (also
// stored in the block) is the post's.
HRESULT CheckAssistServerConnection(ConnectionBlock* pBlock);

// Connection blocks not yet freed (a worker still running holds one): for
// tests that show a timed-out worker ends and lets go of its block.
LONG GetLiveConnectionBlockCount();

// ---- The network item ------------------------------------------------------

// The compiled-in site list, e-banking service URL and hosts check names of
// the deployment.
std::vector<std::wstring> GetSiteURLList();
std::wstring GetEbankServiceURL();

struct NetworkCheckResult {
    std::vector<AdapterInfo> Adapters;
    std::vector<std::wstring> DNSServers;
    BOOL bSiteReachable = FALSE;
    BOOL bEbankServiceReachable = FALSE;
    BOOL bDNSTrusted = FALSE;
    // Not among the scan record's fields: what each step gave, for the help
    // desk (0 when the step succeeded or did not run).
    HRESULT hrAdapters = S_OK;
    HRESULT hrDNSServers = S_OK;
    HRESULT hrSite = S_OK;      // the first failed site URL's code
    HRESULT hrResolve = S_OK;   // the first failed resolution's code
    HRESULT hrEbank = S_OK;
    std::vector<std::wstring> ResolvedAddresses;  // of every site URL, in order
};

// The network item over the given site list and e-banking URL (the
// deployment's by default). The flags stay 0 when a step before them failed.
// Returns 0, or the code of the step that ended the check early.
HRESULT CheckNetwork(const std::vector<std::wstring>& trustedIPs, NetworkCheckResult* pResult);
HRESULT CheckNetwork(const std::vector<std::wstring>& trustedIPs, const std::vector<std::wstring>& siteURLs,
                     const std::wstring& ebankServiceURL, NetworkCheckResult* pResult);

// ---- The bank's time --------------------------------------------------------

// How far the local clock may be from the bank's standard time and still be
// correct, in seconds either way.
constexpr LONGLONG LOCAL_TIME_TOLERANCE_SECONDS = 300;

// Whether the local clock (pNow, UTC; the system clock when null) lies within
// LOCAL_TIME_TOLERANCE_SECONDS of the bank's standard time (UTC).
BOOL IsLocalTimeCorrect(const FILETIME* pStandardTime, const FILETIME* pNow = NULL);
