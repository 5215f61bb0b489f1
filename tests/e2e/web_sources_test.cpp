// Layers from web addresses in the real shell: the Web tab of Add data reads
// a GeoJSON file from a host with an international name, and tells the person
// plainly when a service cannot be reached; fetches from two servers keep
// one connection to each.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "e2e/interface_actions.h"
#include "net/fixture_servers.h"
#include "net/host_lookup.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// Fills the Web tab for a GeoJSON address and presses Add layer.
bool add_geojson_from(WebKitWebView* view, const std::string& address) {
  if (!e2e::click(view, ".toolbar button", "Add data")) return false;
  if (!pump_until([&] { return e2e::click(view, "dialog [role=tab]", "Web"); })) return false;
  auto filled = run_js(view, R"(
    const kind = [...document.querySelectorAll('dialog .tabs label')].find((l) => l.textContent.trim() === 'GeoJSON');
    kind.querySelector('input').click();
    await new Promise((resolve) => setTimeout(resolve, 0));
    const input = document.querySelector('dialog input[type=url]');
    input.value = )" + PageJson(address).dump() + R"(;
    input.dispatchEvent(new Event('input', {bubbles: true}));
    return true;)");
  if (filled != true) return false;
  return pump_until([&] { return e2e::click(view, "dialog button", "Add layer"); });
}

PageJson dialog_problem(WebKitWebView* view) {
  return run_js(view, "return document.querySelector('dialog [role=alert]')?.textContent ?? null;");
}

TEST(WebSources, GeoJsonFromAnInternationalHostAndAnUnreachableService) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  net::testing::FixtureServer data;
  data.server().Get("/harbours.geojson", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(
        R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Lisboa"},)"
        R"("geometry":{"type":"Point","coordinates":[-9.14,38.72]}}]})",
        "application/geo+json");
  });
  data.start();
  // The one name this machine knows: the ASCII form of "bücher.test".
  net::ScopedHostLookup dns([](const std::string& host, std::uint16_t) -> std::expected<std::vector<net::IpAddress>, std::string> {
    if (host == "xn--bcher-kva.test") return std::vector<net::IpAddress>{net::IpAddress::v4(127, 0, 0, 1)};
    return std::unexpected("Name or service not known");
  });

  auto before = e2e::layer_names(view);
  ASSERT_TRUE(add_geojson_from(view, "http://bücher.test:" + std::to_string(data.port()) + "/harbours.geojson"));
  ASSERT_TRUE(pump_until([&] {
    auto names = e2e::layer_names(view);
    return names.is_array() && !names.empty() && names[0] == "harbours";
  })) << e2e::layer_names(view).dump() << " " << dialog_problem(view).dump();
  EXPECT_EQ(e2e::layer_names(view).size(), before.size() + 1);

  net::testing::FixtureServer closed;
  closed.start();
  auto gone = closed.url("/gone.geojson");
  closed.stop();
  ASSERT_TRUE(add_geojson_from(view, gone));
  ASSERT_TRUE(pump_until([&] { return dialog_problem(view).is_string(); })) << run_js(view, "return document.querySelector('dialog')?.textContent ?? null;").dump();
  // Inside the desktop program there is no browser advice about CORS.
  EXPECT_EQ(dialog_problem(view),
            "Could not reach the service. Check that the host is reachable and that its TLS certificate, firewall, and "
            "proxy settings allow the request.");
  EXPECT_TRUE(e2e::click(view, "dialog button", "×"));
}

// The page fetches presigned addresses through the native side: when the
// endpoint is down, the message the page receives names the address without
// the parts that carry the signature or a password.
TEST(WebSources, AFailedFetchNamesTheAddressWithoutItsSecrets) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  net::testing::FixtureServer closed;
  closed.start();
  auto origin = closed.origin();
  closed.stop();
  auto address = "http://reader:Pa55word@" + origin.substr(7) +
                 "/bucket/scene.tif?X-Amz-Credential=AKIAEXAMPLE&X-Amz-Signature=5ec4e7&session=Pa55word#Pa55word";
  auto message = run_js(view, "try { await window.__QUILLMOR_INTERNALS__.invoke('fetch_url_bytes', {url: " +
                                  PageJson(address).dump() + "}); return null; } catch (error) { return String(error?.message ?? error); }");
  ASSERT_TRUE(message.is_string()) << message.dump();
  auto text = message.get<std::string>();
  EXPECT_NE(text.find("Request failed: "), std::string::npos) << text;
  EXPECT_NE(text.find(origin.substr(7) + "/bucket/scene.tif"), std::string::npos) << text;
  for (const char* secret : {"Pa55word", "AKIAEXAMPLE", "5ec4e7", "reader"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
}

// Tiles from two servers loaded side by side, then again one after the
// other: each server sees one connection, whichever of the client's threads
// carried its first request.
TEST(WebSources, FetchesFromTwoServersEachKeepTheirConnection) {
  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;
  // Each first answer is held until both servers have their request, so the
  // two are in flight together.
  std::atomic<int> arrived{0};
  net::testing::FixtureServer a;
  net::testing::FixtureServer b;
  for (auto* server : {&a, &b}) {
    server->server().Get("/tile", [&](const httplib::Request& request, httplib::Response& response) {
      if (request.has_param("held")) {
        ++arrived;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived < 2 && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      response.set_content("tile", "application/octet-stream");
    });
    server->start();
  }
  auto fetch = [](const std::string& url) {
    return "window.__QUILLMOR_INTERNALS__.invoke('fetch_url_response', {url: " + PageJson(url).dump() + "})";
  };
  auto statuses = run_js(view, "const answers = await Promise.all([" + fetch(a.url("/tile?held")) + ", " +
                                   fetch(b.url("/tile?held")) + R"(]);
    for (const url of )" + PageJson({b.url("/tile"), a.url("/tile"), b.url("/tile"), a.url("/tile")}).dump() + R"()
      answers.push(await window.__QUILLMOR_INTERNALS__.invoke('fetch_url_response', {url}));
    return answers.map((answer) => answer.status);)");
  EXPECT_EQ(statuses, PageJson({200, 200, 200, 200, 200, 200}));
  EXPECT_EQ(a.connections(), 1u);
  EXPECT_EQ(b.connections(), 1u);
}

}  // namespace
}  // namespace quillmor
