// A city's data opened in the real interface (run under a display, e.g.
// xvfb-run), against GDAL converting the same files in the same run.
//
// At start the program makes, with ogr2ogr, a parcel layer of 180,000
// polygons with ten attributes as a shapefile, a GeoPackage and a GeoJSON
// file, and with gdal_translate two GeoTIFFs of about 100 MB (one tiled with
// overviews, one in strips without). Each file is then added the way a person
// adds it: "Add data", its tab, the file picked in the native dialog (answered
// by a script). The page's clock times, from the click, the moment the layer
// joins the layer list (the file is read) and the moment the map is next idle
// with it (its first frame is drawn). References: `ogr2ogr -f GeoJSON` of the
// same vector file, `gdal_translate -outsize 25% 25%` of the same GeoTIFF.
// The page is loaded afresh before each file; the sides take turns.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "e2e/interface_actions.h"
#include "support/page_driver.h"

using namespace quillmor;
using test_support::PageJson;
using test_support::run_js;
namespace fs = std::filesystem;

namespace {

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Runs a command line through the shell; its wall time in seconds, or none when it failed.
std::optional<double> timed(const std::string& command) {
  auto start = std::chrono::steady_clock::now();
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (status != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    return std::nullopt;
  }
  return seconds;
}

std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// A small deterministic generator, so every run draws the same city.
struct Random {
  std::uint64_t state = 0x9e3779b97f4a7c15ULL;
  double next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 53);
  }
  int below(int n) { return static_cast<int>(next() * n); }
};

// Parcels on a grid of blocks, each a ring of 5 to 9 points (7 on average)
// with jittered edges, and ten attributes of the kinds a cadastre holds.
constexpr int kColumns = 450, kRows = 400;  // 180,000 parcels
constexpr double kWest = -122.52, kSouth = 37.70, kWidth = 0.0005, kHeight = 0.0004;

bool write_parcels_csv(const fs::path& csv) {
  std::ofstream out(csv);
  std::ofstream types(fs::path(csv).replace_extension(".csvt"));
  types << "WKT,Integer,String(14),String(40),String(40),String(4),String(10),Integer,Integer,Real,Date\n";
  out << "WKT,PARCEL_ID,APN,SITUS_ADDR,OWNER,LAND_USE,ZONING,YEAR_BUILT,LAND_VALUE,AREA_SQFT,SALE_DATE\n";
  const char* streets[] = {"OAK ST", "PINE ST", "MARKET ST", "MISSION ST", "VALENCIA ST", "GEARY BLVD", "IRVING ST",
                           "JUDAH ST", "TARAVAL ST", "NORIEGA ST", "LINCOLN WAY", "FULTON ST"};
  const char* owners[] = {"SMITH JOHN & MARY", "GARCIA FAMILY TRUST", "CHEN WEI", "NGUYEN LINH", "PATEL RAJ & ANITA",
                          "CITY AND COUNTY", "OAKVIEW HOLDINGS LLC", "JOHNSON ROBERT", "KIM SOO-JIN", "LOPEZ ANA"};
  const char* uses[] = {"R1", "R2", "R3", "C1", "C2", "M1", "P", "OS"};
  const char* zones[] = {"RH-1", "RH-2", "RM-1", "RM-2", "NC-1", "NC-3", "C-3-G", "PDR-1", "P"};
  Random random;
  char line[2048];
  int id = 0;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      ++id;
      double x0 = kWest + column * kWidth + kWidth * 0.04, y0 = kSouth + row * kHeight + kHeight * 0.04;
      double x1 = x0 + kWidth * 0.92, y1 = y0 + kHeight * 0.92;
      // Corners, and a jittered point along half of the edges.
      std::string wkt = "POLYGON ((";
      auto point = [&](double x, double y) {
        char at[64];
        std::snprintf(at, sizeof at, "%.15g %.15g,", x, y);
        wkt += at;
      };
      auto edge = [&](double ax, double ay, double bx, double by) {
        point(ax, ay);
        int between = random.below(2);
        for (int k = 1; k <= between; ++k) {
          double t = static_cast<double>(k) / (between + 1);
          point(ax + (bx - ax) * t + (random.next() - 0.5) * kWidth * 0.02,
                ay + (by - ay) * t + (random.next() - 0.5) * kHeight * 0.02);
        }
      };
      edge(x0, y0, x0, y1);
      edge(x0, y1, x1, y1);
      edge(x1, y1, x1, y0);
      edge(x1, y0, x0, y0);
      point(x0, y0);
      wkt.back() = ')';
      wkt += ")";
      int year = 1880 + random.below(140);
      std::snprintf(line, sizeof line, "\"%s\",%d,%03d-%03d-%03d-00,%d %s,%s,%s,%s,%d,%d,%.2f,%04d-%02d-%02d\n",
                    wkt.c_str(), id, random.below(1000), random.below(1000), random.below(1000),
                    1 + random.below(4000), streets[random.below(12)], owners[random.below(10)], uses[random.below(8)],
                    zones[random.below(9)], year, 50000 + random.below(2000000),
                    kWidth * kHeight * 0.8464 * 1.2e11 * (0.9 + random.next() * 0.2), 1990 + random.below(35),
                    1 + random.below(12), 1 + random.below(28));
      out << line;
    }
  }
  return static_cast<bool>(out);
}

