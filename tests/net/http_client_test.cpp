// The client facade and its settings against loopback HTTP and HTTPS servers:
// User-Agent, extra roots, client identities, the guarded resolver, redirects
// followed hop by hop, streamed bodies and aborts.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

#include "fixture_servers.h"
#include "net/client_settings.h"
#include "net/host_lookup.h"
#include "net/outbound_guard.h"
#include "net/request_registry.h"

namespace quillmor::net {
namespace {

using testing::FixtureServer;
using testing::ScopedEnv;
using testing::TestPki;

// Kept as a std::string so it compares directly with describe_send_error's result and with the
// entries of HttpError::causes in the redirect tests.
const std::string kRefused(kRefusalMessage);

// A guarded client with every setting, read from the environment now.
HttpClient guarded_client(RedirectPolicy policy = &fetch_redirect_policy) {
  // configure_http_client reads its settings from the environment when it runs. Each test
  // therefore sets its ScopedEnv variables before calling here, and a new client per call keeps
  // one test's settings from leaking into the next. The default policy is fetch_redirect_policy.
  auto builder = configure_http_client(std::move(policy));
  EXPECT_TRUE(builder) << builder.error();
  auto client = builder->build();
  EXPECT_TRUE(client) << client.error();
  return *client;
}

// next_chunk gives one of three results. An error makes the while condition false, and this
// returns the "<body failed>" marker so a comparison with the expected text fails visibly. An
// empty value marks the end of the body and returns what was gathered. Anything else is a chunk to
// append.
std::string read_all(HttpResponse& response) {
  std::string body;
  while (auto chunk = response.next_chunk()) {
    if (!*chunk) return body;
    body.append((*chunk)->begin(), (*chunk)->end());
  }
  return "<body failed>";
}

// The fixed ten-second timeout makes a hung fixture server fail the test rather than block it.
HttpRequest get(std::string url, HeaderList headers = {}) {
  HttpRequest request;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.timeout = std::chrono::seconds(10);
  return request;
}

// Registers a /ua route that echoes the request's User-Agent back as the body and starts the
// server. The server stays running, so the caller can send more requests to /ua. A failed send
// yields "" after the EXPECT has recorded the error.
std::string echo_user_agent(FixtureServer& server) {
  server.server().Get("/ua", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("User-Agent"), "text/plain");
  });
  server.start();
  auto response = guarded_client().send(get(server.url("/ua")));
  EXPECT_TRUE(response) << response.error().text();
  return response ? read_all(*response) : "";
}

// With no User-Agent header the client supplies its own. A header set on the request replaces it
// rather than being sent alongside it.
TEST(ClientSettings, SendsTheUserAgentUnlessTheRequestSetsItsOwn) {
  FixtureServer server;
  EXPECT_EQ(echo_user_agent(server), "Quillmor Desktop");
  auto response = guarded_client().send(get(server.url("/ua"), {{"User-Agent", "Plugin/1.0"}}));
  ASSERT_TRUE(response);
  EXPECT_EQ(read_all(*response), "Plugin/1.0");
}

TEST(ClientSettings, RefusesAnUnknownAuthorityUntilItsRootIsAdded) {
  auto server = FixtureServer::https();
  server->server().Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("ok", "text/plain"); });
  server->start();

  // The HTTPS fixture's authority is not among the roots the client trusts by default, so the
  // handshake fails and the error text mentions "certificate".
  auto refused = guarded_client().send(get(server->url("/")));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("certificate"), std::string::npos) << refused.error().text();

  // An unrelated authority does not help; the server's does.
  {
    // The inner braces end this ScopedEnv before the next one is set, so the unrelated authority
    // is gone when the server's own authority is added.
    ScopedEnv ca("QUILLMOR_HTTP_CA_CERT", TestPki::get().other_ca_pem());
    EXPECT_FALSE(guarded_client().send(get(server->url("/"))));
  }
  ScopedEnv ca("QUILLMOR_HTTP_CA_CERT", TestPki::get().ca_pem());
  auto accepted = guarded_client().send(get(server->url("/")));
  ASSERT_TRUE(accepted) << accepted.error().text();
  EXPECT_EQ(read_all(*accepted), "ok");
}

