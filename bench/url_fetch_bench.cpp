// 200 concurrent small GETs through `fetch_url_response` (the page's command,
// invoked through the headless harness) against a loopback server, and the
// same requests made by a bare libcurl multi loop in the same run.
//
// Both sides are warmed with one full burst first and keep their connections
// (the command's client its own pool, the bare loop one multi handle for the
// whole run). Then bursts of the two sides alternate, so that both meet the
// same load on the machine. The first timed burst and the steady state (the
// bursts after it) are reported apart: latency percentiles, the connections
// the server saw opened, failures, and the ratios of the medians and of the
// 99th percentiles.
#include <curl/curl.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kConcurrent = 200;
constexpr int kBursts = 6;

// The fixture library listens with a backlog of 5, so a burst of 200
// connects would mostly measure SYN retransmits; widen it on its socket.
void widen_backlog(int port) {
  for (int fd = 3; fd < 1024; ++fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) continue;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) continue;
    if (ntohs(address.sin_port) == port) ::listen(fd, 1024);
  }
}

class Server {
 public:
  Server() {
    server_.new_task_queue = [] { return new httplib::ThreadPool(2 * kConcurrent + 16); };  // both clients keep theirs
    server_.set_keep_alive_max_count(100000);
    // Head and body leave in two writes; with Nagle on, the body waits for
    // the client's delayed acknowledgement of the head (40 ms on loopback),
    // a stall of the fixture that would swamp both sides' tails.
    server_.set_tcp_nodelay(true);
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      if (seen_.insert(request.remote_addr + ":" + std::to_string(request.remote_port)).second) ++opened_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    server_.Get("/tile", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(512, 't'), "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    widen_backlog(port_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/tile"; }
  // Connections seen for the first time since the last call.
  std::size_t take_opened() {
    std::lock_guard lock(mutex_);
    return std::exchange(opened_, 0);
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> seen_;
  std::size_t opened_ = 0;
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
  Figures figures;
  std::vector<double> latencies;
  for (const auto& burst : bursts) {
    latencies.insert(latencies.end(), burst.latencies.begin(), burst.latencies.end());
    figures.opened += burst.opened;
    figures.failures += burst.failures;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  figures.p50_ms = at(0.50);
  figures.p99_ms = at(0.99);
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

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

// One multi handle for the whole run, so that its connection cache carries
// over from burst to burst as the command's client keeps its pool.
class BareLoop {
 public:
  BareLoop() : multi_(curl_multi_init()) { curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, 256L); }
  ~BareLoop() { curl_multi_cleanup(multi_); }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  Burst burst(const std::string& url, Server& server) {
    Burst burst;
    auto start = Clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi_, easy);
    }
    int running = kConcurrent;
    while (running) {
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        burst.latencies.push_back(ms_between(start, Clock::now()));
        if (message->data.result != CURLE_OK) ++burst.failures;
        curl_multi_remove_handle(multi_, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
      }
      if (running) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    burst.opened = server.take_opened();
    return burst;
  }

 private:
  CURLM* multi_;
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

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server server;
  quillmor::app::Harness harness;
  BareLoop bare;
  // One full burst each, so that neither side pays its set-up (threads,
  // connections, allocations) inside the figures.
  through_command(harness, server.url(), server);
  bare.burst(server.url(), server);

  std::printf("%d concurrent GETs of 512 bytes, %d timed bursts a side after one warm-up burst, loopback server\n",
              kConcurrent, kBursts);
  std::vector<Burst> command_bursts;
  std::vector<Burst> bare_bursts;
  for (int i = 0; i < kBursts; ++i) {
    command_bursts.push_back(through_command(harness, server.url(), server));
    bare_bursts.push_back(bare.burst(server.url(), server));
  }
  report("first burst", {command_bursts.front()}, {bare_bursts.front()});
  report("steady state", {command_bursts.begin() + 1, command_bursts.end()}, {bare_bursts.begin() + 1, bare_bursts.end()});
  return 0;
}
