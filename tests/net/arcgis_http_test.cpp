// The ArcGIS REST proxy as the page calls it, against loopback HTTP and HTTPS
// servers: body kinds, write and token rules, redirects, the 64 MiB limits,
// attachments, cancellation, and tokens kept out of every message.
#include <gtest/gtest.h>

#include <thread>

#include "app/harness.h"
#include "core/base64.h"
#include "fixture_servers.h"
#include "net/arcgis_http.h"
#include "net/host_lookup.h"

namespace quillmor::net {
namespace {

using core::Json;
using namespace std::string_literals;
using testing::add_body_routes;
using testing::FixtureServer;
using testing::pattern_bytes;
using testing::ScopedEnv;
using testing::TestPki;

// Shared cap for ArcGIS responses and edit bodies; exactly kLimit bytes pass and kLimit + 1 fail.
constexpr std::size_t kLimit = 64ull * 1024 * 1024;
// Distinctive text so any leak can be found by a plain search of the error messages.
constexpr const char* kToken = "s3cr3t-T0KEN";

TEST(ArcGISUrls, WriteKindsTokensAndAttachmentDownloads) {
  auto url = [](const std::string& text) { return Url::parse(text).value(); };
  // The write kind depends on the path's last segment, case sensitive ("ApplyEdits" is a read),
  // with a trailing slash tolerated.
  EXPECT_EQ(arcgis_write_kind(url("https://h/arcgis/rest/services/x/FeatureServer/0/applyEdits")), ArcGISWriteKind::FormWrite);
  EXPECT_EQ(arcgis_write_kind(url("https://h/x/0/deleteAttachments/")), ArcGISWriteKind::FormWrite);
  EXPECT_EQ(arcgis_write_kind(url("https://h/x/0/12/addAttachment?f=json")), ArcGISWriteKind::AttachmentWrite);
  EXPECT_EQ(arcgis_write_kind(url("https://h/x/0/12/updateAttachment")), ArcGISWriteKind::AttachmentWrite);
  EXPECT_EQ(arcgis_write_kind(url("https://h/x/0/ApplyEdits")), ArcGISWriteKind::Read);
  EXPECT_EQ(arcgis_write_kind(url("https://h/")), ArcGISWriteKind::Read);

  EXPECT_TRUE(has_token_parameter(url("https://h/q?f=json&token=abc")));
  // Empty pairs are skipped and a percent-encoded name counts; an empty value, a bare name or
  // "Token" does not.
  EXPECT_TRUE(has_token_parameter(url("https://h/q?&&to%6Ben=a+b")));
  EXPECT_FALSE(has_token_parameter(url("https://h/q?token=&f=json")));
  EXPECT_FALSE(has_token_parameter(url("https://h/q?token")));
  EXPECT_FALSE(has_token_parameter(url("https://h/q?Token=abc")));
  EXPECT_FALSE(has_token_parameter(url("https://h/q")));

  // A download is a numeric feature id, "attachments", then a numeric attachment id, optionally
  // ending in a slash; empty segments are ignored, while "layers", "7a" or a missing id are
  // refused.
  EXPECT_TRUE(is_attachment_download(url("https://h/x/0/12/attachments/7")));
  EXPECT_TRUE(is_attachment_download(url("https://h/x/0/12/attachments/7/")));
  EXPECT_TRUE(is_attachment_download(url("https://h//12//attachments//7")));
  EXPECT_FALSE(is_attachment_download(url("https://h/x/layers/attachments/7")));
  EXPECT_FALSE(is_attachment_download(url("https://h/x/0/12/attachments")));
  EXPECT_FALSE(is_attachment_download(url("https://h/x/0/12/attachments/7a")));
}

class ArcGIS : public ::testing::Test {
 protected:
  // The CA variable is set before any server or request, and the servers are released from their
  // owners so they outlive each test and are deleted in TearDownTestSuite.
  static void SetUpTestSuite() {
    // The ArcGIS client is built once, on first use, trusting the test authority.
    ca_ = new ScopedEnv("QUILLMOR_HTTP_CA_CERT", TestPki::get().ca_pem());
    tls_ = FixtureServer::https().release();
    other_ = FixtureServer::https().release();
    plain_ = new FixtureServer();
    for (FixtureServer* server : {tls_, other_, plain_}) {
      auto& s = server->server();
      s.Get("/rest/services/x/FeatureServer/0/query", [](const httplib::Request& request, httplib::Response& response) {
        // Echoes the received token in the body so a test can see it arrived.
        response.set_content(R"({"features":[],"token":")" + request.get_param_value("token") + "\"}",
                             "application/json; charset=utf-8");
      });
      s.Get("/rest/services/x/FeatureServer/0/missing", [](const httplib::Request&, httplib::Response& response) {
        // A 404 with a body, showing that error statuses are answered, not failed.
        response.status = 404;
        response.set_content("{\"error\":{\"code\":404}}", "text/plain");
      });
      s.Get("/latin", [](const httplib::Request&, httplib::Response& response) {
        // The 0xE9 byte in both the body and the content type is not valid UTF-8.
        response.set_content("caf\xe9", "text/plain; name=\xe9");
      });
      // Bodies are read as they stream in: the fixture library would refuse a
      // large form body, and parse a multipart one.
      auto echo = [](const httplib::Request& request, httplib::Response& response, const httplib::ContentReader& reader) {
        std::string body;
        reader([&](const char* data, std::size_t length) {
          body.append(data, length);
          return true;
        });
        // The echo is "content type|byte count|first 200 bytes", so even a 64 MiB body yields a
        // short reply.
        response.set_content(request.get_header_value("Content-Type") + "|" + std::to_string(body.size()) + "|" +
                                 body.substr(0, 200),
                             "text/plain");
      };
      s.Post("/rest/services/x/FeatureServer/0/applyEdits", echo);
      s.Post("/rest/services/x/FeatureServer/0/12/addAttachment", [](const httplib::Request& request, httplib::Response& response) {
        auto field = request.get_file_value("f");
        response.set_content(request.get_header_value("Content-Type") + "|" + field.name + "=" + field.content, "text/plain");
      });
      s.Get(R"(/rest/services/x/FeatureServer/(?:0/12|layers)/attachments/7/?)", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string("\x89PNG\r\n\x1a\n\0\xff", 10), "image/png");
      });
      add_body_routes(s);
      // Redirects to /hop/{n+1} until n reaches "until", which answers.
      s.Get("/hop/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
        int n = std::stoi(request.matches[1]);
        if (std::to_string(n) == request.get_param_value("until")) return response.set_content("{}", "application/json");
        response.set_redirect("/hop/" + std::to_string(n + 1) + "?until=" + request.get_param_value("until"));
      });
      // A GET to the edit endpoint is redirected, to test that writes never follow one.
      s.Get("/rest/services/x/FeatureServer/0/applyEdits", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/rest/services/x/FeatureServer/0/query");
      });
      s.Get("/to", [](const httplib::Request& request, httplib::Response& response) {
        response.set_redirect(request.get_param_value("target"));
      });
      server->start();
    }
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete other_;
    delete plain_;
    delete ca_;
  }

  app::PendingReply start(Json args, std::uint64_t channel = 1) {
    // Defaults the request id to "req-<channel>" and returns without waiting, so a test can act
    // while the transfer runs.
    if (!args.contains("requestId")) args["requestId"] = "req-" + std::to_string(channel);
    args["ready"] = app::Harness::channel_arg(channel);
    return harness_.invoke("fetch_arcgis_response", args);
  }
  // Waits up to 150 seconds, enough for the 64 MiB transfers.
  shell::CommandReply fetch(Json args, std::uint64_t channel = 1) { return start(std::move(args), channel).wait(std::chrono::seconds(150)); }
  Json answer(Json args, std::uint64_t channel = 1) {
    auto reply = fetch(std::move(args), channel);
    EXPECT_TRUE(reply.ok()) << reply.error_message();
    // Failure yields a null Json, so later indexing does not throw.
    return reply.ok() ? Json::parse(reply.json_text) : Json();
  }
  static std::string edit_url(FixtureServer* server, const std::string& endpoint) {
    return server->url("/rest/services/x/FeatureServer/0/" + endpoint);
  }

  static ScopedEnv* ca_;
  static FixtureServer* tls_;
  static FixtureServer* other_;
  static FixtureServer* plain_;
  app::Harness harness_;
};

