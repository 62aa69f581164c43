// A plain TCP listener on 127.0.0.1 for the network tests: it counts the
// connections that reach it and either answers each with a fixed response
// or holds it open without a byte (a server that accepts and never answers).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

class PlainListener {
public:
    // An empty response: connections are held open, unanswered, until the
    // client closes them or the listener ends.
    explicit PlainListener(std::string response = std::string());
    ~PlainListener();
    PlainListener(const PlainListener&) = delete;
    PlainListener& operator=(const PlainListener&) = delete;

    USHORT Port() const { return m_port; }
    // "SCHEME://localhost:PORT" + path.
    std::wstring Url(const wchar_t* lpwScheme, const wchar_t* lpwPath) const;
    // Connections accepted so far.
    int Connections() const { return m_connections.load(); }

    // A complete HTTP/1.1 200 response with a Content-Length.
    static std::string OkResponse(const std::string& body);

private:
    void AcceptLoop();
    void Serve(std::uintptr_t s);

    std::string m_response;
    std::uintptr_t m_listener = ~std::uintptr_t(0);  // a SOCKET
    USHORT m_port = 0;
    std::atomic<int> m_connections{0};
    std::atomic<bool> m_stopping{false};
    std::thread m_acceptor;
    std::vector<std::thread> m_workers;  // touched by the acceptor only, joined after it
};
