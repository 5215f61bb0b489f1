// 200 concurrent small GETs through `fetch_url_response` (the page's command,
// invoked through the headless harness) against a loopback server, and the
// same requests made by bare libcurl multi loops in the same run: as many
// loops as the client runs engines (two on four or more processors), each
// keeping every body and building the command's own answer from it (status,
// content type, body as a JSON byte array).
//
// Both sides keep their connections (the command's client its own pool, the
// bare loop one multi handle for the whole run) and are warmed with bursts
// until they keep one for each request of a burst, the most a burst can have
// in flight at once. The reference adds each loop's share of a burst at once
// and gets there in one burst; the command starts its calls one by one as
// their tasks run, so a burst's peak in flight varies and its pool grows
// only to the largest peak seen so far, which may take a few bursts (the
// warm-up bursts and the connections they opened are printed). Then bursts of the two sides alternate, so that both meet the
// same load on the machine. The first timed burst and the steady state (the
// bursts after it) are reported apart: latency percentiles, the connections
// the server saw opened, failures, and the ratios of the medians and of the
// 99th percentiles. Each burst's percentiles are taken over its 200 calls and
// the report gives their median over the bursts, so that a stall of the
// shared machine moves one burst rather than the summary.
#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/harness.h"
#include "bench_stats.h"
#include "core/json.h"
#include "core/json_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConcurrent = 200;
constexpr int kBursts = 20;
// Bursts a side may take to keep a connection for each request.
constexpr int kMostWarmUpBursts = 100;

// A loopback HTTP/1.1 server on one epoll thread: every request on a
// connection is answered with the same 512-byte body, and connections are
// kept open. A server that needs a thread per connection (or that polls idle
// connections on a timer) would spend the machine's cores while both clients
// keep 200 connections each, and its noise would swamp what is measured here.
class Server {
 public:
  Server() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1024) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    std::string body(512, 't');
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\n\r\n" + body;
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watch(listener_);
    watch(stop_);
    thread_ = std::thread([this] { run(); });
  }
  ~Server() {
    std::uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    for (auto& [fd, connection] : connections_) ::close(fd);
    ::close(listener_);
    ::close(stop_);
    ::close(epoll_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tile"; }
  // Connections accepted since the last call.
  std::size_t take_opened() { return opened_.exchange(0); }

 private:
  struct Connection {
    std::string in;
    std::string out;
    bool watching_out = false;
  };

  void watch(int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
  }

  void run() {
    epoll_event events[256];
    for (;;) {
      int count = ::epoll_wait(epoll_, events, 256, -1);
      for (int i = 0; i < count; ++i) {
        int fd = events[i].data.fd;
        if (fd == stop_) return;
        if (fd == listener_) {
          int accepted;
          while ((accepted = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
            int one = 1;
            ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            connections_[accepted];
            watch(accepted);
            ++opened_;
          }
          continue;
        }
        serve(fd, events[i].events);
      }
    }
  }

  void serve(int fd, std::uint32_t ready) {
    auto& connection = connections_[fd];
    char buffer[16384];
    bool closed = false;
    if (ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      for (;;) {
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
          connection.in.append(buffer, static_cast<std::size_t>(got));
          continue;
        }
        closed = got == 0 || errno != EAGAIN;
        break;
      }
    }
    // One answer for each complete request head.
    for (auto end = connection.in.find("\r\n\r\n"); end != std::string::npos; end = connection.in.find("\r\n\r\n")) {
      connection.in.erase(0, end + 4);
      connection.out += response_;
    }
    while (!closed && !connection.out.empty()) {
      auto sent = ::send(fd, connection.out.data(), connection.out.size(), MSG_NOSIGNAL);
      if (sent < 0) {
        closed = errno != EAGAIN;
        break;
      }
      connection.out.erase(0, static_cast<std::size_t>(sent));
    }
    if (closed) {
      ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      connections_.erase(fd);
      return;
    }
    // Asks for writability only while an answer waits to leave.
    if (connection.watching_out == connection.out.empty()) {
      connection.watching_out = !connection.out.empty();
      epoll_event event{};
      event.events = EPOLLIN | (connection.watching_out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
      event.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event);
    }
  }

  int listener_ = -1;
  int epoll_ = -1;
  int stop_ = -1;
  int port_ = 0;
  std::string response_;
  std::map<int, Connection> connections_;  // the server thread's own
  std::atomic<std::size_t> opened_{0};
  std::thread thread_;
};

struct Burst {
  std::vector<double> latencies;  // ms from the burst's start to each answer
  int failures = 0;
  std::size_t opened = 0;  // connections the server saw for the first time
};

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t opened = 0;
  int failures = 0;
};