TEST(ClientSettings, PresentsPemAndPkcs12IdentitiesToAServerThatAsksForOne) {
  // The server demands a client certificate. Once the CA is trusted, the first send still fails
  // because no identity is configured. It succeeds once either a PEM identity or a
  // password-protected PKCS#12 identity is named.
  auto server = FixtureServer::https(/*require_client_certificate=*/true);
  server->server().Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("hello client", "text/plain"); });
  server->start();
  const auto& pki = TestPki::get();
  ScopedEnv ca("QUILLMOR_HTTP_CA_CERT", pki.ca_pem());

  EXPECT_FALSE(guarded_client().send(get(server->url("/"))));
  {
    ScopedEnv identity("QUILLMOR_HTTP_CLIENT_CERT", pki.client_identity_pem());
    auto response = guarded_client().send(get(server->url("/")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(read_all(*response), "hello client");
  }
  {
    ScopedEnv identity("QUILLMOR_HTTP_CLIENT_CERT", pki.client_p12());
    ScopedEnv password("QUILLMOR_HTTP_CLIENT_CERT_PASSWORD", "secret");
    auto response = guarded_client().send(get(server->url("/")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(read_all(*response), "hello client");
  }
}

// One row of the settings table. name becomes the test name. env lists variables to set before
// building. An empty expected_prefix means the build must succeed; otherwise the build error must
// start with it. "{dir}" in values and in the prefix is replaced by the test PKI directory.
struct SettingsFailure {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string expected_prefix;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const SettingsFailure& c, std::ostream* os) { *os << c.name; }

class SettingsFailures : public ::testing::TestWithParam<SettingsFailure> {};

// Each failing settings step is what building a guarded client answers.
TEST_P(SettingsFailures, AreTheBuildOutcome) {
  const auto& dir = TestPki::get().dir;
  // empty.pem holds no certificate block at all. broken.pem has a well-formed block whose body
  // cannot be decoded. client.PFX copies a certificate-only PEM under an upper-case PKCS#12
  // extension, so the table can show that the extension alone picks the PKCS#12 loader.
  std::ofstream(dir / "empty.pem") << "no certificates in here\n";
  std::ofstream(dir / "broken.pem") << "-----BEGIN CERTIFICATE-----\n%%%%\n-----END CERTIFICATE-----\n";
  std::filesystem::copy_file(TestPki::get().client_cert_only_pem(), dir / "client.PFX",
                             std::filesystem::copy_options::overwrite_existing);
  // Each ScopedEnv is held by pointer, so every variable stays set until the test returns and the
  // vector's destruction restores it.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& [name, value] : GetParam().env) {
    std::string text = value;
    // Only the first "{dir}" (5 characters) is replaced. For example, "{dir}/missing.pem" becomes
    // the PKI directory followed by "/missing.pem".
    if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.string());
    env.push_back(std::make_unique<ScopedEnv>(name, text));
  }
  auto client = build_shared_http_client();
  if (GetParam().expected_prefix.empty()) {
    EXPECT_TRUE(client) << client.error();
    return;
  }
  ASSERT_FALSE(client);
  std::string expected = GetParam().expected_prefix;
  if (auto at = expected.find("{dir}"); at != std::string::npos) expected.replace(at, 5, dir.string());
  // Only the prefix is compared. Text after the final ": " of the parse and load messages is left
  // free to vary.
  EXPECT_EQ(client.error().substr(0, expected.size()), expected) << client.error();
}

// The first two rows must build. An empty CA variable counts as unset, and a CA file with no
// certificates is accepted. Every other row names the first failing step. A passphrase alone is
// refused. A passphrase also makes even a .pem name load as PKCS#12. The last lambda turns each
// row's name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFailures,
    ::testing::Values(
        SettingsFailure{"empty_ca_variable_is_unset", {{"QUILLMOR_HTTP_CA_CERT", ""}}, ""},
        SettingsFailure{"ca_file_without_certificates", {{"QUILLMOR_HTTP_CA_CERT", "{dir}/empty.pem"}}, ""},
        SettingsFailure{"missing_ca_file",
                        {{"QUILLMOR_HTTP_CA_CERT", "{dir}/missing.pem"}},
                        "Could not read CA certificate {dir}/missing.pem: No such file or directory (os error 2)"},
        SettingsFailure{"malformed_ca_file", {{"QUILLMOR_HTTP_CA_CERT", "{dir}/broken.pem"}},
                        "Could not parse CA certificate {dir}/broken.pem: "},
        SettingsFailure{"password_without_certificate",
                        {{"QUILLMOR_HTTP_CLIENT_CERT_PASSWORD", "secret"}},
                        "QUILLMOR_HTTP_CLIENT_CERT_PASSWORD is set but QUILLMOR_HTTP_CLIENT_CERT is not; set the client "
                        "certificate path or unset the passphrase"},
        SettingsFailure{"password_not_utf8", {{"QUILLMOR_HTTP_CLIENT_CERT_PASSWORD", "\xff\xfe"}},
                        "QUILLMOR_HTTP_CLIENT_CERT_PASSWORD is not valid UTF-8"},
        SettingsFailure{"missing_identity_file", {{"QUILLMOR_HTTP_CLIENT_CERT", "{dir}/none.pem"}},
                        "Could not read client certificate {dir}/none.pem: No such file or directory (os error 2)"},
        SettingsFailure{"pem_identity_without_key", {{"QUILLMOR_HTTP_CLIENT_CERT", "{dir}/client.pem"}},
                        "Could not load PEM client certificate {dir}/client.pem: "},
        SettingsFailure{"pfx_extension_read_as_pkcs12", {{"QUILLMOR_HTTP_CLIENT_CERT", "{dir}/client.PFX"}},
                        "Could not load PKCS#12 client certificate {dir}/client.PFX: "},
        SettingsFailure{"password_makes_pem_name_pkcs12",
                        {{"QUILLMOR_HTTP_CLIENT_CERT", "{dir}/client-identity.pem"},
                         {"QUILLMOR_HTTP_CLIENT_CERT_PASSWORD", "secret"}},
                        "Could not load PKCS#12 client certificate {dir}/client-identity.pem: "},
        SettingsFailure{"wrong_pkcs12_password",
                        {{"QUILLMOR_HTTP_CLIENT_CERT", "{dir}/client.p12"}, {"QUILLMOR_HTTP_CLIENT_CERT_PASSWORD", "wrong"}},
                        "Could not load PKCS#12 client certificate {dir}/client.p12: "}),
    [](const auto& test) { return std::string(test.param.name); });

