// A plain TCP listener on 127.0.0.1 for the network tests: it counts the
// connections that reach it and either answers each with a fixed response
// or holds it open without a byte (a server that accepts and never answers).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class PlainListener {
public:
    // An empty response: connections are held open, unanswered, until the
    // client closes them or the listener ends.
    // With bReadBody, each request's body (as its Content-Length announces)
    // is read before the response goes out, and the whole request is kept
    // for Requests().
    explicit PlainListener(std::string response = std::string(), bool bReadBody = false);
    // Answers the requests in the order they arrive with the given responses
    // in turn; the last one answers every later request.
    PlainListener(std::vector<std::string> responses, bool bReadBody);
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    USHORT Port() const { return m_port; }
    // "SCHEME://localhost:PORT" + path.
    std::wstring Url(const wchar_t* lpwScheme, const wchar_t* lpwPath) const;
    // Connections accepted so far.
    int Connections() const { return m_connections.load(); }
    // The requests read so far (headers and body), with bReadBody only.
    std::vector<std::string> Requests() const;

    // A complete HTTP/1.1 200 response with a Content-Length.
    static std::string OkResponse(const std::string& body);

private:
    void Start();
    void AcceptLoop();
    void Serve(std::uintptr_t s);
    const std::string& NextResponse();

    std::string m_response;
    std::vector<std::string> m_responses;  // in turn, when given
    size_t m_nextResponse = 0;             // under m_requestsLock
    bool m_bReadBody = false;
    mutable std::mutex m_requestsLock;
    std::vector<std::string> m_requests;
    std::uintptr_t m_listener = ~std::uintptr_t(0);  // a SOCKET
    USHORT m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;  // touched by the acceptor only, joined after it
};