Figures summarise(const std::vector<Burst>& bursts) {
  auto percentile = [](std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(q * values.size()))];
  };
  Figures figures;
  std::vector<double> p50s;
  std::vector<double> p99s;
  for (const auto& burst : bursts) {
    p50s.push_back(percentile(burst.latencies, 0.50));
    p99s.push_back(percentile(burst.latencies, 0.99));
    figures.opened += burst.opened;
    figures.failures += burst.failures;
  }
  figures.p50_ms = percentile(p50s, 0.5);
  figures.p99_ms = percentile(p99s, 0.5);
  return figures;
}

double ms_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

Burst through_command(quillmor::app::Harness& harness, const std::string& url, Server& server) {
  Burst burst;
  auto start = Clock::now();
  std::vector<quillmor::app::PendingReply> pending;
  pending.reserve(kConcurrent);
  for (int i = 0; i < kConcurrent; ++i) pending.push_back(harness.invoke("fetch_url_response", {{"url", url}}));
  // Each answer carries the time it arrived, so waiting for them in turn
  // adds nothing to the figures.
  for (const auto& reply : pending) {
    if (!reply.wait().ok()) ++burst.failures;
    burst.latencies.push_back(ms_between(start, reply.answered_at()));
  }
  burst.opened = server.take_opened();
  return burst;
}

// Like the client, the reference drives its transfers from two threads on
// machines with four or more processors, else from one.
int client_engines() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }

std::size_t keep(char* data, std::size_t size, std::size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One transfer of the reference, with its body kept for the answer.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
};

// The answer the command gives for a response: status, content type and the
// body as a JSON array of byte values.
std::string answer_of(CURL* easy, const std::string& body) {
  long status = 0;
  char* type = nullptr;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type);
  std::string out = "{\"status\":" + std::to_string(status) + ",\"content_type\":";
  out += type ? quillmor::core::to_compact_json(quillmor::core::Json(type)) : "null";
  out += ",\"body\":";
  quillmor::core::append_byte_array_json(
      out, quillmor::core::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
  out += "}";
  return out;
}

// As many libcurl multi loops as the client has engines, each on its own
// thread with one multi handle for the whole run (so its connection cache
// carries over from burst to burst, as the client keeps its pools); the
// burst's requests are shared out between them, and each finished transfer
// becomes the same answer the command builds.
class BareLoops {
 public:
  explicit BareLoops(int loops) {
    for (int i = 0; i < loops; ++i) {
      multis_.push_back(curl_multi_init());
      curl_multi_setopt(multis_.back(), CURLMOPT_MAXCONNECTS, 256L);
    }
  }
  ~BareLoops() {
    for (CURLM* multi : multis_) curl_multi_cleanup(multi);
  }
  BareLoops(const BareLoops&) = delete;
  BareLoops& operator=(const BareLoops&) = delete;
  std::size_t loops() const { return multis_.size(); }

  Burst burst(const std::string& url, Server& server) {
    Burst burst;
    std::vector<Burst> parts(multis_.size());
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < multis_.size(); ++i) {
      int share = kConcurrent / static_cast<int>(multis_.size()) + (static_cast<int>(i) < kConcurrent % static_cast<int>(multis_.size()));
      threads.emplace_back([&, i, share] { run(multis_[i], share, url, start, parts[i]); });
    }
    for (auto& thread : threads) thread.join();
    for (auto& part : parts) {
      burst.latencies.insert(burst.latencies.end(), part.latencies.begin(), part.latencies.end());
      burst.failures += part.failures;
    }
    burst.opened = server.take_opened();
    return burst;
  }

 private:
  static void run(CURLM* multi, int count, const std::string& url, Clock::time_point start, Burst& burst) {
    std::vector<Transfer> transfers(static_cast<std::size_t>(count));
    for (auto& transfer : transfers) {
      transfer.easy = curl_easy_init();
      curl_easy_setopt(transfer.easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(transfer.easy, CURLOPT_WRITEFUNCTION, &keep);
      curl_easy_setopt(transfer.easy, CURLOPT_WRITEDATA, &transfer.body);
      curl_easy_setopt(transfer.easy, CURLOPT_PRIVATE, &transfer);
      curl_easy_setopt(transfer.easy, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, transfer.easy);
    }
    int running = count;
    while (running) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Transfer* transfer = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
        std::string answer = answer_of(message->easy_handle, transfer->body);
        if (message->data.result != CURLE_OK || answer.size() < 512) ++burst.failures;
        burst.latencies.push_back(ms_between(start, Clock::now()));
        curl_multi_remove_handle(multi, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
      }
      if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }

  std::vector<CURLM*> multis_;
};