ScopedEnv* ArcGIS::ca_ = nullptr;
FixtureServer* ArcGIS::tls_ = nullptr;
FixtureServer* ArcGIS::other_ = nullptr;
FixtureServer* ArcGIS::plain_ = nullptr;

// The upload test below builds its body with this same boundary.
const std::string kMultipart = "multipart/form-data; boundary=----QuillmorBoundary7";

TEST_F(ArcGIS, RefusedBodiesAndEndpointsAreAnsweredBeforeAnythingIsSent) {
  // Counting requests before and after proves that every refusal below happens before anything is
  // sent.
  auto before = tls_->requests() + plain_->requests();
  const std::string b64 = core::base64_encode(core::as_bytes("--x--"));
  // Body shape is checked before the endpoint: the wrong type or bad base64 gives "Invalid", then
  // plain HTTP or a non-edit endpoint, then a mismatch such as a missing boundary, CRLF in the
  // type, an overlong boundary, or multipart to applyEdits.
  const std::vector<std::pair<Json, std::string>> cases = {
      {{{"url", edit_url(tls_, "applyEdits")}, {"body", "a=1"}, {"contentType", kMultipart}}, "Invalid ArcGIS request body."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"bodyBase64", b64}}, "Invalid ArcGIS request body."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"contentType", kMultipart}}, "Invalid ArcGIS request body."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"bodyBase64", "not base64!"}, {"contentType", kMultipart}},
       "Invalid ArcGIS request body."},
      {{{"url", "no url"}}, "Invalid ArcGIS URL."},
      {{{"url", edit_url(plain_, "applyEdits")}, {"body", "a=1"}}, "ArcGIS writes require an HTTPS edit or attachment endpoint."},
      {{{"url", edit_url(tls_, "query")}, {"body", "a=1"}}, "ArcGIS writes require an HTTPS edit or attachment endpoint."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"body", "a=1"}}, "ArcGIS write body does not match its endpoint."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"bodyBase64", b64}, {"contentType", "multipart/form-data"}},
       "ArcGIS write body does not match its endpoint."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"bodyBase64", b64}, {"contentType", kMultipart + "\r\nX: y"}},
       "ArcGIS write body does not match its endpoint."},
      {{{"url", edit_url(tls_, "12/addAttachment")}, {"bodyBase64", b64}, {"contentType", kMultipart + std::string(200, 'b')}},
       "ArcGIS write body does not match its endpoint."},
      {{{"url", edit_url(tls_, "applyEdits")}, {"bodyBase64", b64}, {"contentType", kMultipart}},
       "ArcGIS write body does not match its endpoint."},
      {{{"url", edit_url(plain_, std::string("query?f=json&token=") + kToken)}}, "ArcGIS access tokens require HTTPS."},
      {{{"url", "http://169.254.169.254/arcgis/rest"}}, "Refusing to fetch a link-local, unspecified, or multicast address"},
  };
  int n = 0;
  for (const auto& [args, message] : cases) EXPECT_EQ(fetch(args, ++n).error_message(), message) << args.dump();
  EXPECT_EQ(tls_->requests() + plain_->requests(), before);
  // An empty token is no token.
  EXPECT_EQ(answer({{"url", edit_url(plain_, "query?token=&f=json")}}, 99)["status"], 200);
}

