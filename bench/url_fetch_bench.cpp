// 200 concurrent small GETs through `fetch_url_response` (the page's command,
// invoked through the headless harness) against a loopback server, and the
// same requests made by a bare libcurl multi loop in the same run. Prints the
// latency percentiles and the connections the server accepted for each, and
// on its last line the ratios of the two medians and of the two 99th
// percentiles.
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
constexpr int kRounds = 5;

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
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
      std::lock_guard lock(mutex_);
      peers_.insert(request.remote_addr + ":" + std::to_string(request.remote_port));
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
  std::size_t take_connections() {
    std::lock_guard lock(mutex_);
    return std::exchange(peers_, {}).size();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::set<std::string> peers_;
};

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  std::size_t connections = 0;
  int failures = 0;
};

Figures summarise(std::vector<double> latencies, std::size_t connections, int failures) {
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(q * latencies.size()))]; };
  return {at(0.50), at(0.99), connections, failures};
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

Figures through_command(quillmor::app::Harness& harness, const std::string& url, Server& server) {
  std::vector<double> latencies;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    std::vector<quillmor::app::PendingReply> pending;
    for (int i = 0; i < kConcurrent; ++i) pending.push_back(harness.invoke("fetch_url_response", {{"url", url}}));
    // Each answer carries the time it arrived, so waiting for them in turn
    // adds nothing to the figures.
    for (const auto& reply : pending) {
      if (!reply.wait().ok()) ++failures;
      latencies.push_back(std::chrono::duration<double, std::milli>(reply.answered_at() - start).count());
    }
  }
  return summarise(std::move(latencies), server.take_connections(), failures);
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

Figures bare_libcurl(const std::string& url, Server& server) {
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 256L);
  std::vector<double> latencies;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    for (int i = 0; i < kConcurrent; ++i) {
      CURL* easy = curl_easy_init();
      curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
      curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
      curl_multi_add_handle(multi, easy);
    }
    int running = kConcurrent;
    while (running) {
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        latencies.push_back(ms_since(start));
        if (message->data.result != CURLE_OK) ++failures;
        curl_multi_remove_handle(multi, message->easy_handle);
        curl_easy_cleanup(message->easy_handle);
      }
      if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
  }
  curl_multi_cleanup(multi);
  return summarise(std::move(latencies), server.take_connections(), failures);
}

void print(const char* name, const Figures& f) {
  std::printf("%-20s p50 %7.2f ms  p99 %7.2f ms  connections accepted %4zu  failures %d\n", name, f.p50_ms, f.p99_ms,
              f.connections, f.failures);
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Server server;
  quillmor::app::Harness harness;
  // One warm-up request each, so that neither side pays its set-up inside the figures.
  harness.call("fetch_url_response", {{"url", server.url()}});
  bare_libcurl(server.url(), server);
  server.take_connections();

  std::printf("%d concurrent GETs of 512 bytes, %d rounds, loopback server\n", kConcurrent, kRounds);
  auto command = through_command(harness, server.url(), server);
  auto bare = bare_libcurl(server.url(), server);
  print("fetch_url_response", command);
  print("bare libcurl multi", bare);
  std::printf("ratio fetch_url_response/bare libcurl: p50 %.2f, p99 %.2f\n", command.p50_ms / bare.p50_ms,
              command.p99_ms / bare.p99_ms);
  return 0;
}
