#pragma once
// Loopback HTTP and HTTPS servers for the outbound-web tests, and a
// throw-away certificate authority made with the openssl command at test
// time (nothing secret is kept in the repository).
#include <arpa/inet.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quillmor::net::testing {

// A CA, a server certificate for 127.0.0.1/localhost and a client identity
// (PEM key + certificate, and the same as PKCS#12 protected by "secret").
class TestPki {
 public:
  static const TestPki& get() {
    static TestPki pki;
    return pki;
  }

  ~TestPki() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::filesystem::path dir;
  std::filesystem::path ca_pem() const { return dir / "ca.pem"; }
  std::filesystem::path other_ca_pem() const { return dir / "other-ca.pem"; }
  std::filesystem::path server_pem() const { return dir / "server.pem"; }
  std::filesystem::path server_key() const { return dir / "server.key"; }
  std::filesystem::path client_identity_pem() const { return dir / "client-identity.pem"; }
  std::filesystem::path client_cert_only_pem() const { return dir / "client.pem"; }
  std::filesystem::path client_p12() const { return dir / "client.p12"; }

 private:
  TestPki() {
    dir = std::filesystem::temp_directory_path() / ("quillmor-pki-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::string d = dir.string();
    auto ec_key = [&](const std::string& name) {
      run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/" + name);
    };
    ec_key("ca.key");
    run("openssl req -x509 -new -key " + d + "/ca.key -out " + d + "/ca.pem -days 2 -subj '/CN=Quillmor Test CA'");
    ec_key("other-ca.key");
    run("openssl req -x509 -new -key " + d + "/other-ca.key -out " + d +
        "/other-ca.pem -days 2 -subj '/CN=Unrelated Test CA'");
    write(d + "/server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    write(d + "/client.ext", "extendedKeyUsage=clientAuth\n");
    issue("server", "localhost", d + "/server.ext");
    issue("client", "Quillmor Test Client", d + "/client.ext");
    run("cat " + d + "/client.pem " + d + "/client.key > " + d + "/client-identity.pem");
    run("openssl pkcs12 -export -in " + d + "/client.pem -inkey " + d + "/client.key -out " + d +
        "/client.p12 -passout pass:secret");
  }

  void issue(const std::string& name, const std::string& common_name, const std::string& ext) {
    std::string d = dir.string();
    run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/" + name + ".key");
    run("openssl req -new -key " + d + "/" + name + ".key -out " + d + "/" + name + ".csr -subj '/CN=" +
        common_name + "'");
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -extfile " + ext + " -out " + d + "/" + name + ".pem");
  }

  static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

  static void run(const std::string& command) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
  }
};

// An httplib server on 127.0.0.1 with a random port, run on its own thread,
// counting the connections it accepted.
class FixtureServer {
 public:
  // Plain HTTP.
  FixtureServer() : server_(std::make_unique<httplib::Server>()) {}
  // HTTPS with the test PKI; `require_client_certificate` asks for a client
  // certificate issued by the test CA.
  static std::unique_ptr<FixtureServer> https(bool require_client_certificate = false) {
    const auto& pki = TestPki::get();
    auto server = std::unique_ptr<FixtureServer>(new FixtureServer(std::make_unique<httplib::SSLServer>(
        pki.server_pem().c_str(), pki.server_key().c_str(),
        require_client_certificate ? pki.ca_pem().c_str() : nullptr)));
    server->scheme_ = "https";
    return server;
  }

  ~FixtureServer() { stop(); }

  httplib::Server& server() { return *server_; }

  // Starts serving; call after the routes are set.
  void start() {
    server_->set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      peers_.insert(request.remote_addr + ":" + std::to_string(request.remote_port));
      ++requests_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void stop() {
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
  }

  int port() const { return port_; }
  std::string origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Distinct client (address, port) pairs seen: the connections used.
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return peers_.size();
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  explicit FixtureServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_ = "http";
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::set<std::string> peers_;
  std::size_t requests_ = 0;
};

// A socket listening on 127.0.0.1 at a free port, which is stored in `port`.
inline int listen_on_loopback(int& port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot listen on the loopback interface");
  port = ntohs(address.sin_port);
  return listener;
}

// A loopback HTTP server whose answers the test writes byte for byte, for
// what no well-behaved server library sends (a length beyond any file, bytes
// after a HEAD answer). Request bodies are not read.
class RawServer {
 public:
  struct Answer {
    Answer(std::string sent, bool close_after = false, std::string sent_later = {})
        : bytes(std::move(sent)), close(close_after), later(std::move(sent_later)) {}
    std::string bytes;
    bool close = false;  // close the connection after sending
    std::string later;   // sent 100 ms after `bytes`, when the client has read them
  };
  // The request line and the number of requests this connection carried before.
  using Responder = std::function<Answer(const std::string& request_line, int earlier_on_connection)>;

  explicit RawServer(Responder respond) : respond_(std::move(respond)) {
    listener_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    {
      std::lock_guard lock(mutex_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // ends each connection's wait
    }
    for (auto& thread : connections_) thread.join();
  }

  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::size_t connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex_);
      ++accepted_;
      open_.insert(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string pending;
    char buffer[4096];
    for (int served = 0;;) {
      auto end = pending.find("\r\n\r\n");
      if (end == std::string::npos) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      std::string line = pending.substr(0, pending.find("\r\n"));
      pending.erase(0, end + 4);
      auto answer = respond_(line, served++);
      if (::send(fd, answer.bytes.data(), answer.bytes.size(), MSG_NOSIGNAL) < 0) break;
      if (!answer.later.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (::send(fd, answer.later.data(), answer.later.size(), MSG_NOSIGNAL) < 0) break;
      }
      if (answer.close) break;
    }
    {
      std::lock_guard lock(mutex_);
      open_.erase(fd);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Responder respond_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::set<int> open_;
  std::vector<std::thread> connections_;
  std::size_t accepted_ = 0;
};

// `length` bytes of the endless pattern "abc…zabc…", from `offset` on.
inline std::string pattern_bytes(std::size_t offset, std::size_t length) {
  std::string bytes(length, '\0');
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>('a' + (offset + i) % 26);
  return bytes;
}

// Body routes the outbound tests share (as application/octet-stream, which
// the fixture library does not compress): "/bytes/{n}" answers n pattern
// bytes with a stated length, "/chunked/{n}" the same in chunks without one,
// "/trickle" one byte every 10 ms until the client goes away.
inline void add_body_routes(httplib::Server& server) {
  server.Get("/bytes/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(pattern_bytes(0, std::stoull(request.matches[1])), "application/octet-stream");
  });
  server.Get("/chunked/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
    auto total = std::stoull(request.matches[1]);
    response.set_chunked_content_provider("application/octet-stream", [total](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      auto piece = pattern_bytes(offset, std::min<std::size_t>(300 * 1024, total - offset));
      return sink.write(piece.data(), piece.size());
    });
  });
  server.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return sink.write(".", 1);
    });
  });
}

// Header pairs as the page sends them: a JSON array of [name, value] arrays.
inline nlohmann::ordered_json header_pairs(const std::vector<std::pair<std::string, std::string>>& list) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& [name, value] : list) out.push_back(nlohmann::ordered_json::array({name, value}));
  return out;
}

// Sets an environment variable for one scope, restoring the old state.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace quillmor::net::testing