TEST_F(ArcGIS, AnswersStatusBodyAndContentTypeWhateverTheStatus) {
  auto found = answer({{"url", edit_url(tls_, std::string("query?f=json&token=") + kToken)}});
  // The dump comparison also fixes key order and that no other keys appear.
  EXPECT_EQ(found.dump(), Json({{"status", 200},
                                {"body", std::string(R"({"features":[],"token":")") + kToken + "\"}"},
                                {"contentType", "application/json; charset=utf-8"}})
                              .dump());
  // Channel 1 received one null message, the ready signal, before the reply.
  EXPECT_EQ(harness_.channel_messages(1), std::vector<Json>{nullptr});
  auto missing = answer({{"url", edit_url(tls_, "missing")}}, 2);
  EXPECT_EQ(missing["status"], 404);
  // Text is read as UTF-8 with replacements; a content type that is not
  // plain text is left out.
  auto latin = answer({{"url", plain_->url("/latin")}}, 3);
  // 0xE9 became U+FFFD and the content type was dropped.
  EXPECT_EQ(latin.dump(), Json({{"status", 200}, {"body", "caf\uFFFD"}}).dump());
}

TEST_F(ArcGIS, FormEditsAndAttachmentUploadsReachTheirEndpoints) {
  auto edit = answer({{"url", edit_url(tls_, "applyEdits")}, {"body", "f=json&adds=%5B%5D"}});
  // 18 is the byte length of "f=json&adds=%5B%5D", sent as a URL-encoded form.
  EXPECT_EQ(edit["body"], "application/x-www-form-urlencoded|18|f=json&adds=%5B%5D");
  const std::string upload = "------QuillmorBoundary7\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\njson\r\n"
                             "------QuillmorBoundary7--\r\n";
  auto attached = answer({{"url", edit_url(tls_, "12/addAttachment")},
                          {"bodyBase64", core::base64_encode(core::as_bytes(upload))},
                          {"contentType", kMultipart}},
                         2);
  EXPECT_EQ(attached["status"], 200);
  // The caller's content type reaches the server unchanged and the server's multipart parser finds
  // field f.
  EXPECT_EQ(attached["body"], kMultipart + "|f=json");
}

