// S3 data in the real shell, as a person adds it: a connection made under
// Settings → Cloud storage, its "Test connection", then Add data → Cloud storage (S3),
// a folder of the bucket and a GeoJSON and a GeoTIFF object added as layers, and a
// folder of 2,000 objects listed whole. The bucket lives in a moto_server of the
// test's own.
#include <gtest/gtest.h>

#include "cloud/aws_http.h"
#include "cloud/aws_sigv4.h"
#include "e2e/interface_actions.h"
#include "support/files.h"
#include "support/moto_server.h"
#include "support/page_driver.h"

namespace quillmor {
namespace {

using e2e::set_field;
using test_support::PageJson;
using test_support::pump_until;
using test_support::run_js;

// A PUT to moto's S3 (signed so that moto routes it to S3; it checks nothing).
int s3_put(const test_support::MotoServer& moto, const std::string& path, const std::string& body) {
  std::string date = cloud::amz_date_now();
  std::string host = "127.0.0.1:" + std::to_string(moto.port());
  std::string payload = cloud::sha256_hex(body);
  cloud::SigV4Request signing{"PUT", path, {}, {{"host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", payload}}, body, false};
  auto signature = cloud::sigv4_sign(signing, {"AKIASETUP", "setup"}, "us-east-1", "s3", date);
  net::HttpRequest request;
  request.method = "PUT";
  request.url = moto.base() + path;
  request.headers = {{"x-amz-date", date}, {"x-amz-content-sha256", payload}, {"authorization", signature.authorization}};
  request.body = core::Bytes(body.begin(), body.end());
  auto response = cloud::aws_http_client().value().send(request);
  return response ? response->status() : -1;
}

PageJson text_of(WebKitWebView* view, const std::string& selector) {
  return run_js(view, "return document.querySelector(" + PageJson(selector).dump() + ")?.textContent ?? null;");
}

// Presses "Test connection" in the open dialog: the status it ends with
// (null when the button is missing or the test never ends).
PageJson tested_connection(WebKitWebView* view) {
  if (!e2e::click(view, "dialog button", "Test connection")) return nullptr;
  pump_until([&] {
    auto status = text_of(view, "[data-testid=s3-status]");
    return status.is_string() && status != "Testing…";
  });
  auto status = text_of(view, "[data-testid=s3-status]");
  return status == "Testing…" ? PageJson(nullptr) : status;
}

TEST(S3Storage, AConnectedBucketsGeoJsonBecomesALayer) {
  test_support::MotoServer moto;
  ASSERT_FALSE(moto.failure()) << *moto.failure();
  ASSERT_EQ(s3_put(moto, "/field-data", ""), 200);
  ASSERT_EQ(s3_put(moto, "/field-data/survey/wells.geojson",
                   R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{"name":"Well 7"},)"
                   R"("geometry":{"type":"Point","coordinates":[13.4,52.5]}}]})"),
            200);
  auto relief = test_support::read_text(std::string(QUILLMOR_TEST_FIXTURES) + "/local-data/raster.tif");
  ASSERT_FALSE(relief.empty());
  ASSERT_EQ(s3_put(moto, "/field-data/survey/relief.tif", relief), 200);

  auto ready = e2e::ready_main_view();
  ASSERT_TRUE(ready) << ready.error();
  WebKitWebView* view = *ready;