// A picture of 5,800 by 5,800 pixels in three bands (about 100 MB): smooth
// colour fields with fine noise, in Web Mercator over the parcels' city.
constexpr int kSide = 5800;
bool write_picture_ppm(const fs::path& ppm) {
  std::ofstream out(ppm, std::ios::binary);
  out << "P6\n" << kSide << " " << kSide << "\n255\n";
  std::vector<unsigned char> row(static_cast<std::size_t>(kSide) * 3);
  Random random;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      double u = static_cast<double>(x) / kSide, v = static_cast<double>(y) / kSide;
      int noise = random.below(24);
      row[x * 3] = static_cast<unsigned char>(std::clamp(40 + 180 * u + noise, 0.0, 255.0));
      row[x * 3 + 1] = static_cast<unsigned char>(std::clamp(60 + 150 * v + noise, 0.0, 255.0));
      row[x * 3 + 2] = static_cast<unsigned char>(std::clamp(120 + 100 * std::sin(12 * u + 7 * v) + noise, 0.0, 255.0));
    }
    out.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  }
  return static_cast<bool>(out);
}

// The page's probe: from the click, when the layer named `name` joins the
// list, and when the map is next idle after that.
std::string probe_and_click(const std::string& tab, const std::string& button, const std::string& name) {
  return R"(
    const map = document.querySelector('.map');
    const probe = { start: 0, read: null, drawn: null, rendered: false };
    window.__benchProbe = probe;
    const listed = () => [...document.querySelectorAll('.layer-list .layer-name')].some((e) => e.textContent === )" +
         PageJson(name).dump() + R"();
    new MutationObserver((_, observer) => {
      if (probe.read === null && listed()) probe.read = performance.now() - probe.start;
      if (probe.read !== null && map.dataset.mapIdle === 'false') probe.rendered = true;
      if (probe.read !== null && probe.rendered && map.dataset.mapIdle === 'true') {
        probe.drawn = performance.now() - probe.start;
        observer.disconnect();
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeFilter: ['data-map-idle'] });
    const click = (selector, text) => {
      const b = [...document.querySelectorAll(selector)].find((e) => e.textContent.trim() === text && !e.disabled);
      b?.click();
      return !!b;
    };
    click('.toolbar button', 'Add data');
    for (let i = 0; i < 200 && !click('dialog [role=tab]', )" +
         PageJson(tab).dump() + R"(); i++) await new Promise((r) => setTimeout(r, 25));
    await new Promise((r) => setTimeout(r, 50));
    probe.start = performance.now();
    return click('dialog button', )" +
         PageJson(button).dump() + R"();
  )";
}

struct PageTimes {
  double read_s = 0, drawn_s = 0;
};

std::optional<PageTimes> load_in_page(WebKitWebView* view, shell::ScriptedDialogs& dialogs, const fs::path& file,
                                      const std::string& tab, const std::string& button, const std::string& name) {
  if (!e2e::reload_after(view, "")) {
    std::fputs("the page did not load again\n", stderr);
    return std::nullopt;
  }
  dialogs.answer_pick(std::vector<std::string>{file.string()});
  if (run_js(view, probe_and_click(tab, button, name)) != true) {
    std::fputs("could not pick the file in the Add data dialog\n", stderr);
    return std::nullopt;
  }
  // A poll made while the page is busy for long answers an error; the last probe read stands.
  PageJson probe;
  bool done = test_support::pump_until(
      [&] {
        PageJson read = run_js(view, "return window.__benchProbe;");
        if (read.is_object() && read.contains("start")) probe = read;
        return probe.is_object() && probe["drawn"].is_number();
      },
      std::chrono::minutes(10));
  if (!done) {
    std::fprintf(stderr, "%s was not drawn: %s %s\n", file.filename().c_str(), probe.dump().c_str(),
                 run_js(view, "return document.querySelector('.toasts')?.textContent ?? '';").dump().c_str());
    return std::nullopt;
  }
  return PageTimes{probe["read"].get<double>() / 1000, probe["drawn"].get<double>() / 1000};
}

// The file's size; a shapefile's with its side files.
std::string megabytes(const fs::path& path) {
  std::uintmax_t total = fs::file_size(path);
  if (path.extension() == ".shp")
    for (const char* side : {".shx", ".dbf", ".prj"})
      if (fs::exists(fs::path(path).replace_extension(side))) total += fs::file_size(fs::path(path).replace_extension(side));
  char text[32];
  std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(total) / 1e6);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 2;
  // --data FOLDER keeps the data made there and uses it again on the next run.
  std::string kept, only;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--repeats") repeats = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--data") kept = argv[i + 1];
    // --only WORD runs the files whose label begins with WORD (shapefile, GeoPackage, GeoJSON, GeoTIFF).
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }

  char folder_template[] = "/tmp/quillmor-local-data-bench-XXXXXX";
  if (kept.empty() && !::mkdtemp(folder_template)) return 1;
  const fs::path folder = kept.empty() ? fs::path(folder_template) : fs::path(kept);
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      if (!folder.empty()) fs::remove_all(folder);
    }
  } cleanup{kept.empty() ? folder : fs::path()};
  fs::create_directories(folder);

  std::printf("making the data (load average %.1f)\n", load_average());
  const fs::path csv = folder / "parcels.csv", shp = folder / "parcels.shp", gpkg = folder / "parcels.gpkg",
                 geojson = folder / "parcels.geojson", ppm = folder / "picture.ppm",
                 tiled = folder / "picture.tif", striped = folder / "picture-strips.tif";
  const bool made = fs::exists(shp) && fs::exists(gpkg) && fs::exists(geojson) && fs::exists(tiled) && fs::exists(striped);
  if (!made && (!write_parcels_csv(csv) || !write_picture_ppm(ppm))) return 1;
  const std::string from_csv = " -oo GEOM_POSSIBLE_NAMES=WKT -oo KEEP_GEOM_COLUMNS=NO -a_srs EPSG:4326 -nln parcels ";
  const std::string mercator = " -a_srs EPSG:3857 -a_ullr -13639000 4546000 -13614000 4521000 ";
 if (!made && (!timed("ogr2ogr -f 'ESRI Shapefile' " + quoted(shp) + from_csv + quoted(csv)) ||
      !timed("ogr2ogr -f GPKG " + quoted(gpkg) + from_csv + quoted(csv)) ||
      !timed("ogr2ogr -f GeoJSON -lco COORDINATE_PRECISION=6 " + quoted(geojson) + from_csv + quoted(csv)) ||
      !timed("gdal_translate -of GTiff -co TILED=YES" + mercator + quoted(ppm) + " " + quoted(tiled)) ||
      !timed("gdaladdo -r average " + quoted(tiled) + " 2 4 8 16") ||
      !timed("gdal_translate -of GTiff" + mercator + quoted(ppm) + " " + quoted(striped))))
    return 1;
  fs::remove(csv);
  fs::remove(fs::path(csv).replace_extension(".csvt"));
  fs::remove(ppm);

  std::fflush(stdout);
  auto ready = e2e::scripted_interface();
  if (!ready) {
    std::fprintf(stderr, "could not start the interface: %s\n", ready.error().c_str());
    return 1;
  }
  auto [view, dialogs] = *ready;

  struct Case {
    std::string label;
    fs::path file;
    bool raster;
  };
  const std::vector<Case> cases = {{"shapefile", shp, false},
                                   {"GeoPackage", gpkg, false},
                                   {"GeoJSON", geojson, false},
                                   {"GeoTIFF, tiled, overviews", tiled, true},
                                   {"GeoTIFF, strips, no overviews", striped, true}};
  std::printf("%d parcels with 10 attributes; %d x %d x 3 GeoTIFFs; %d repeats a file, sides in turn\n",
              kColumns * kRows, kSide, kSide, repeats);
  std::printf("reference: ogr2ogr -f GeoJSON of the vector file, gdal_translate -outsize 25%% 25%% of the GeoTIFF\n\n");
  std::vector<double> worst_read, worst_drawn;
  bool failed = false;
  for (const auto& c : cases) {
    if (!c.label.starts_with(only)) continue;
    std::vector<double> reference, read, drawn, read_ratio, drawn_ratio, loads;
    const fs::path out = folder / (c.raster ? "reference.tif" : "reference.geojson");
    const std::string reference_command =
        c.raster ? "gdal_translate -outsize 25% 25% " + quoted(c.file) + " " + quoted(out)
                 : "ogr2ogr -f GeoJSON " + quoted(out) + " " + quoted(c.file);
    for (int r = 0; r < repeats; ++r) {
      loads.push_back(load_average());
      std::optional<double> gdal;
      std::optional<PageTimes> page;
      auto run_gdal = [&] {
        fs::remove(out);
        gdal = timed(reference_command);
      };
      auto run_page = [&] {
        std::fprintf(stderr, "loading %s in the page\n", c.file.filename().c_str());
        page = c.raster ? load_in_page(view, *dialogs, c.file, "GeoTIFF", "Choose rasters…", c.file.stem().string())
                        : load_in_page(view, *dialogs, c.file, "Vector file", "Choose files…", "parcels");
      };
      if (r % 2 == 0) {
        run_gdal();
        run_page();
      } else {
        run_page();
        run_gdal();
      }
      if (!gdal || !page) {
        failed = true;
        break;
      }
      reference.push_back(*gdal);
      read.push_back(page->read_s);
      drawn.push_back(page->drawn_s);
      read_ratio.push_back(page->read_s / *gdal);
      drawn_ratio.push_back(page->drawn_s / *gdal);
    }
    if (reference.empty()) {
      std::printf("%-30s failed\n", c.label.c_str());
      continue;
    }
    std::printf("%-30s %s, load %s\n", c.label.c_str(), megabytes(c.file).c_str(),
                bench::format_spread(loads, "%.1f").c_str());
    std::printf("  %-28s %s s\n", c.raster ? "gdal_translate 25%" : "ogr2ogr -f GeoJSON",
                bench::format_spread(reference, "%.2f").c_str());
    if (!c.raster)
      std::printf("  %-28s %s s, ratio %s\n", "page: read", bench::format_spread(read, "%.2f").c_str(),
                  bench::format_spread(read_ratio).c_str());
    std::printf("  %-28s %s s, ratio %s\n", "page: first frame", bench::format_spread(drawn, "%.2f").c_str(),
                bench::format_spread(drawn_ratio).c_str());
    if (!c.raster) worst_read.push_back(bench::spread_of(read_ratio).median);
    worst_drawn.push_back(bench::spread_of(drawn_ratio).median);
    std::fflush(stdout);
  }
  if (failed || worst_drawn.empty()) return 1;
  std::printf("\nworst median ratio: read %.2f (goal 2), first frame %.2f (goal 3), load %.1f\n",
              worst_read.empty() ? 0.0 : *std::max_element(worst_read.begin(), worst_read.end()),
              *std::max_element(worst_drawn.begin(), worst_drawn.end()), load_average());
  return 0;
}