TEST_F(ArcGIS, AttachmentDownloadsComeAsBase64) {
  const std::string png = core::base64_encode(core::as_bytes(std::string("\x89PNG\r\n\x1a\n\0\xff", 10)));
  for (const char* path : {"12/attachments/7", "12/attachments/7/"}) {
    // Downloads keep their bytes exactly: base64 in bodyBase64, an empty body string, and the
    // content type.
    EXPECT_EQ(answer({{"url", edit_url(tls_, path)}}).dump(),
              Json({{"status", 200}, {"body", ""}, {"bodyBase64", png}, {"contentType", "image/png"}}).dump());
  }
  auto as_text = answer({{"url", tls_->url("/rest/services/x/FeatureServer/layers/attachments/7")}}, 2);
  EXPECT_FALSE(as_text.contains("bodyBase64"));
  // A path that is no download is read as text: invalid bytes become U+FFFD and the NUL stays.
  EXPECT_EQ(as_text["body"], "\uFFFDPNG\r\n\x1a\n\0\uFFFD"s);
}

TEST_F(ArcGIS, RedirectsObeyTheWriteTokenAndCountRules) {
  const std::string failed = "ArcGIS request failed: error following redirect";
  // A GET to a write endpoint is allowed, but its redirect is not followed.
  EXPECT_EQ(fetch({{"url", edit_url(tls_, "applyEdits")}}).error_message(), failed);
  // A token-bearing request stays on its https origin …
  auto away = tls_->url("/to?token=" + std::string(kToken) + "&target=" + other_->url("/rest/services/x/FeatureServer/0/query"));
  auto error = fetch({{"url", away}}, 2).error_message();
  EXPECT_EQ(error, failed);
  // The failure must not repeat the token from the query.
  EXPECT_EQ(error.find(kToken), std::string::npos);
  // … and may move within it.
  auto within = tls_->url("/to?token=" + std::string(kToken) + "&target=/rest/services/x/FeatureServer/0/query");
  EXPECT_EQ(answer({{"url", within}}, 3)["status"], 200);
  // Without a token, another origin is fine; the tenth redirect is not.
  auto elsewhere = tls_->url("/to?target=" + other_->url("/rest/services/x/FeatureServer/0/query"));
  EXPECT_EQ(answer({{"url", elsewhere}}, 4)["status"], 200);
  // until=9 needs nine redirects and passes; until=10 needs ten and fails.
  EXPECT_EQ(answer({{"url", plain_->url("/hop/0?until=9")}}, 5)["status"], 200);
  EXPECT_EQ(fetch({{"url", plain_->url("/hop/0?until=10")}}, 6).error_message(), failed);
}