  ASSERT_TRUE(e2e::click(view, ".toolbar button", "Settings"));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog [role=tab]", "Cloud storage"); }));
  // Connections an earlier run left behind go first (their secrets were kept
  // in memory only, without a keyring).
  ASSERT_TRUE(pump_until([&] {
    e2e::click(view, "dialog button", "Remove connection");
    auto shown = text_of(view, "dialog .cloud-storage");
    return shown.is_string() && shown.get<std::string>().find("No S3 connections yet.") != std::string::npos;
  }));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog button", "Add S3 connection"); }));
  ASSERT_TRUE(pump_until([&] { return set_field(view, "Credentials", "keys"); }));
  ASSERT_TRUE(set_field(view, "Name", "Field survey"));
  ASSERT_TRUE(set_field(view, "Access key ID", "AKIAFIELDSURVEY"));
  ASSERT_TRUE(set_field(view, "Secret access key", "field-secret"));
  // The saved secret does not come back into the field.
  EXPECT_EQ(run_js(view, R"(
    const label = [...document.querySelectorAll('dialog label.text-field')].find((l) => l.textContent === 'Secret access key');
    const input = label.querySelector('input');
    return [input.value, input.placeholder];)"),
            (PageJson{"", "Saved in your system keychain"}));
  ASSERT_TRUE(set_field(view, "Buckets (names or patterns with *, separated by blanks or commas)", "s3://field-data/survey"));
  ASSERT_TRUE(set_field(view, "Region (optional)", "eu-central-1"));
  ASSERT_TRUE(set_field(view, "Endpoint (optional, for S3-compatible storage)", moto.base()));
  ASSERT_EQ(run_js(view, R"(
    const box = [...document.querySelectorAll('dialog label.check-field')].find((l) => l.textContent.includes('Path-style'));
    box.querySelector('input').click();
    await new Promise((resolve) => setTimeout(resolve, 50));
    return box.querySelector('input').checked;)"),
            true);

  EXPECT_EQ(tested_connection(view), "Connected: listed bucket field-data.");
  ASSERT_TRUE(e2e::click(view, "dialog button", "×"));

  // Add data → Cloud storage (S3), the bucket's "survey" folder, and one of its files.
  auto add_object = [&](const std::string& file, const std::string& layer) {
    auto before = e2e::layer_names(view);
    ASSERT_TRUE(pump_until([&] { return e2e::click(view, ".toolbar button", "Add data"); }));
    ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog [role=tab]", "Cloud storage (S3)"); }));
    ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog button", "Browse"); }));
    ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog .s3-listing button", "survey/"); }))
        << text_of(view, "dialog").dump();
    ASSERT_TRUE(pump_until([&] {
      return run_js(view, "const b = document.querySelector(" + PageJson("dialog button[aria-label=\"Add " + file + "\"]").dump() +
                              "); b?.click(); return !!b;") == true;
    })) << text_of(view, "dialog").dump();
    ASSERT_TRUE(pump_until([&] {
      auto names = e2e::layer_names(view);
      return names.is_array() && !names.empty() && names[0] == layer;
    })) << text_of(view, "dialog [role=alert]").dump();
    EXPECT_EQ(e2e::layer_names(view).size(), before.size() + 1);
  };
  add_object("wells.geojson", "wells");
  add_object("relief.tif", "relief");

  // A folder of more objects than one listing answer holds: every one shows.
  constexpr int kMany = 2000;
  for (int i = 0; i < kMany; ++i) ASSERT_EQ(s3_put(moto, "/field-data/many/part-" + std::to_string(i) + ".geojson", "{}"), 200);
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, ".toolbar button", "Add data"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog [role=tab]", "Cloud storage (S3)"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog button", "Browse"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog .s3-listing button", "many/"); }))
      << text_of(view, "dialog").dump();
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, "return document.querySelector('dialog .s3-listing .source-facts')?.textContent;") ==
           "s3://field-data/many/";
  }));
  EXPECT_EQ(run_js(view, R"(
    const names = [...document.querySelectorAll('dialog .s3-listing .s3-object')].map((o) => o.textContent);
    return [names.length, new Set(names).size, names.includes('part-1999.geojson'),
            !!document.querySelector('dialog .s3-listing [role=note]')];)"),
            (PageJson{kMany, kMany, true, false}));

  // Path-style addresses turned off: the endpoint is an IP address, which
  // cannot take the bucket in front of it, so the bucket stays in the path.
  ASSERT_TRUE(e2e::click(view, "dialog button", "×"));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, ".toolbar button", "Settings"); }));
  ASSERT_TRUE(pump_until([&] { return e2e::click(view, "dialog [role=tab]", "Cloud storage"); }));
  ASSERT_TRUE(pump_until([&] {
    return run_js(view, R"(
      const box = [...document.querySelectorAll('dialog label.check-field')].find((l) => l.textContent.includes('Path-style'));
      if (box?.querySelector('input').checked) box.querySelector('input').click();
      return box ? !box.querySelector('input').checked : false;)") == true;
  }));
  EXPECT_EQ(tested_connection(view), "Connected: listed bucket field-data.");
  ASSERT_TRUE(e2e::click(view, "dialog button", "×"));
}

}  // namespace
}  // namespace quillmor
