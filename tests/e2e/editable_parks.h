#pragma once
// What the editable PostGIS layer tests share: a "parks" table of two
// polygons in a schema of their own on the test cluster, dropped when the test
// ends; the cluster owner's connection string, as a person would type it; and
// the processing server (started through the uv stand-in, which runs Debian's
// python3) stopped when the test ends.
#include <cstdlib>
#include <string>

#include "pg/pg_test_support.h"
#include "support/page_driver.h"

namespace quillmor::e2e {

struct ParksTable {
  pg_testing::Session session;
  std::string schema;
  // `north` and `south`: each polygon's ring as WKT coordinates.
  ParksTable(const std::string& prefix, const std::string& north, const std::string& south)
      : schema(pg_testing::unique_name(prefix)) {
    ::setenv("QUILLMOR_UV", QUILLMOR_FAKE_UV, 1);
    session.exec("CREATE SCHEMA " + schema + "; CREATE TABLE " + schema +
                 ".parks (id serial PRIMARY KEY, name text, geom geometry(Polygon, 4326));"
                 "INSERT INTO " + schema + ".parks (name, geom) VALUES "
                 "('north', 'SRID=4326;POLYGON((" + north + "))'), ('south', 'SRID=4326;POLYGON((" + south + "))')");
  }
  ~ParksTable() { session.exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"); }
  ParksTable(const ParksTable&) = delete;
  ParksTable& operator=(const ParksTable&) = delete;
};

inline std::string owner_connection() {
  const auto& cluster = pg_testing::cluster();
  return "postgresql://" + cluster["QUILLMOR_PG_USER"] + ":" + cluster["QUILLMOR_PG_PASSWORD"] + "@localhost:" +
         cluster["QUILLMOR_PG_PORT"] + "/" + cluster["QUILLMOR_PG_DATABASE"];
}

struct StopProcessingServer {
  WebKitWebView* view;
  ~StopProcessingServer() {
    test_support::run_js(
        view, "await window.__QUILLMOR_INTERNALS__.invoke('stop_quillmor_sidecar').catch(() => null); return true;");
  }
};

}  // namespace quillmor::e2e
