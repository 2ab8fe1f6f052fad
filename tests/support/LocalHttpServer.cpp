#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

#include "LocalHttpServer.h"

namespace {

struct WinsockInit {
    WinsockInit()
    {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    }
};

void EnsureWinsock()
{
    // A function-local static, so Winsock is started once per process, on the first call from any
    // thread.
    static WinsockInit s_init;
}

SOCKET BindLoopback(int& nPort)
{
    EnsureWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return s;
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname then reads back the one it chose.
    addr.sin_port = 0;
    int nLen = sizeof(addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        ::closesocket(s);
        // nPort is left unchanged on any failure.
        return INVALID_SOCKET;
    }
    nPort = ntohs(addr.sin_port);
    return s;
}

int HexValue(char ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    // -1 marks a character that is not a hex digit, so DecodedQuery copies the '%' sequence as it
    // stands.
    return -1;
}

}  // namespace

CLocalHttpServer::CLocalHttpServer() : CLocalHttpServer(0)
{
}

CLocalHttpServer::CLocalHttpServer(DWORD dwSilentHoldMs) : m_dwHoldMs(dwSilentHoldMs)
{
    int nPort = 0;
    m_listener = BindLoopback(nPort);
    // On failure m_port stays 0, so Listening() is false and no thread starts; the destructor then
    // finds nothing to join.
    if (m_listener == INVALID_SOCKET)
        return;
    if (::listen(m_listener, 16) != 0) {
        ::closesocket(m_listener);
        m_listener = INVALID_SOCKET;
        return;
    }
    m_port = nPort;
    m_thread = std::thread([this] { Run(); });
}

CLocalHttpServer::~CLocalHttpServer()
{
    // Run checks the flag on each pass, about every 50 ms when idle. m_held is closed only after
    // the join because it belongs to the server thread.
    m_bStop = true;
    if (m_thread.joinable())
        m_thread.join();
    for (const HeldConnection& held : m_held)
        ::closesocket(held.s);
    if (m_listener != INVALID_SOCKET)
        ::closesocket(m_listener);
}

std::string CLocalHttpServer::Url(const char* pszPath) const
{
    return "http://127.0.0.1:" + std::to_string(m_port) + pszPath;
}

std::vector<std::string> CLocalHttpServer::Targets() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_targets;
}

std::vector<DWORD> CLocalHttpServer::ArrivalTicks() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_arrivals;
}

bool CLocalHttpServer::WaitForRequests(size_t nCount, DWORD dwTimeoutMs) const
{
    const DWORD dwStart = ::GetTickCount();
    for (;;) {
        // Targets() copies the list under the lock on each pass; only its size is used here.
        if (Targets().size() >= nCount)
            return true;
        // The unsigned tick difference stays correct across a wrap of GetTickCount.
        if (::GetTickCount() - dwStart > dwTimeoutMs)
            return false;
        ::Sleep(20);
    }
}

int CLocalHttpServer::UnusedPort()
{
    int nPort = 0;
    SOCKET s = BindLoopback(nPort);
    if (s == INVALID_SOCKET)
        return 0;
    ::closesocket(s);
    // The socket is closed before returning, so the port is free again and nobody listens on it.
    return nPort;
}

std::string CLocalHttpServer::DecodedQuery(const std::string& sTarget)
{
    size_t nPos = sTarget.find('?');
    std::string sOut;
    if (nPos == std::string::npos)
        return sOut;
    for (size_t i = nPos + 1; i < sTarget.size(); ++i) {
        int hi, lo;
        // A '%' needs two hex digits after it: "?a%41b" gives "aAb", while "?%zz" or "?%4" at the
        // very end is copied unchanged.
        if (sTarget[i] == '%' && i + 2 < sTarget.size() && (hi = HexValue(sTarget[i + 1])) >= 0 &&
            (lo = HexValue(sTarget[i + 2])) >= 0) {
            sOut += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            sOut += sTarget[i];
        }
    }
    return sOut;
}

void CLocalHttpServer::Run()
{
    while (!m_bStop) {
        for (size_t i = 0; i < m_held.size();) {
            // With a hold time of 0, Serve never returns false, so m_held stays empty.
            if (::GetTickCount() - m_held[i].dwSince >= m_dwHoldMs) {
                ::closesocket(m_held[i].s);
                m_held.erase(m_held.begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
        fd_set set;
        FD_ZERO(&set);
        FD_SET(m_listener, &set);
        // A 50 ms select timeout brings the loop back to check the stop flag and the held
        // connections; Winsock ignores the first argument of select.
        timeval tv = {0, 50000};
        if (::select(0, &set, nullptr, nullptr, &tv) <= 0)
            continue;
        SOCKET s = ::accept(m_listener, nullptr, nullptr);
        if (s == INVALID_SOCKET)
            continue;
        // Connections are served one after another on this thread, so a slow client delays all
        // those behind it.
        if (Serve(s))
            ::closesocket(s);
        else
            m_held.push_back({s, ::GetTickCount()});
    }
}

bool CLocalHttpServer::Serve(UINT_PTR s)
{
    // A client that connects and says nothing must not hold this thread, and with it the
    // requests behind it and the server's end, for ever.
    const DWORD dwLimitMs = 10000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwLimitMs), sizeof(dwLimitMs));
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwLimitMs), sizeof(dwLimitMs));
    std::string sRequest;
    char buf[4096];
    // Reads until the blank line that ends the request head, or until at least 64 KiB have
    // arrived; bytes after the head are not looked at.
    while (sRequest.find("\r\n\r\n") == std::string::npos && sRequest.size() < 65536) {
        int n = ::recv(s, buf, sizeof(buf), 0);
        // A closed peer, an error or the 10 s receive timeout drops the connection without
        // recording anything.
        if (n <= 0)
            return true;
        sRequest.append(buf, static_cast<size_t>(n));
    }
    size_t nFirst = sRequest.find(' ');
    // The target lies between the first two spaces: "GET /a?b HTTP/1.1" gives nFirst 3, nSecond 8
    // and the target "/a?b".
    size_t nSecond = nFirst == std::string::npos ? nFirst : sRequest.find(' ', nFirst + 1);
    if (nSecond == std::string::npos)
        return true;
    {
        // Both lists grow together under one lock, so Targets() and ArrivalTicks() stay aligned by
        // index.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_targets.push_back(sRequest.substr(nFirst + 1, nSecond - nFirst - 1));
        m_arrivals.push_back(::GetTickCount());
    }
    // A silent server has recorded the request but sends nothing, and Run keeps the socket open.
    if (m_dwHoldMs)
        return false;
    // sizeof minus one leaves out the terminating null. Connection: close and the shutdown after
    // sending tell the client that the answer ends there.
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
        "Cache-Control: no-store, no-cache\r\nPragma: no-cache\r\nExpires: 0\r\nConnection: close\r\n\r\nok";
    ::send(s, kAnswer, sizeof(kAnswer) - 1, 0);
    ::shutdown(s, SD_SEND);
    return true;
}