TEST_F(ArcGIS, TheRedirectPolicyDecidesEachHop) {
  // Every lookup returns one fixed address, so the policy is decided without real name resolution.
  ScopedHostLookup dns([](const std::string&, std::uint16_t) -> std::expected<std::vector<IpAddress>, std::string> {
    return std::vector<IpAddress>{IpAddress::v4(192, 0, 2, 1)};
  });
  auto target = [](const std::string& text) { return Url::parse(text).value(); };
  // Calls the policy with the target and earlier hops and maps its decision to text: the fail
  // message, "follow" or "stop".
  auto decide = [&](const std::string& to, std::vector<std::string> previous) -> std::string {
    auto url = target(to);
    auto decision = arcgis_redirect_policy({url, previous});
    if (auto* fail = std::get_if<RedirectDecision::Fail>(&decision.what)) return fail->message;
    return std::holds_alternative<RedirectDecision::Follow>(decision.what) ? "follow" : "stop";
  };
  const std::string tok = "https://a.test/q?token=t";
  // A write endpoint anywhere among earlier hops forbids the redirect.
  EXPECT_EQ(decide("https://a.test/r", {"https://a.test/x/applyEdits", "https://a.test/y"}),
            "ArcGIS write redirects are not allowed.");
  EXPECT_EQ(decide("https://a.test:443/r", {tok}), "follow") << "a default port is the same origin";
  EXPECT_EQ(decide("https://a.test:8443/r", {tok}), "Authenticated ArcGIS redirects must stay on the same HTTPS origin.");
  EXPECT_EQ(decide("http://a.test/r", {tok}), "Authenticated ArcGIS redirects must stay on the same HTTPS origin.");
  // A token in any earlier hop locks the origin: a different port, scheme or host all fail.
  EXPECT_EQ(decide("https://b.test/r", {"https://a.test/q", tok}),
            "Authenticated ArcGIS redirects must stay on the same HTTPS origin.");
  EXPECT_EQ(decide("http://b.test/r?token=x", {"https://a.test/q"}), "ArcGIS access tokens require HTTPS.");
  // Ten earlier hops are already too many.
  EXPECT_EQ(decide("https://a.test/r", std::vector<std::string>(10, "https://a.test/q")), "Too many ArcGIS redirects.");
}

