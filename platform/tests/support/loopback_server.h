// LoopbackServer: a tiny HTTP/1.1 server on 127.0.0.1 for tests, and ClosedPort, a port there that
// refuses every connection. The server records every request it gets byte for byte and answers
// each with what the test's handler returns (nothing at all when the handler returns nullopt).
// Every wait polls a stop flag, so destroying the server never hangs. The test thread owns it; the
// handler runs on the server's connection threads.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cctype>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::testing {

#ifdef _WIN32
// Winsock under the POSIX names this server uses.
using Socket = SOCKET;
inline constexpr Socket no_socket = INVALID_SOCKET;
inline int close_socket(Socket s) {
  return ::closesocket(s);
}
inline int poll_sockets(pollfd* entries, unsigned long count, int ms) {
  return ::WSAPoll(entries, count, ms);
}
inline constexpr int send_flags = 0;
inline const bool winsock_started = [] {
  WSADATA data;
  return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();
#else
using Socket = int;
inline constexpr Socket no_socket = -1;
inline int close_socket(Socket s) {
  return ::close(s);
}
inline int poll_sockets(pollfd* entries, nfds_t count, int ms) {
  return ::poll(entries, count, ms);
}
inline constexpr int send_flags = MSG_NOSIGNAL;
#endif

// Binds `s` to 127.0.0.1 on a port the system chooses: that port, or 0 when it cannot.
inline int bind_to_loopback(Socket s) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (s == no_socket || ::bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 that the test holds closed while the object lives: bound, never listened on,
// so that every connection to it is refused and nothing else can take it meanwhile.
class ClosedPort {
 public:
  ClosedPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = bind_to_loopback(socket_);
    if (port_ == 0) throw std::runtime_error("no loopback port to hold");
  }
  ~ClosedPort() { close_socket(socket_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  // "http://127.0.0.1:<port>/"
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int port() const { return port_; }

 private:
  Socket socket_ = no_socket;
  int port_ = 0;
};

class LoopbackServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& request)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    port_ = bind_to_loopback(listener_);
    if (port_ == 0 || ::listen(listener_, 16) != 0)
      throw std::runtime_error("loopback server cannot listen");
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& connection : connections_) connection.join();
    close_socket(listener_);
  }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int port() const { return port_; }

  std::vector<std::string> requests() const {
    std::lock_guard guard(lock_);
    return requests_;
  }
  int connection_count() const { return accepted_; }

  // A canned answer with a content-length.
  static std::string answer(std::string_view status_line, std::string_view headers,
                            std::string_view body) {
    return std::string(status_line) + "\r\n" + std::string(headers) +
           "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
  }

 private:
  static constexpr int poll_ms = 50;

  bool wait_readable(Socket fd) const {
    pollfd entry{fd, POLLIN, 0};
    while (!stop_) {
      if (poll_sockets(&entry, 1, poll_ms) > 0) return true;
    }
    return false;
  }

  void accept_loop() {
    while (wait_readable(listener_)) {
      const Socket fd = ::accept(listener_, nullptr, nullptr);
      if (fd == no_socket) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::optional<size_t> content_length(std::string_view head) {
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      std::string line(head.substr(at + 2, head.find("\r\n", at + 2) - at - 2));
      for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (line.rfind("content-length:", 0) == 0) return std::stoul(line.substr(15));
    }
    return std::nullopt;
  }

  void serve(Socket fd) {
    std::string buffer;
    char chunk[4096];
    while (wait_readable(fd)) {
      const auto got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<size_t>(got));
      const size_t head_end = buffer.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      const size_t total = head_end + 4 + content_length(buffer.substr(0, head_end)).value_or(0);
      if (buffer.size() < total) continue;
      std::string request = buffer.substr(0, total);
      buffer.erase(0, total);
      {
        std::lock_guard guard(lock_);
        requests_.push_back(request);
      }
      std::optional<std::string> reply = handler_(request);
      if (!reply) continue;  // never answer; keep reading until stopped
      for (size_t sent = 0; sent < reply->size();) {
        const auto put =
            ::send(fd, reply->data() + sent, static_cast<int>(reply->size() - sent), send_flags);
        if (put <= 0) break;
        sent += static_cast<size_t>(put);
      }
    }
    close_socket(fd);
  }

  Handler handler_;
  Socket listener_ = no_socket;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex lock_;
  std::vector<std::string> requests_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread only, then joined
};

}  // namespace platform::testing