void print(const char* name, const Figures& f) {
  std::printf("  %-20s p50 %7.2f ms  p99 %7.2f ms  connections opened %4zu  failures %d\n", name, f.p50_ms, f.p99_ms,
              f.opened, f.failures);
}

void report(const char* title, const std::vector<Burst>& command_bursts, const std::vector<Burst>& bare_bursts) {
  auto command = summarise(command_bursts);
  auto bare = summarise(bare_bursts);
  std::printf("%s (%zu burst%s)\n", title, command_bursts.size(), command_bursts.size() == 1 ? "" : "s");
  print("fetch_url_response", command);
  print("bare libcurl multi", bare);
  std::printf("  ratio fetch_url_response/bare libcurl: p50 %.2f, p99 %.2f\n", command.p50_ms / bare.p50_ms,
              command.p99_ms / bare.p99_ms);
}

// The connections each side opened in each timed burst, in order: a side
// that keeps its connections opens none once warmed up.
void report_opened(const std::vector<Burst>& command_bursts, const std::vector<Burst>& bare_bursts) {
  auto list = [](const std::vector<Burst>& bursts) {
    std::string out;
    for (const auto& burst : bursts) out += " " + std::to_string(burst.opened);
    return out;
  };
  std::printf("new connections per burst:\n  %-20s%s\n  %-20s%s\n", "fetch_url_response", list(command_bursts).c_str(),
              "bare libcurl multi", list(bare_bursts).c_str());
}

std::string load_average() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Each burst's p50 and p99 ratio against the reference burst that followed it.
void report_ratios(const std::vector<Burst>& command_bursts, const std::vector<Burst>& bare_bursts) {
  std::vector<double> p50, p99;
  for (std::size_t i = 1; i < command_bursts.size(); ++i) {
    auto command = summarise({command_bursts[i]});
    auto bare = summarise({bare_bursts[i]});
    p50.push_back(command.p50_ms / bare.p50_ms);
    p99.push_back(command.p99_ms / bare.p99_ms);
  }
  std::printf("fetch_url_response ÷ bare libcurl (steady state, median [lowest–highest] of %zu paired bursts): "
              "p50 %s, p99 %s (goal p99 <= 1.3)\n",
              p50.size(), quillmor::bench::format_spread(p50).c_str(), quillmor::bench::format_spread(p99).c_str());
}

// Bursts of one side until it keeps a connection for each request of a burst
// (or the most warm-up bursts ran): how many ran and the connections opened.
template <typename Run>
std::string warm_up(Run burst) {
  int bursts = 0;
  std::size_t opened = 0;
  while (opened < static_cast<std::size_t>(kConcurrent) && bursts < kMostWarmUpBursts) {
    opened += burst().opened;
    ++bursts;
  }
  return std::to_string(bursts) + " burst" + (bursts == 1 ? "" : "s") + ", " + std::to_string(opened) + " connections";
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server server;
  quillmor::app::Harness harness;
  BareLoops bare(client_engines());
  // Neither side pays its set-up (threads, connections, allocations) inside
  // the figures.
  auto command_warm_up = warm_up([&] { return through_command(harness, server.url(), server); });
  auto bare_warm_up = warm_up([&] { return bare.burst(server.url(), server); });

  std::printf("%d concurrent GETs of 512 bytes, %d timed bursts a side after warming up, loopback server; "
              "the reference runs %zu libcurl loop%s, as the client runs as many engines; load average %s\n",
              kConcurrent, kBursts, bare.loops(), bare.loops() == 1 ? "" : "s", load_average().c_str());
  std::printf("warm-up: fetch_url_response %s; bare libcurl multi %s\n", command_warm_up.c_str(), bare_warm_up.c_str());
  std::vector<Burst> command_bursts;
  std::vector<Burst> bare_bursts;
  for (int i = 0; i < kBursts; ++i) {
    command_bursts.push_back(through_command(harness, server.url(), server));
    bare_bursts.push_back(bare.burst(server.url(), server));
  }
  report("first burst", {command_bursts.front()}, {bare_bursts.front()});
  report("steady state", {command_bursts.begin() + 1, command_bursts.end()}, {bare_bursts.begin() + 1, bare_bursts.end()});
  report_ratios(command_bursts, bare_bursts);
  report_opened(command_bursts, bare_bursts);
  std::printf("load average at the end: %s\n", load_average().c_str());
  return 0;
}
