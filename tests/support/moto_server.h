#pragma once
// A moto_server (the AWS service emulator on the machine image) of the test
// process's own, on a free loopback port: STS, IAM and S3 as AWS's own
// services answer them. With `open_requests` set, moto checks every request
// after that many unauthenticated ones: signatures against the secrets of
// its IAM users, and their policies.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <thread>

#include "runtime/child_process.h"

namespace quillmor::test_support {

class MotoServer {
 public:
  explicit MotoServer(std::optional<int> open_requests = std::nullopt) {
    port_ = free_port();
    runtime::ChildCommand command;
    command.program = "/bin/sh";
    // Its request log names presigned URLs: kept out of the test output.
    command.args = {"-c", "exec moto_server -H 127.0.0.1 -p " + std::to_string(port_) + " >/dev/null 2>&1"};
    if (open_requests) command.set_env("INITIAL_NO_AUTH_ACTION_COUNT", std::to_string(*open_requests));
    command.pipe_stdout = false;
    command.pipe_stderr = false;
    auto child = runtime::ChildProcess::spawn(command);
    if (!child) {
      failure_ = "moto_server could not start: " + child.error();
      return;
    }
    child_.emplace(std::move(*child));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!answers()) {
      if (std::chrono::steady_clock::now() > until || child_->try_wait().value_or(std::nullopt)) {
        failure_ = "moto_server did not start listening on port " + std::to_string(port_);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~MotoServer() {
    if (!child_) return;
    (void)child_->kill(SIGTERM);
    (void)child_->wait();
  }
  MotoServer(const MotoServer&) = delete;
  MotoServer& operator=(const MotoServer&) = delete;

  // Why it is not running, or none when it is.
  const std::optional<std::string>& failure() const { return failure_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  static int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
  }
  bool answers() const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port_));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
  }

  int port_ = 0;
  std::optional<runtime::ChildProcess> child_;
  std::optional<std::string> failure_;
};

}  // namespace quillmor::test_support
