/*
 * The constructor binds a kernel-chosen loopback port, listens with a backlog of one, opens the
 * stop pipe and starts a thread running serve. serve waits for one connection and hands it to
 * handle. handle reads until the head and its announced body are in request_, writes the reply and
 * then applies its Then action. stop writes a byte to the pipe and joins the thread. received()
 * and the destructor both go through stop, so request_ is only read after the thread has finished
 * writing it.
 */
#include "loopback_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <strings.h>

namespace qv::test {
namespace {

// sin_port stays 0 from the value-initialisation, so bind picks a free port. getsockname reads
// that port back into *port.
int bound_socket(std::uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind failed");
    }
    *port = ntohs(addr.sin_port);
    return fd;
}

// Length of the body announced by a request head, 0 when none is.
std::size_t content_length(const std::string& head) {
    std::size_t pos = 0;
    // Searching starts after a CRLF, so the request line is never taken for a header.
    while ((pos = head.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        static const char kName[] = "content-length:";
        if (::strncasecmp(head.c_str() + pos, kName, sizeof kName - 1) == 0) {
            // The name is matched case-insensitively, and only the first Content-Length counts.
            // strtoul skips the blanks after the colon.
            return std::strtoul(head.c_str() + pos + sizeof kName - 1, nullptr, 10);
        }
    }
    return 0;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        // On an error or a zero-byte send, the write stops silently; the client then sees a short
        // reply.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

LoopbackServer::LoopbackServer(Reply reply) : reply_(std::move(reply)) {
    listen_fd_ = bound_socket(&port_);
    if (::listen(listen_fd_, 1) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ::close(listen_fd_);
        throw std::runtime_error("listen failed");
    }
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    stop();
    ::close(listen_fd_);
    ::close(stop_pipe_[0]);
    ::close(stop_pipe_[1]);
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string LoopbackServer::received() {
    stop();
    return request_;
}

void LoopbackServer::stop() {
    // Once the thread is joined, later calls do nothing. This is why the destructor after
    // received() neither writes nor joins a second time.
    if (!thread_.joinable()) return;
    const char byte = 0;
    (void)!::write(stop_pipe_[1], &byte, 1);
    thread_.join();
}

bool LoopbackServer::wait_readable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is retried with no timeout. Only data on
    // fd or a stop byte ends the wait.
    while (::poll(fds, 2, -1) < 0) {
    }
    // Returns false whenever the stop pipe is readable, even if fd is readable too. The byte is
    // never read, so every later wait also returns false.
    return (fds[1].revents & POLLIN) == 0;
}

void LoopbackServer::serve() {
    if (!wait_readable(listen_fd_)) return;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    handle(conn);
    ::close(conn);
}

void LoopbackServer::handle(int conn) {
    std::size_t head_end = std::string::npos;
    std::size_t wanted = std::string::npos;
    char buf[4096];
    // wanted stays npos until the blank line arrives; it then becomes head + 4 + body length.
    // Example: the blank line starts at 100 and Content-Length is 16, so wanted is 120.
    while (request_.size() < wanted) {
        if (!wait_readable(conn)) return;
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        if (n <= 0) return;
        request_.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = request_.find("\r\n\r\n")) != std::string::npos) {
            // The head passed in includes the final header's CRLF.
            wanted = head_end + 4 + content_length(request_.substr(0, head_end + 2));
        }
    }
    send_all(conn, reply_.bytes);
    if (reply_.then == Reply::Then::reset) {
        // A linger of on with zero time makes the close send a reset instead of a normal close.
        const linger abort_on_close{1, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    } else if (reply_.then == Reply::Then::hold) {
        // Silent until the client gives up (end of stream) or the test stops us.
        while (wait_readable(conn) && ::recv(conn, buf, sizeof buf, 0) > 0) {
        }
    }
}

std::uint16_t closed_port() {
    std::uint16_t port = 0;
    ::close(bound_socket(&port));
    return port;
}

}  // namespace qv::test