std::expected<std::vector<IpAddress>, std::string> test_dns(const std::string& host, std::uint16_t) {
  if (host == "metadata.test") return std::vector<IpAddress>{IpAddress::v4(169, 254, 169, 254)};
  if (host == "mixed.test") return std::vector<IpAddress>{IpAddress::v4(169, 254, 1, 1), IpAddress::v4(127, 0, 0, 1)};
  if (host == "loopback.test") return std::vector<IpAddress>{IpAddress::v4(127, 0, 0, 1)};
  return std::unexpected("Name or service not known");
}

TEST(SafeResolver, RefusesANameWithOnlyRefusedAddressesAndSkipsRefusedOnes) {
  FixtureServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& response) { response.set_content("reached", "text/plain"); });
  server.start();
  // ScopedHostLookup routes name lookups through test_dns until it goes out of scope.
  ScopedHostLookup dns(&test_dns);
  auto port = std::to_string(server.port());

  // No up-front check here: the connect-time screen alone must hold.
  auto refused = guarded_client().send(get("http://metadata.test:" + port + "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_send_error(refused.error()), kRefused);

  // The first address is screened out and the loopback one is used, so the fixture server is
  // reached.
  auto mixed = guarded_client().send(get("http://mixed.test:" + port + "/"));
  ASSERT_TRUE(mixed) << mixed.error().text();
  EXPECT_EQ(read_all(*mixed), "reached");

  auto unknown = guarded_client().send(get("http://nowhere.test:" + port + "/"));
  ASSERT_FALSE(unknown);
  // A failed lookup surfaces as a "dns error" rather than as the refusal message.
  EXPECT_NE(unknown.error().text().find("dns error"), std::string::npos) << unknown.error().text();
}

TEST(SafeResolver, ScreensLiteralAddressesAtConnectTime) {
  // A client whose policy lets everything through still never connects.
  auto client = guarded_client([](const RedirectAttempt&) { return RedirectDecision::follow(); });
  auto refused = client.send(get("http://[::ffff:169.254.1.1]:9/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(describe_send_error(refused.error()), kRefused);
}

TEST(Redirects, AreFollowedHopByHopAndDropCredentialsAcrossOrigins) {
  FixtureServer other;
  // Starting at "unset" shows whether the landing handler ran at all. If it ran, the value becomes
  // "" when the header was absent.
  std::string seen_authorization = "unset";
  other.server().Get("/landing", [&](const httplib::Request& request, httplib::Response& response) {
    seen_authorization = request.get_header_value("Authorization");
    response.set_content("cookie=" + request.get_header_value("Cookie"), "text/plain");
  });
  other.start();
  FixtureServer server;
  std::string same_origin_authorization;
  // The path-only redirect keeps the same origin. /same then sends a 307 to the other server,
  // whose different port makes a different origin.
  server.server().Get("/start", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/same"); });
  server.server().Get("/same", [&](const httplib::Request& request, httplib::Response& response) {
    same_origin_authorization = request.get_header_value("Authorization");
    response.set_redirect(other.url("/landing"), 307);
  });
  server.start();

  // Both Authorization and Cookie survive the same-origin hop but not the cross-origin one. The
  // landing echoes an empty cookie, and seen_authorization ends as "". response->url() reports the
  // final hop, not the URL first requested.
  auto response = guarded_client().send(get(server.url("/start"), {{"Authorization", "Bearer t0ken"}, {"Cookie", "a=1"}}));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->status(), 200);
  EXPECT_EQ(response->url(), other.url("/landing"));
  EXPECT_EQ(read_all(*response), "cookie=");
  EXPECT_EQ(same_origin_authorization, "Bearer t0ken");
  EXPECT_EQ(seen_authorization, "");
}

TEST(Redirects, ARefusingPolicyFailsTheRequestWithItsMessageAsCause) {
  FixtureServer server;
  server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("http://169.254.169.254/latest/meta-data/");
  });
  server.start();
  // plugin_redirect_policy refuses the hop to 169.254.169.254. The request fails as a Redirect
  // error, and the refusal message is its only cause.
  auto response = guarded_client(&plugin_redirect_policy).send(get(server.url("/")));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().kind, HttpError::Kind::Redirect);
  EXPECT_EQ(response.error().text_without_url(), "error following redirect");
  EXPECT_EQ(response.error().causes, std::vector<std::string>{kRefused});
}

