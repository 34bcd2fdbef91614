#pragma once
// A plain blocking loopback client for server tests: sends raw bytes, reads answers, and watches
// for the server closing the connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tarvo::testing_support {

class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  // A receive buffer size, when given, is set before connecting (it then stays that small).
  explicit RawClient(unsigned short port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval timeout{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~RawClient() { close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view data) {
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }

  // One answer: the head, then Content-Length bytes of body.
  std::string readAnswer() {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      if (!fill()) return std::exchange(buffer_, {});
    }
    std::size_t headEnd = buffer_.find("\r\n\r\n") + 4;
    std::size_t length = 0;
    if (auto at = buffer_.find("Content-Length: "); at != std::string::npos && at < headEnd) {
      length = std::stoul(buffer_.substr(at + 16));
    }
    while (buffer_.size() < headEnd + length) {
      if (!fill()) break;
    }
    std::string answer = buffer_.substr(0, std::min(buffer_.size(), headEnd + length));
    buffer_.erase(0, answer.size());
    return answer;
  }

  // True when the server closed the connection (reads EOF).
  bool closedByPeer() {
    char byte;
    return recv(fd_, &byte, 1, 0) == 0;
  }

  // Reads until the server closes the connection (end of stream or reset) and returns how long
  // that took, or nothing when `limit` passed first. Meanwhile it sends `dribble` one byte every
  // `pace` (then 'a' bytes once it is spent). Bytes read on the way are kept in received().
  std::optional<Clock::duration> waitForClose(Clock::duration limit, std::string_view dribble = {},
                                              Clock::duration pace = {}) {
    const auto start = Clock::now();
    auto nextByte = start;
    std::size_t dribbled = 0;
    while (Clock::now() - start < limit) {
      if (!dribble.empty() && Clock::now() >= nextByte) {
        char byte = dribbled < dribble.size() ? dribble[dribbled] : 'a';
        ::send(fd_, &byte, 1, MSG_NOSIGNAL);  // a refused byte shows as a reset on the read
        ++dribbled;
        nextByte += pace;
      }
      pollfd watch{fd_, POLLIN, 0};
      if (::poll(&watch, 1, 10) <= 0) continue;
      char chunk[65536];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        received_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || errno == ECONNRESET) {
        return Clock::now() - start;
      }
    }
    return std::nullopt;
  }

  // Reads at most `size` bytes once; 0 at the end of the stream or on an error.
  std::size_t readSome(std::size_t size) {
    std::string chunk(size, '\0');
    ssize_t n = recv(fd_, chunk.data(), size, 0);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  const std::string& received() const { return received_; }

 private:
  bool fill() {
    char chunk[4096];
    ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buffer_;
  std::string received_;
};

}  // namespace tarvo::testing_support
