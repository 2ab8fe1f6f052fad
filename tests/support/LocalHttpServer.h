#pragma once
// A small HTTP server on 127.0.0.1 for the tests of the error report: it answers every GET
// with a short uncacheable 200 and records the request targets in order. Made silent, it
// takes each request and answers nothing, holding the connection open for a given time.
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CLocalHttpServer {
public:
    CLocalHttpServer();   // listens on a free port of 127.0.0.1
    // A server that never answers: each connection is held open for dwSilentHoldMs after
    // its request came (or until the server ends).
    explicit CLocalHttpServer(DWORD dwSilentHoldMs);
    ~CLocalHttpServer();
    CLocalHttpServer(const CLocalHttpServer&) = delete;
    CLocalHttpServer& operator=(const CLocalHttpServer&) = delete;

    bool Listening() const { return m_port != 0; }
    int Port() const { return m_port; }
    // "http://127.0.0.1:<port>" followed by pszPath.
    std::string Url(const char* pszPath) const;
    // The targets ("/path?query") of the requests received so far.
    std::vector<std::string> Targets() const;
    // GetTickCount() at the arrival of each request, in the order of Targets().
    std::vector<DWORD> ArrivalTicks() const;
    bool WaitForRequests(size_t nCount, DWORD dwTimeoutMs) const;

    // A port of 127.0.0.1 on which nobody listens (bound once, then let go).
    static int UnusedPort();
    // The query of a target (after the first "?"), percent-decoded.
    static std::string DecodedQuery(const std::string& sTarget);

private:
    void Run();
    bool Serve(UINT_PTR s);   // false when the connection is to be held

    struct HeldConnection {
        UINT_PTR s;
        DWORD dwSince;
    };
    const DWORD m_dwHoldMs = 0;
    std::vector<HeldConnection> m_held;   // the server thread's own

    UINT_PTR m_listener = ~static_cast<UINT_PTR>(0);   // a SOCKET
    int m_port = 0;
    std::atomic<bool> m_bStop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_targets;
    std::vector<DWORD> m_arrivals;
    std::thread m_thread;
};