TEST(Bodies, StreamLargeBodiesThroughBackPressureIntact) {
  FixtureServer server;
  // The body is 9 MiB plus 7 bytes. Each byte is 'a' + (i*7919)%26; for example, i = 1 gives 15,
  // so 'p'. A dropped, repeated or reordered chunk therefore changes the content.
  std::string big(9 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7919) % 26);
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(big, "application/octet-stream");
  });
  server.start();
  auto response = guarded_client().send(get(server.url("/big")));
  ASSERT_TRUE(response);
  // content_length matches the size the server announced, before any of the body is read.
  EXPECT_EQ(response->content_length(), big.size());
  std::string body;
  while (auto chunk = response->next_chunk()) {
    if (!*chunk) break;
    body.append((*chunk)->begin(), (*chunk)->end());
    // A slow reader: the transfer must pause rather than pile up.
    if (body.size() < 3 * 1024 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // EXPECT_TRUE on == avoids printing a 9 MiB diff when the bodies differ.
  EXPECT_TRUE(body == big);
}

// Requests in flight together may be shared out between the client's
// threads: each body still pauses and resumes on its own, and requests sent
// one after the other keep reusing one connection.
TEST(Bodies, ConcurrentSlowReadersEachGetTheirWholeBodyAndSequentialRequestsShareAConnection) {
  FixtureServer server;
  // The body is 3 MiB plus 11 bytes, with each byte 'a' + (i*31)%26, so misplaced data shows up as
  // a mismatch.
  std::string big(3 * 1024 * 1024 + 11, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 31) % 26);
  server.server().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(big, "application/octet-stream");
  });
  server.server().Get("/small", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("small", "text/plain");
  });
  server.start();
  auto client = guarded_client();
  // Each small body is read to its end before the next send. A count of one connection after four
  // requests shows they all reused it.
  for (int i = 0; i < 4; ++i) {
    auto response = client.send(get(server.url("/small")));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(read_all(*response), "small");
  }
  EXPECT_EQ(server.connections(), 1u);

  // All four large responses are held open together with nothing read yet.
  std::vector<HttpResponse> responses;
  for (int i = 0; i < 4; ++i) {
    auto response = client.send(get(server.url("/big")));
    ASSERT_TRUE(response) << response.error().text();
    responses.push_back(std::move(*response));
  }
  // Read a piece of each in turn, slowly at first, so every transfer fills
  // its buffer and pauses before its reader catches up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::vector<std::string> bodies(responses.size());
  std::vector<bool> ended(responses.size(), false);
  // Round robin: each pass takes one chunk from every unfinished response. left counts those not
  // yet ended, and a response's end decrements it exactly once. Any chunk error fails the test at
  // once.
  for (std::size_t left = responses.size(); left > 0;) {
    for (std::size_t i = 0; i < responses.size(); ++i) {
      if (ended[i]) continue;
      auto chunk = responses[i].next_chunk();
      ASSERT_TRUE(chunk) << chunk.error().text();
      if (!*chunk) {
        ended[i] = true;
        --left;
        continue;
      }
      bodies[i].append((*chunk)->begin(), (*chunk)->end());
    }
  }
  for (const auto& body : bodies) EXPECT_TRUE(body == big) << body.size();
}

