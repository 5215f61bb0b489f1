#pragma once
// Helpers of the AWS credential tests: environment variables set for one
// test, a temporary home folder with AWS files, and a loopback HTTP server
// that records what it was sent.
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_env.h"

namespace quillmor::cloud::testing {

using test_support::ScopedEnv;

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// What a shell command prints (stdout, and stderr when the command sends it there).
inline std::string command_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
    ::pclose(pipe);
  }
  return out;
}

// A fresh home folder made the process's HOME (AWS variables cleared) for
// the life of the object.
class AwsHome {
 public:
  AwsHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmor-aws-home-XXXXXX").string();
    dir = ::mkdtemp(pattern.data());
    for (const char* name : {"AWS_CONFIG_FILE", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE", "AWS_REGION",
                             "AWS_DEFAULT_REGION", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                             "AWS_CREDENTIAL_EXPIRATION", "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN",
                             "AWS_ROLE_SESSION_NAME", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI",
                             "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_AUTHORIZATION_TOKEN",
                             "AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "AWS_EC2_METADATA_DISABLED",
                             "AWS_EC2_METADATA_SERVICE_ENDPOINT", "USERPROFILE"})
      env.set(name, std::nullopt);
    env.set("HOME", dir.string());
  }
  ~AwsHome() {
    std::error_code ignored;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(dir, ignored);
  }
  void config(const std::string& text) const { write_file(dir / ".aws" / "config", text); }
  void credentials(const std::string& text) const { write_file(dir / ".aws" / "credentials", text); }
  std::filesystem::path cache_dir() const { return dir / ".aws" / "sso" / "cache"; }

  std::filesystem::path dir;
  ScopedEnv env;
};

// Files that are there but are no AWS file, with why each is refused: a
// FIFO (reading would wait for a writer), a device that never ends, and a
// sparse file one byte over the size limit. Made in `dir`.
inline std::vector<std::pair<std::filesystem::path, std::string>> refused_files(const std::filesystem::path& dir,
                                                                                std::size_t limit) {
  std::filesystem::path fifo = dir / "refused-fifo", large = dir / "refused-large";
  ::mkfifo(fifo.c_str(), 0600);
  write_file(large, "");
  std::filesystem::resize_file(large, limit + 1);
  return {{fifo, "not a regular file"},
          {"/dev/zero", "not a regular file"},
          {large, "the file is larger than " + std::to_string(limit >> 20) + " MiB"}};
}

// Puts a link to `target` at `path`, in place of what was there.
inline void link_in_place(const std::filesystem::path& path, const std::filesystem::path& target) {
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  std::filesystem::create_symlink(target, path);
}

struct Recorded {
  std::string method;
  std::string path;
  std::string body;
  std::multimap<std::string, std::string> headers;
  std::multimap<std::string, std::string> params;

  static bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  }
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (same_name(key, name)) return value;
    return "";
  }
  bool has_header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (same_name(key, name)) return true;
    return false;
  }
};

// A loopback HTTP server on a free port that records every request.
class Fixture {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  Fixture() = default;
  ~Fixture() { stop(); }

  void route(const std::string& method, const std::string& pattern, Handler handler) {
    auto recorder = [this, handler](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        Recorded r{req.method, req.path, req.body, {}, {}};
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        for (const auto& [k, v] : req.params) r.params.emplace(k, v);
        requests_.push_back(std::move(r));
      }
      handler(req, res);
    };
    if (method == "GET") server_.Get(pattern, recorder);
    else if (method == "POST") server_.Post(pattern, recorder);
    else if (method == "PUT") server_.Put(pattern, recorder);
  }

  void start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Recorded> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Recorded> requests_;
};

// Answers one request on a loopback port with `reply` and keeps the request's
// head exactly as it arrived (header lines an HTTP library might drop too).
class RawOnce {
 public:
  explicit RawOnce(std::string reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[4096];
      while (head_.find("\r\n\r\n") == std::string::npos) {
        auto got = ::read(client, buffer, sizeof buffer);
        if (got <= 0) break;
        head_.append(buffer, static_cast<std::size_t>(got));
      }
      (void)::write(client, reply_.data(), reply_.size());
      ::close(client);
    });
  }
  ~RawOnce() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request head, once the answer was sent (joins the server thread).
  std::string head() {
    if (thread_.joinable()) thread_.join();
    return head_;
  }

 private:
  std::string reply_;
  int fd_ = -1;
  int port_ = 0;
  std::string head_;
  std::thread thread_;
};

}  // namespace quillmor::cloud::testing
