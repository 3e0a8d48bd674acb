// A one-connection HTTP peer on 127.0.0.1 for the client tests: it accepts one
// connection, reads one request, writes a canned reply and then closes,
// resets or holds the connection. Every wait also watches a stop pipe, so the
// server never outlives its test.
#pragma once
#include <cstdint>
#include <string>
#include <thread>

namespace qv::test {

struct Reply {
    enum class Then { close, reset, hold };
    std::string bytes;          // written verbatim after the request is read
    Then then = Then::close;
};

class LoopbackServer {
public:
    explicit LoopbackServer(Reply reply);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url(const std::string& path) const;
    // Stops the server and returns the raw request bytes it received.
    std::string received();

private:
    void serve();
    void handle(int conn);
    bool wait_readable(int fd);   // false once a stop is requested
    void stop();

    Reply reply_;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::string request_;
    std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

}  // namespace qv::test