// Requests to two servers in flight together go to the client's two threads
// (where it runs two), each of which then keeps the connection to one server.
// A later request to either server reuses the connection kept for it, on
// whichever thread holds it, rather than opening one on the idle thread.
TEST(Connections, ARequestReusesTheConnectionKeptForItsServer) {
  // /held writes one byte, then blocks until released is set. Both of its sends can therefore
  // return with their transfers still open at the same time.
  std::atomic<bool> released{false};
  FixtureServer a;
  FixtureServer b;
  for (auto* server : {&a, &b}) {
    server->server().Get("/held", [&](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("text/plain", [&](std::size_t offset, httplib::DataSink& sink) {
        // The first call (offset 0) sends "x", so the response head and one chunk reach the
        // client. Later calls wait for the release before ending the stream.
        if (offset == 0) return sink.write("x", 1);
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        sink.done();
        return true;
      });
    });
    server->server().Get("/small", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("small", "text/plain");
    });
    server->start();
  }
  // Declared after a and b, so its destructor runs before theirs. An early return from a failed
  // ASSERT still releases the held handlers before the servers stop.
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }  // before the servers stop, whatever the outcome
  } release{released};
  auto client = guarded_client();
  auto to_a = client.send(get(a.url("/held")));
  ASSERT_TRUE(to_a) << to_a.error().text();
  auto to_b = client.send(get(b.url("/held")));
  ASSERT_TRUE(to_b) << to_b.error().text();
  released = true;
  EXPECT_EQ(read_all(*to_a), "x");
  EXPECT_EQ(read_all(*to_b), "x");
  // Servers are visited in the order b then a, which differs from the order the held requests were
  // sent. Each server counting one connection shows every later request reused the connection kept
  // for its own server.
  for (int i = 0; i < 3; ++i) {
    for (auto* server : {&b, &a}) {
      auto response = client.send(get(server->url("/small")));
      ASSERT_TRUE(response) << response.error().text();
      EXPECT_EQ(read_all(*response), "small");
    }
  }
  EXPECT_EQ(a.connections(), 1u);
  EXPECT_EQ(b.connections(), 1u);
}

