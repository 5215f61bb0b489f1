// A 1 GiB loopback download through `download_remote_file` (the page's
// command, invoked through the headless harness, into a picked folder) against
// curl(1) fetching the same file from the same server in the same run. Prints
// each throughput, the process's resident memory above idle during the
// command's download, and on its last line the throughput ratio.
//
// The files go to QUILLMOR_BENCH_DIR, else a folder in /dev/shm, so that the
// disk does not decide the figures (the command syncs the file before
// renaming it into place; curl does not).
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/harness.h"
#include "net/fixture_servers.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kSize = 1ull << 30;

// Answers every request with kSize bytes written from one buffer, as fast as
// the socket takes them.
class FileServer {
 public:
  FileServer() {
    listener_ = quillmor::net::testing::listen_on_loopback(port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FileServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }

 private:
  void serve() {
    std::vector<char> block(1 << 20, 'q');
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        head.append(buffer, static_cast<std::size_t>(got));
      }
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(kSize) + "\r\nConnection: close\r\n\r\n";
      ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      for (std::uint64_t sent = 0; sent < kSize;) {
        auto n = ::send(fd, block.data(), std::min<std::uint64_t>(block.size(), kSize - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double curl_seconds(const std::string& url, const fs::path& out) {
  auto start = Clock::now();
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("curl", "curl", "-s", "-o", out.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  double took = seconds_since(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(out) != kSize) {
    std::printf("curl failed\n");
    std::exit(1);
  }
  return took;
}

}  // namespace

int main() {
  const char* chosen = std::getenv("QUILLMOR_BENCH_DIR");
  fs::path base = chosen && *chosen ? fs::path(chosen) : fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  fs::path folder = base / ("quillmor-download-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  FileServer server;
  quillmor::app::Harness harness;
  harness.app().scripted_dialogs().answer_pick(std::vector<std::string>{folder.string()});
  auto picked = harness.call("pick_download_folder");
  auto folder_id = quillmor::core::Json::parse(picked.json_text).at("id").get<std::string>();

  std::printf("1 GiB loopback download into %s\n", folder.c_str());
  double curl_first = curl_seconds(server.url(), folder / "curl.bin");
  fs::remove(folder / "curl.bin");

  long idle = resident_kib();
  std::atomic<bool> running{true};
  std::atomic<long> peak{idle};
  std::thread sampler([&] {
    while (running) {
      peak = std::max(peak.load(), resident_kib());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = Clock::now();
  quillmor::core::Json request = {{"url", server.url()}, {"fileName", "command.bin"}, {"save", false}, {"folderId", folder_id}};
  auto reply = harness.invoke("download_remote_file", {{"request", request}, {"requestId", "bench"},
                                                       {"progress", quillmor::app::Harness::channel_arg(1)}})
                   .wait(std::chrono::minutes(10));
  double command = seconds_since(start);
  running = false;
  sampler.join();
  if (!reply.ok() || fs::file_size(folder / "command.bin") != kSize) {
    std::printf("download_remote_file failed: %s\n", reply.error_message().c_str());
    return 1;
  }
  fs::remove(folder / "command.bin");
  double curl_second = curl_seconds(server.url(), folder / "curl.bin");
  fs::remove_all(folder);

  double curl = std::min(curl_first, curl_second);
  auto mib_s = [](double seconds) { return static_cast<double>(kSize) / (1 << 20) / seconds; };
  std::printf("curl(1)               %7.1f MiB/s (%.2f s, best of two)\n", mib_s(curl), curl);
  std::printf("download_remote_file  %7.1f MiB/s (%.2f s), %zu progress messages\n", mib_s(command), command,
              harness.channel_messages(1).size());
  std::printf("resident memory above idle during the download: peak %.1f MiB\n", (peak - idle) / 1024.0);
  std::printf("throughput ratio download_remote_file/curl: %.2f\n", curl / command);
  return 0;
}