TEST_F(ArcGIS, ResponsesAreLimitedTo64MiBExactly) {
  // A whole answer is checked without parsing: 64 MiB of text in its body.
  const std::string head = "{\"status\":200,\"body\":\"";
  const std::string tail = "\",\"contentType\":\"application/octet-stream\"}";
  auto whole = [&](const std::string& path, std::uint64_t channel) {
    auto reply = fetch({{"url", plain_->url(path)}}, channel);
    ASSERT_TRUE(reply.ok()) << reply.error_message();
    EXPECT_TRUE(reply.json_text.starts_with(head + pattern_bytes(0, 1000)));
    EXPECT_TRUE(reply.json_text.ends_with(pattern_bytes(kLimit - 1000, 1000) + tail));
    EXPECT_EQ(reply.json_text.size(), head.size() + kLimit + tail.size());
  };
  // Exact length and chunked transfer are both held to the limit.
  whole("/bytes/" + std::to_string(kLimit), 1);
  whole("/chunked/" + std::to_string(kLimit), 2);
  const std::string too_large = "ArcGIS response exceeds the 64 MiB limit. Reduce the records per request.";
  EXPECT_EQ(fetch({{"url", plain_->url("/bytes/" + std::to_string(kLimit + 1))}}, 3).error_message(), too_large);
  EXPECT_EQ(fetch({{"url", plain_->url("/chunked/" + std::to_string(kLimit + 1))}}, 4).error_message(), too_large);
}

TEST_F(ArcGIS, EditBodiesAreLimitedTo64MiBExactly) {
  std::string body(kLimit, 'e');
  EXPECT_EQ(answer({{"url", edit_url(tls_, "applyEdits")}, {"body", body}})["body"],
            "application/x-www-form-urlencoded|" + std::to_string(kLimit) + "|" + std::string(200, 'e'));
  body.push_back('e');
  // One byte over the limit is refused with its own edit message.
  EXPECT_EQ(fetch({{"url", edit_url(tls_, "applyEdits")}, {"body", body}}, 2).error_message(),
            "ArcGIS edit request exceeds the 64 MiB limit.");
}

TEST_F(ArcGIS, RegistrationRefusesDuplicatesAndGoneCallersAndCancelStopsTheTransfer) {
  auto slow = start({{"url", tls_->url("/trickle")}, {"requestId", "same"}});
  // Polls up to ten seconds for the ready message.
  for (int i = 0; i < 2000 && harness_.channel_messages(1).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(harness_.channel_messages(1), std::vector<Json>{nullptr});
  // The first request is still in flight, so reusing its id is refused.
  EXPECT_EQ(fetch({{"url", tls_->url("/trickle")}, {"requestId", "same"}}, 2).error_message(), "Duplicate ArcGIS request ID.");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // into the body
  // Cancelling answers null at once; the first request then fails as cancelled and its id is
  // removed.
  EXPECT_EQ(harness_.call("cancel_arcgis_request", {{"requestId", "same"}}).json_text, "null");
  EXPECT_EQ(slow.wait().error_message(), "ArcGIS request cancelled.");
  EXPECT_FALSE(harness_.app().states().get<ArcGISRequests>()->contains("same"));

  // Closing channel 3 before the request makes it fail as disconnected and leaves no entry behind.
  harness_.app().recording_channel("main", 3)->close();
  EXPECT_EQ(fetch({{"url", tls_->url("/trickle")}, {"requestId", "gone"}}, 3).error_message(), "ArcGIS caller disconnected.");
  EXPECT_FALSE(harness_.app().states().get<ArcGISRequests>()->contains("gone"));
}

TEST_F(ArcGIS, TokensNeverAppearInMessages) {
  FixtureServer closed;
  closed.start();
  auto gone = closed.url(std::string("/query?token=") + kToken);
  closed.stop();
  // One URL targets a port with no listener; the other redirects to port 1 with the token also
  // percent-encoded in the target. Both must fail with the prefix and no token text.
  for (const auto& url : {std::string("https://127.0.0.1:") + std::to_string(closed.port()) + "/q?token=" + kToken,
                          tls_->url("/to?token=" + std::string(kToken) + "&target=http://127.0.0.1:1/x%3Ftoken%3D" + kToken)}) {
    auto reply = fetch({{"url", url}});
    auto error = reply.error_message();
    EXPECT_FALSE(reply.ok()) << reply.json_text;
    EXPECT_TRUE(error.starts_with("ArcGIS request failed: ")) << error.substr(0, 200);
    EXPECT_EQ(error.find(kToken), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace quillmor::net