// A body written into a file by the client thread: whole and in order,
// whether it streams in while the writer runs or piled up (and paused the
// transfer) before the file was handed over; progress after every step.
struct FileBodyCase {
  // Route on the add_body_routes server that serves the body.
  std::string path;
  // Byte count that write_body_to must report and the file must hold.
  std::size_t size;
  // When true, the test sleeps 200 ms after send before handing the file over, so the body can
  // pile up first.
  bool hand_over_late;
};

class FileBodies : public ::testing::TestWithParam<FileBodyCase> {};

TEST_P(FileBodies, ArriveWholeWithProgressAfterEveryStep) {
  // Progress granularity: each report must come at least this many bytes after the previous one.
  constexpr std::uint64_t kStep = 1024 * 1024;
  FixtureServer server;
  testing::add_body_routes(server.server());
  server.start();
  // The folder name includes the process id, so concurrent runs of the suite do not share a file.
  // It is removed at the end only when every ASSERT has passed.
  auto folder = std::filesystem::temp_directory_path() / ("quillmor-file-body-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto path = folder / "body.bin";
  // O_TRUNC empties any file left by an earlier case, and 0600 keeps it private to the user.
  core::FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(file.get(), 0);

  auto response = guarded_client().send(get(server.url(GetParam().path)));
  ASSERT_TRUE(response) << response.error().text();
  // Not a timing condition: only gives the body time to pile up first.
  if (GetParam().hand_over_late) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<std::uint64_t> reports;
  auto written = runtime::block_on(
      response->write_body_to(file, kStep, [&](std::uint64_t so_far) { reports.push_back(so_far); }));
  // Replacing the descriptor with an empty one closes the caller's copy straight after the write.
  // The file is then read back through its path.
  file = core::FileDescriptor();  // the caller's descriptor may go at once

  ASSERT_TRUE(written) << written.error().text();
  EXPECT_EQ(*written, GetParam().size);
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  std::string content = std::move(read).str();
  // The expected bytes come from the same pattern_bytes generator the body routes use. EXPECT_TRUE
  // avoids printing a multi-megabyte diff.
  EXPECT_TRUE(content == testing::pattern_bytes(0, GetParam().size)) << content.size() << " bytes";
  std::uint64_t previous = 0;
  for (auto report : reports) {
    // For 9437191 bytes (9 MiB + 7), at most nine reports fit. For the 100-byte case, any report
    // would need to be both at least 1048576 and at most 100, so that case must report nothing.
    EXPECT_GE(report - previous, kStep);
    EXPECT_LE(report, GetParam().size);
    previous = report;
  }
  std::filesystem::remove_all(folder);
}

// The cases cover 9 MiB + 7 streamed and handed over late, 5 MiB + 3 with chunked framing, and a
// 100-byte body handed over late.
INSTANTIATE_TEST_SUITE_P(Bodies, FileBodies,
                         ::testing::Values(FileBodyCase{"/bytes/9437191", 9437191, false},
                                           FileBodyCase{"/bytes/9437191", 9437191, true},
                                           FileBodyCase{"/chunked/5242883", 5242883, false},
                                           FileBodyCase{"/bytes/100", 100, true}));

// A write that fails ends the body with its error number, for the caller's
// own message: a full disk, a file not open for writing.
TEST(Bodies, AFailedFileWriteEndsTheBodyWithItsErrorNumber) {
  FixtureServer server;
  testing::add_body_routes(server.server());
  server.start();
  // Writing to /dev/full fails with ENOSPC. /dev/null opened read-only fails a write with EBADF.
  // Each errno must come back unchanged in write_error, with the error kind Body.
  for (auto [device, flags, expected] : {std::tuple{"/dev/full", O_WRONLY, ENOSPC}, std::tuple{"/dev/null", O_RDONLY, EBADF}}) {
    core::FileDescriptor file(::open(device, flags | O_CLOEXEC));
    ASSERT_GE(file.get(), 0) << device;
    auto response = guarded_client().send(get(server.url("/bytes/3145728")));
    ASSERT_TRUE(response);
    auto written = runtime::block_on(response->write_body_to(file, 1024 * 1024, [](std::uint64_t) {}));
    ASSERT_FALSE(written) << device;
    EXPECT_EQ(written.error().kind, HttpError::Kind::Body) << device;
    EXPECT_EQ(written.error().write_error, expected) << device;
  }
}

TEST(Bodies, ATimeOutCoversTheWholeExchange) {
  FixtureServer server;
  // The first call writes "start". Every call then sleeps 100 ms and continues while the sink is
  // writable, so the body never ends.
  server.server().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset == 0) sink.write("start", 5);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return sink.is_writable();
    });
  });
  server.start();
  auto request = get(server.url("/slow"));
  // The send succeeds because the headers arrive in time. The 400 ms limit then expires while the
  // body is being read, which shows the timeout covers the whole exchange and not only the wait
  // for headers.
  request.timeout = std::chrono::milliseconds(400);
  auto response = guarded_client().send(std::move(request));
  ASSERT_TRUE(response);
  std::optional<HttpError> failure;
  // A chunk error is kept. A normal end breaks out with failure still empty, which the ASSERT then
  // reports.
  while (!failure) {
    auto chunk = response->next_chunk();
    if (!chunk) failure = chunk.error();
    else if (!*chunk) break;
  }
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure->timed_out);
  EXPECT_EQ(failure->kind, HttpError::Kind::Body);
}

