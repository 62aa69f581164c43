#include <winsock2.h>
#include <ws2tcpip.h>

#include "support/PlainListener.h"

#include <cctype>
#include <cstdlib>

std::vector<std::string> PlainListener::Requests() const
{
    std::lock_guard<std::mutex> lock(m_requestsLock);
    return m_requests;
}

PlainListener::PlainListener(std::string response, bool bReadBody)
    : m_response(std::move(response)), m_bReadBody(bReadBody)
{
    Start();
}

PlainListener::PlainListener(std::vector<std::string> responses, bool bReadBody)
    : m_response(responses.empty() ? std::string() : responses.front()), m_responses(std::move(responses)),
      m_bReadBody(bReadBody)
{
    Start();
}

const std::string& PlainListener::NextResponse()
{
    std::lock_guard<std::mutex> lock(m_requestsLock);
    if (m_responses.empty()) {
        return m_response;
    }
    // Clamps to the last entry: with responses {A, B}, the first three requests get A, B and B.
    const size_t index = m_nextResponse < m_responses.size() ? m_nextResponse : m_responses.size() - 1;
    ++m_nextResponse;
    return m_responses[index];
}

void PlainListener::Start()
{
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const SOCKET listener = static_cast<SOCKET>(m_listener);
    // Port 0 in addr lets the system choose a free port, and getsockname reads that port back into
    // m_port.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(listener, 16) == 0) {
        int cbAddr = sizeof(addr);
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &cbAddr);
        m_port = ntohs(addr.sin_port);
    }
    m_acceptor = std::thread([this] { AcceptLoop(); });
}

PlainListener::~PlainListener()
{
    // Set first, so each worker leaves its receive loop within one 100 ms timeout step.
    m_stopping = true;
    closesocket(static_cast<SOCKET>(m_listener));  // ends a wait in accept
    // The acceptor is joined before m_workers is walked, since only the acceptor appends to that
    // vector.
    m_acceptor.join();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
    WSACleanup();
}

std::wstring PlainListener::Url(const wchar_t* lpwScheme, const wchar_t* lpwPath) const
{
    return std::wstring(lpwScheme) + L"://localhost:" + std::to_wstring(m_port) + lpwPath;
}

std::string PlainListener::OkResponse(const std::string& body)
{
    return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

void PlainListener::AcceptLoop()
{
    for (;;) {
        const SOCKET s = accept(static_cast<SOCKET>(m_listener), NULL, NULL);
        if (s == INVALID_SOCKET) {
            return;
        }
        ++m_connections;
        m_workers.emplace_back([this, s] { Serve(static_cast<std::uintptr_t>(s)); });
    }
}

void PlainListener::Serve(std::uintptr_t socketValue)
{
    const SOCKET s = static_cast<SOCKET>(socketValue);
    // Waits in steps so that the end of the listener ends a held connection.
    const DWORD dwStepMs = 100;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwStepMs), sizeof(dwStepMs));
    std::string request;
    char buffer[4096];
    while (!m_stopping) {
        const int cb = recv(s, buffer, sizeof(buffer), 0);
        if (cb == 0 || (cb < 0 && WSAGetLastError() != WSAETIMEDOUT)) {
            break;  // the client went away
        }
        if (cb > 0) {
            request.append(buffer, cb);
        }
        const size_t cbHeaders = request.find("\r\n\r\n");
        // With the list constructor, an empty first entry leaves m_response empty, so every
        // connection is held unanswered.
        if (!m_response.empty() && cbHeaders != std::string::npos) {
            if (m_bReadBody) {
                size_t cbBody = 0;
                std::string headers = request.substr(0, cbHeaders);
                for (char& ch : headers) {
                    ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
                }
                const size_t at = headers.find("content-length:");
                if (at != std::string::npos) {
                    // Parses the number right after "content-length:" (15 characters); the headers
                    // were lowered so that any casing matches.
                    cbBody = static_cast<size_t>(strtoul(headers.c_str() + at + 15, NULL, 10));
                }
                // Waits for the whole body: headers ending at offset 100 with Content-Length 20
                // need 124 bytes, the 4 being "\r\n\r\n".
                if (request.size() < cbHeaders + 4 + cbBody) {
                    continue;
                }
                // This lock ends with its block, before NextResponse takes the same non-recursive
                // mutex.
                std::lock_guard<std::mutex> lock(m_requestsLock);
                m_requests.push_back(request);
            }
            const std::string& response = NextResponse();
            send(s, response.data(), static_cast<int>(response.size()), 0);
            shutdown(s, SD_SEND);
            break;
        }
    }
    closesocket(s);
}
