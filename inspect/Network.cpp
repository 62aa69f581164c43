/*
 * Gathers the network scan. Adapter and DNS lists come from the IP helper API, name resolution
 * comes through Winsock, and reachability probes go through WinINet. CheckNetwork folds all of it
 * into one NetworkCheckResult. CheckURLConnection runs each probe on a new thread that shares a
 * reference-counted ConnectionBlock with it; it waits up to CONNECTION_WAIT_MS, reads the block's
 * result only when the worker has ended, and whichever side lets go last frees the block. The IP
 * helper queries share one loop that resizes a byte buffer until the system stops reporting
 * overflow.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "Network.h"

#include "bankservice/HttpsXMLDataProcess.h"
#include "bankservice/SSL.h"
#include "core/NetUrl.h"
#include "platform/Memory.h"
#include "platform/Owners.h"
#include "platform/Step.h"

#include "VardenProfile.h"

#include <iphlpapi.h>
#include <wininet.h>

#include <cwchar>
#include <new>

namespace {

// ANSI text of at most cchMax - 1 characters into a fixed wide field.
void CopyAnsi(const char* lpText, wchar_t* lpwField, size_t cchField)
{
    lpwField[0] = L'\0';
    if (lpText == NULL || lpText[0] == '\0') {
        return;
    }
    // Passing the field size as the limit makes the conversion fail, returning 0, instead of
    // writing past the field; the count includes the terminator because the length is -1.
    const int cch = MultiByteToWideChar(CP_ACP, 0, lpText, -1, lpwField, static_cast<int>(cchField));
    if (cch == 0) {
        lpwField[0] = L'\0';  // longer than the field: the system's limits say it never is
    }
}

std::wstring WideFromAnsi(const char* lpText)
{
    if (lpText == NULL || lpText[0] == '\0') {
        return std::wstring();
    }
    // The first call only measures: with a null output it returns the needed count including the
    // terminator, so a result of 1 means the text converts to nothing.
    const int cch = MultiByteToWideChar(CP_ACP, 0, lpText, -1, NULL, 0);
    if (cch <= 1) {
        return std::wstring();
    }
    std::wstring text(static_cast<size_t>(cch), L'\0');
    MultiByteToWideChar(CP_ACP, 0, lpText, -1, &text[0], cch);
    // The measured count includes the terminator written into the string's buffer, so it is cut
    // off to leave only the characters.
    text.resize(static_cast<size_t>(cch) - 1);
    return text;
}

// A buffer sized by a first call that reports ERROR_BUFFER_OVERFLOW; the
// information may grow between the calls, so the size is asked again.
template <typename Call>
DWORD CallWithBuffer(Call call, std::vector<BYTE>& buffer)
{
    ULONG cbBuffer = 0;
    // The first call passes no buffer and a size of 0, so it normally answers
    // ERROR_BUFFER_OVERFLOW with the needed size in cbBuffer.
    DWORD dwResult = call(static_cast<BYTE*>(NULL), &cbBuffer);
    // The first sizing call plus at most four sized attempts; if the data keeps growing past every
    // new size, ERROR_BUFFER_OVERFLOW itself is returned. Example: first call reports 640 bytes, a
    // buffer of 640 is made, the second call answers 0 and the loop ends.
    for (int nAttempt = 0; nAttempt < 4 && dwResult == ERROR_BUFFER_OVERFLOW; ++nAttempt) {
        buffer.assign(cbBuffer, 0);
        dwResult = call(buffer.data(), &cbBuffer);
    }
    return dwResult;
}

// The network parameters (GetNetworkParams).
HRESULT GetNetworkParamsInformation(std::vector<BYTE>& buffer)
{
    TraceHelper trace("GetNetworkParamsInformation");
    const DWORD dwResult = CallWithBuffer(
        [](BYTE* pb, ULONG* pcb) { return GetNetworkParams(reinterpret_cast<FIXED_INFO*>(pb), pcb); }, buffer);
    STEP_WIN32("GetNetworkParams", static_cast<LONG>(dwResult));
    // Callers cast the buffer's start to FIXED_INFO, so a buffer too short for one ends the step
    // with E_UNEXPECTED instead of being read.
    STEP_IF("Check size", buffer.size() < sizeof(FIXED_INFO), E_UNEXPECTED);
    return S_OK;
}

// The adapters (GetAdaptersInfo); ERROR_NO_DATA leaves the buffer empty.
HRESULT GetAdaptersInformation(std::vector<BYTE>& buffer)
{
    TraceHelper trace("GetAdaptersInformation");
    // Cleared first so that an ERROR_NO_DATA on the very first call, which never enters the resize
    // loop, still leaves an empty buffer.
    buffer.clear();
    const DWORD dwResult = CallWithBuffer(
        [](BYTE* pb, ULONG* pcb) { return GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(pb), pcb); },
        buffer);
    if (dwResult == ERROR_NO_DATA) {
        LOG_STEP("GetAdaptersInfo: no adapter");
        buffer.clear();
        return S_OK;
    }
    STEP_WIN32("GetAdaptersInfo", static_cast<LONG>(dwResult));
    STEP_IF("Check size", buffer.size() < sizeof(IP_ADAPTER_INFO), E_UNEXPECTED);
    return S_OK;
}

// Count of blocks made by NewConnectionBlock and not yet deleted; changed only through interlocked
// calls because workers release blocks on their own threads.
volatile LONG g_lLiveBlocks = 0;

ConnectionBlock* NewConnectionBlock()
{
    ConnectionBlock* pBlock = new (std::nothrow) ConnectionBlock;
    if (pBlock != NULL) {
        InterlockedIncrement(&g_lLiveBlocks);
    }
    return pBlock;
}

void ReleaseConnectionBlock(ConnectionBlock* pBlock)
{
    // The counter is lowered after the delete, so a reader that sees the count drop knows the
    // block is already gone.
    if (InterlockedDecrement(&pBlock->lReferences) == 0) {
        delete pBlock;
        InterlockedDecrement(&g_lLiveBlocks);
    }
}

DWORD WINAPI CheckURLConnectionThread(void* pvBlock)
{
    // The worker owns one of the block's two references and drops it only after writing its
    // result, so the block stays valid even if the caller has stopped waiting.
    ConnectionBlock* pBlock = static_cast<ConnectionBlock*>(pvBlock);
    if (pBlock->dwMode == CONNECTION_MODE_ASSIST_SERVER) {
        CheckAssistServerConnection(pBlock);
    } else {
        CheckIPConnection(pBlock, CONNECTION_WAIT_MS);
    }
    ReleaseConnectionBlock(pBlock);
    return 0;
}

bool IsCertificateRefusal(DWORD dwError)
{
    switch (dwError) {
    case ERROR_INTERNET_SEC_CERT_DATE_INVALID:    // 12037
    case ERROR_INTERNET_SEC_CERT_CN_INVALID:      // 12038
    case ERROR_INTERNET_CLIENT_AUTH_CERT_NEEDED:  // 12044
    case ERROR_INTERNET_INVALID_CA:               // 12045
    case ERROR_INTERNET_SEC_CERT_ERRORS:          // 12055
    case ERROR_INTERNET_SEC_CERT_REV_FAILED:      // 12057
        return true;
    default:
        return false;
    }
}

HRESULT OpenURLOnce(LPCWSTR lpwURL, DWORD dwTimeout)
{
    TraceHelper trace("CheckIPConnection");
    UniqueInternet session(InternetOpenW(L"InetURL:/1.0", INTERNET_OPEN_TYPE_PRECONFIG, NULL, NULL, 0));
    STEP_IF("InternetOpen", !session, LastInternetErrorResult());
    if (dwTimeout != CONNECTION_NO_TIMEOUT) {
        if (!InternetSetOptionW(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &dwTimeout, sizeof(dwTimeout))) {
            LOG_STEP_FAILURE("InternetSetOption", "INTERNET_OPTION_CONNECT_TIMEOUT", LastInternetErrorResult());
        }
    }
    // Like every request of the program, a server that accepts and then says
    // nothing ends the attempt after the network time-out.
    DWORD dwIoTimeout = GetNetworkTimeout();
    // Send and receive limits use the program-wide network time-out, separate from the connect
    // time-out above.
    InternetSetOptionW(session.get(), INTERNET_OPTION_SEND_TIMEOUT, &dwIoTimeout, sizeof(dwIoTimeout));
    InternetSetOptionW(session.get(), INTERNET_OPTION_RECEIVE_TIMEOUT, &dwIoTimeout, sizeof(dwIoTimeout));

    // Both error slots are cleared before the open, so the codes read on failure come from this
    // call and not from an earlier one.
    SetLastError(0);
    WSASetLastError(0);
    UniqueInternet request(InternetOpenUrlW(session.get(), lpwURL, NULL, 0,
                                            INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE, 0));
    if (!request) {
        // Read right after the failed open, before any other call can replace the thread's last
        // error.
        const DWORD dwError = GetLastError();
        const HRESULT hr = LastInternetErrorResult();
        if (IsCertificateRefusal(dwError)) {
            // The host answered; only its certificate was refused.
            LogValue(trace.Name(), "Certificate refused, host reachable", lpwURL);
            return S_OK;
        }
        return LOG_STEP_FAILURE("InternetOpenUrl", "hInternetFile == NULL", hr);
    }
    wchar_t wszStatus[32] = {};
    DWORD cbStatus = sizeof(wszStatus);
    STEP_BOOL("HttpQueryInfo(HTTP_QUERY_STATUS_CODE)",
              HttpQueryInfoW(request.get(), HTTP_QUERY_STATUS_CODE, wszStatus, &cbStatus, NULL));
    LogValue(trace.Name(), "Status", wszStatus);
    // Only the exact text "200" counts as reachable; a redirect or error page answers with other
    // status text and gives CONNECTION_E_UNREACHABLE.
    STEP_IF("Check status", wcscmp(wszStatus, L"200") != 0, CONNECTION_E_UNREACHABLE);
    return S_OK;
}

}  // namespace

HRESULT GetAdapterList(std::vector<AdapterInfo>& adapters)
{
    TraceHelper trace("GetAdapterList");
    adapters.clear();
    std::vector<BYTE> buffer;
    STEP_HR("GetAdaptersInformation", GetAdaptersInformation(buffer));
    if (buffer.empty()) {
        return S_OK;
    }
    // The adapters form a linked list whose Next pointers point into buffer itself, so buffer must
    // stay alive and unchanged for the whole walk.
    for (const IP_ADAPTER_INFO* pAdapter = reinterpret_cast<const IP_ADAPTER_INFO*>(buffer.data());
         pAdapter != NULL; pAdapter = pAdapter->Next) {
        AdapterInfo info;
        CopyAnsi(pAdapter->AdapterName, info.AdapterName, ADAPTER_NAME_CHARS);
        CopyAnsi(pAdapter->Description, info.Description, ADAPTER_DESCRIPTION_CHARS);
        // Only the first entry of each address and gateway list is kept; texts that do not fit
        // their fields are left empty by CopyAnsi.
        CopyAnsi(pAdapter->IpAddressList.IpAddress.String, info.IPAddress, ADAPTER_ADDRESS_CHARS);
        CopyAnsi(pAdapter->IpAddressList.IpMask.String, info.SubnetMask, ADAPTER_ADDRESS_CHARS);
        CopyAnsi(pAdapter->GatewayList.IpAddress.String, info.DefaultGateway, ADAPTER_ADDRESS_CHARS);
        adapters.push_back(info);
    }
    LogValue(trace.Name(), "Adapters", std::to_wstring(adapters.size()).c_str());
    return S_OK;
}

HRESULT GetDNSServerList(std::vector<std::wstring>& servers)
{
    TraceHelper trace("GetDNSServerList");
    servers.clear();
    std::vector<BYTE> buffer;
    STEP_HR("GetNetworkParamsInformation", GetNetworkParamsInformation(buffer));
    const FIXED_INFO* pInfo = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    // The first server is embedded in FIXED_INFO and the rest hang off its Next chain; entries
    // whose address text is empty are skipped.
    for (const IP_ADDR_STRING* pServer = &pInfo->DnsServerList; pServer != NULL; pServer = pServer->Next) {
        const std::wstring address = WideFromAnsi(pServer->IpAddress.String);
        if (!address.empty()) {
            servers.push_back(address);
        }
    }
    return S_OK;
}

HRESULT GetNetworkHostNames(std::wstring& hostName, std::wstring& domainName)
{
    TraceHelper trace("GetNetworkHostNames");
    std::vector<BYTE> buffer;
    STEP_HR("GetNetworkParamsInformation", GetNetworkParamsInformation(buffer));
    const FIXED_INFO* pInfo = reinterpret_cast<const FIXED_INFO*>(buffer.data());
    hostName = WideFromAnsi(pInfo->HostName);
    domainName = WideFromAnsi(pInfo->DomainName);
    return S_OK;
}

HRESULT ResolveIPFromDomainName(LPCWSTR lpwDomainName, std::vector<std::wstring>& addresses)
{
    TraceHelper trace("ResolveIPFromDomainName");
    addresses.clear();
    STEP_IF("Check parameter", lpwDomainName == NULL || wcslen(lpwDomainName) == 0, E_INVALIDARG);
    WSADATA wsaData = {};
    // Every successful WSAStartup is matched by one WSACleanup on both the failing and the
    // succeeding path below.
    const int nStartup = WSAStartup(MAKEWORD(2, 2), &wsaData);
    STEP_IF("WSAStartup", nStartup != 0, HResultFromWin32Error(static_cast<DWORD>(nStartup)));
    ADDRINFOW* pResult = NULL;
    const int nResolve = GetAddrInfoW(lpwDomainName, NULL, NULL, &pResult);
    if (nResolve != 0) {
        WSACleanup();
        LogValue(trace.Name(), "Name", lpwDomainName);
        return LOG_STEP_FAILURE("GetAddrInfoW", "nResult != 0", HResultFromWin32Error(static_cast<DWORD>(nResolve)));
    }
    for (const ADDRINFOW* pEntry = pResult; pEntry != NULL; pEntry = pEntry->ai_next) {
        if (pEntry->ai_family != AF_INET || pEntry->ai_addr == NULL || pEntry->ai_addrlen < sizeof(sockaddr_in)) {
            continue;
        }
        const sockaddr_in* pAddress = reinterpret_cast<const sockaddr_in*>(pEntry->ai_addr);
        // The text that inet_ntoa returns is converted at once, before the next call can reuse it.
        const std::wstring address = WideFromAnsi(inet_ntoa(pAddress->sin_addr));
        // One entry per address, whatever socket types the resolver lists it for.
        bool bSeen = false;
        for (const std::wstring& known : addresses) {
            bSeen = bSeen || known == address;
        }
        if (!bSeen) {
            addresses.push_back(address);
        }
    }
    FreeAddrInfoW(pResult);
    WSACleanup();
    return S_OK;
}

bool AreAddressesTrusted(const std::vector<std::wstring>& addresses, const std::vector<std::wstring>& trusted)
{
    // Each address is counted once, however many entries it contains: an
    // address matching two entries must not make up for one matching none.
    size_t cTrusted = 0;
    for (const std::wstring& address : addresses) {
        for (const std::wstring& entry : trusted) {
            if (!entry.empty() && address.find(entry) != std::wstring::npos) {
                ++cTrusted;
                break;
            }
        }
    }
    return cTrusted == addresses.size();
}

HRESULT CheckIPConnection(ConnectionBlock* pBlock, DWORD dwTimeout)
{
    if (pBlock == NULL) {
        return E_INVALIDARG;
    }
    // Called without a trace of its own, so OpenURLOnce's trace carries the logging; the result is
    // stored for CheckURLConnection to read.
    const HRESULT hr = OpenURLOnce(pBlock->wszURL, dwTimeout);
    pBlock->hResult = hr;
    return hr;
}

HRESULT CheckAssistServerConnection(ConnectionBlock* pBlock)
{
    TraceHelper trace("CheckAssistServerConnection");
    STEP_IF("Check parameter", pBlock == NULL, E_INVALIDARG);
    // Set before the URL check so that an empty URL leaves the block holding E_INVALIDARG for the
    // waiting caller.
    pBlock->hResult = E_INVALIDARG;
    STEP_IF("Check parameter", wcslen(pBlock->wszURL) == 0, E_INVALIDARG);
    std::string request;
    pBlock->hResult = ComposeFixedRequestXML(SERVICE_TYPE_STANDARD_TIME, request);
    STEP_HR("ComposeFixedRequestXML", pBlock->hResult);
    const std::wstring url = std::wstring(pBlock->wszURL) + SERVICE_PATH;
    char* pchReply = NULL;
    pBlock->hResult = HttpsCommuicatePOST(url.c_str(), request.c_str(), &pchReply);
    // The reply is freed before its code is checked, so it is released on both the failing and the
    // succeeding path.
    FreeBuffer(pchReply);
    STEP_HR("HttpsCommuicatePOST", pBlock->hResult);
    return S_OK;
}

LONG GetLiveConnectionBlockCount()
{
    return InterlockedCompareExchange(&g_lLiveBlocks, 0, 0);
}

HRESULT CheckURLConnection(LPCWSTR lpwURL, DWORD dwMode)
{
    TraceHelper trace("CheckURLConnection");
    STEP_IF("Check parameter", lpwURL == NULL || wcslen(lpwURL) == 0, E_INVALIDARG);
    // A length below CONNECTION_URL_CHARS leaves room for the terminator, so the copy into the
    // block's fixed field fits.
    STEP_IF("Check URL length", wcslen(lpwURL) >= CONNECTION_URL_CHARS, E_INVALIDARG);
    LogValue(trace.Name(), "URL", lpwURL);

    ConnectionBlock* pBlock = NewConnectionBlock();
    STEP_IF("new ConnectionBlock", pBlock == NULL, E_OUTOFMEMORY);
    wcscpy(pBlock->wszURL, lpwURL);
    pBlock->dwMode = dwMode;
    pBlock->hResult = E_FAIL;
    pBlock->lReferences = 2;  // this caller and the worker
    HANDLE hThread = CreateThread(NULL, 0, CheckURLConnectionThread, pBlock, 0, NULL);
    if (hThread == NULL) {
        const HRESULT hr = LastErrorResult();
        // No worker exists, so the count drops to this caller's single reference and the release
        // below frees the block.
        pBlock->lReferences = 1;
        ReleaseConnectionBlock(pBlock);
        return LOG_STEP_FAILURE("CreateThread", "hThread == NULL", hr);
    }
    const DWORD dwWait = WaitForSingleObject(hThread, CONNECTION_WAIT_MS);
    CloseHandle(hThread);
    // Read the worker's result only when it has ended; a late one is never read.
    const HRESULT hr = dwWait == WAIT_OBJECT_0 ? pBlock->hResult : CONNECTION_E_UNREACHABLE;
    ReleaseConnectionBlock(pBlock);
    STEP_IF("WaitForSingleObject", dwWait != WAIT_OBJECT_0, CONNECTION_E_UNREACHABLE);
    STEP_HR("Connection result", hr);
    return S_OK;
}

std::vector<std::wstring> GetSiteURLList()
{
    return {VARDEN_SITE_URLS};
}

std::wstring GetEbankServiceURL()
{
    return VARDEN_EBANK_SERVICE_URL;
}

HRESULT CheckNetwork(const std::vector<std::wstring>& trustedIPs, NetworkCheckResult* pResult)
{
    // Runs the check over the compiled-in site list and e-banking URL.
    return CheckNetwork(trustedIPs, GetSiteURLList(), GetEbankServiceURL(), pResult);
}

HRESULT CheckNetwork(const std::vector<std::wstring>& trustedIPs, const std::vector<std::wstring>& siteURLs,
                     const std::wstring& ebankServiceURL, NetworkCheckResult* pResult)
{
    TraceHelper trace("CheckNetwork");
    STEP_IF("Check parameter", pResult == NULL, E_INVALIDARG);
    *pResult = NetworkCheckResult();
    pResult->hrAdapters = GetAdapterList(pResult->Adapters);
    STEP_HR("GetAdapterList", pResult->hrAdapters);
    pResult->hrDNSServers = GetDNSServerList(pResult->DNSServers);
    STEP_HR("GetDNSServerList", pResult->hrDNSServers);

    size_t cReachable = 0;
    // Sites are probed one after another, each able to take up to CONNECTION_WAIT_MS; only the
    // first failure's code is kept in hrSite.
    for (const std::wstring& url : siteURLs) {
        STEP_IF("Check site URL", url.empty(), E_INVALIDARG);
        const HRESULT hr = CheckURLConnection(url.c_str(), CONNECTION_MODE_URL);
        if (SUCCEEDED(hr)) {
            ++cReachable;
        } else if (SUCCEEDED(pResult->hrSite)) {
            pResult->hrSite = hr;
        }
    }
    // An empty site list probes nothing and counts as reachable, since 0 equals 0.
    pResult->bSiteReachable = cReachable == siteURLs.size();

    size_t cTrusted = 0;
    for (const std::wstring& url : siteURLs) {
        std::wstring host, path;
        DWORD dwPort = 0, dwSecure = 0;
        HRESULT hr = ParseNetWorkURL(url.c_str(), host, path, &dwPort, &dwSecure);
        std::vector<std::wstring> addresses;
        if (SUCCEEDED(hr)) {
            hr = ResolveIPFromDomainName(host.c_str(), addresses);
        }
        if (FAILED(hr)) {
            LOG_STEP_FAILURE("ResolveIPFromDomainName", "hResult != S_OK", hr);
            if (SUCCEEDED(pResult->hrResolve)) {
                pResult->hrResolve = hr;
            }
            // A site whose host cannot be parsed or resolved is not counted as trusted, so
            // bDNSTrusted becomes false, but the other sites are still checked.
            continue;
        }
        pResult->ResolvedAddresses.insert(pResult->ResolvedAddresses.end(), addresses.begin(), addresses.end());
        if (AreAddressesTrusted(addresses, trustedIPs)) {
            ++cTrusted;
        } else {
            LogValue(trace.Name(), "Untrusted addresses of", host.c_str());
        }
    }
    pResult->bDNSTrusted = cTrusted == siteURLs.size();

    // An empty e-banking URL is recorded as E_INVALIDARG without probing; a failed probe is logged
    // but does not change the S_OK returned.
    pResult->hrEbank = ebankServiceURL.empty() ? E_INVALIDARG
                                               : CheckURLConnection(ebankServiceURL.c_str(), CONNECTION_MODE_URL);
    if (SUCCEEDED(pResult->hrEbank)) {
        pResult->bEbankServiceReachable = TRUE;
    } else {
        LOG_STEP_FAILURE("OpenURL-EBANK_SERVICE_URL", "hResult != S_OK", pResult->hrEbank);
    }
    return S_OK;
}

BOOL IsLocalTimeCorrect(const FILETIME* pStandardTime, const FILETIME* pNow)
{
    if (pStandardTime == NULL) {
        return FALSE;
    }
    FILETIME ftNow = {};
    if (pNow != NULL) {
        ftNow = *pNow;
    } else {
        GetSystemTimeAsFileTime(&ftNow);
    }
    const auto ticks = [](const FILETIME& ft) {
        // FILETIME holds 100-nanosecond ticks split into two 32-bit halves; they are joined into
        // one 64-bit count.
        return static_cast<LONGLONG>((static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    };
    LONGLONG llDifference = ticks(ftNow) - ticks(*pStandardTime);
    if (llDifference < 0) {
        llDifference = -llDifference;
    }
    // One second is 10,000,000 ticks, so 300 seconds allows 3,000,000,000 ticks either way, limit
    // included. Example: a clock 4 minutes ahead differs by 2,400,000,000 ticks and gives TRUE.
    return llDifference <= LOCAL_TIME_TOLERANCE_SECONDS * 10000000LL ? TRUE : FALSE;
}