TEST(AsyncRequests, StopWhenTheirTaskIsAborted) {
  FixtureServer server;
  std::atomic<bool> stream_ended{false};
  server.server().Get("/endless", [&](const httplib::Request&, httplib::Response& response) {
    // The provider sends a tick every 20 ms forever. The releaser, the last argument, runs when
    // httplib ends the stream and sets stream_ended.
    response.set_chunked_content_provider(
        "text/plain",
        [](std::size_t, httplib::DataSink& sink) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          sink.write("tick\n", 5);
          return true;
        },
        [&](bool) { stream_ended = true; });
  });
  server.start();
  auto client = guarded_client();
  std::atomic<int> chunks{0};
  // The task's -1 and -2 results would mean the request failed or the body ended. Neither is
  // expected, since the task is aborted while it waits for a chunk.
  auto task = SpawnedTask<int>::spawn([&](AbortSignal abort) -> runtime::Task<int> {
    // Uncompressed, so that each tick reaches the client as it is sent.
    auto request = get(server.url("/endless"), {{"Accept-Encoding", "identity"}});
    auto response = co_await client.send_async(std::move(request), abort);
    if (!response) co_return -1;
    for (;;) {
      auto chunk = co_await response->next_chunk_async(abort);
      if (!chunk || !*chunk) co_return -2;
      ++chunks;
    }
  });
  // The test waits up to 5 s (1000 × 5 ms) for two ticks, so the abort lands mid-stream.
  for (int i = 0; i < 1000 && chunks < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(chunks, 2);
  task.abort();
  // Joining an aborted task yields a Cancelled join error, not the coroutine's result.
  auto joined = runtime::block_on(task.join());
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, runtime::JoinError::Kind::Cancelled);
  // The transfer was stopped, so the server sees its client go.
  for (int i = 0; i < 500 && !stream_ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream_ended);
}

TEST(PlainClients, FollowRedirectsThemselvesWithOnlyTheUserAgent) {
  FixtureServer server;
  server.server().Get("/a", [](const httplib::Request&, httplib::Response& response) { response.set_redirect("/b"); });
  server.server().Get("/b", [](const httplib::Request& request, httplib::Response& response) {
    response.set_content(request.get_header_value("User-Agent"), "text/plain");
  });
  server.start();
  // A builder given only apply_user_agent has no guard or hop-by-hop policy. It follows /a to /b
  // by itself, keeps the User-Agent on the hop, and reports /b as the final URL.
  HttpClientBuilder builder;
  auto client = apply_user_agent(builder).build();
  ASSERT_TRUE(client);
  auto response = client->send(get(server.url("/a")));
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_EQ(response->url(), server.url("/b"));
  EXPECT_EQ(read_all(*response), "Quillmor Desktop");
}

}  // namespace
}  // namespace quillmor::net
