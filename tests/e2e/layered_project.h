#pragma once
// A project of many layers, each drawn from a GeoJSON file of its own.
#include <filesystem>
#include <fstream>
#include <string>

#include "support/page_driver.h"

namespace quillmor::e2e {

// A project of `count` layers in `folder`, each drawn from a one-point
// GeoJSON file beside it, saved without features as the files will be read
// again. The bottom layer's file is gone, so the warning that ends the
// reading says when every file has been read.
inline std::filesystem::path write_layered_project(const std::filesystem::path& folder, const std::string& name,
                                                   int count) {
  using test_support::PageJson;
  std::filesystem::create_directories(folder);
  PageJson layers = PageJson::array();
  for (int i = 0; i < count; ++i) {
    std::string file = "layer-" + std::to_string(i) + ".geojson";
    double lon = -170 + (i % 60) * 5.5, lat = -60 + (i / 60 % 24) * 5;
    if (i + 1 < count)
      std::ofstream(folder / file) << PageJson{{"type", "FeatureCollection"},
                                               {"features", {{{"type", "Feature"},
                                                              {"properties", {{"n", i}}},
                                                              {"geometry", {{"type", "Point"}, {"coordinates", {lon, lat}}}}}}}};
    layers.push_back({{"name", "Layer " + std::to_string(i)},
                      {"data", {{"type", "FeatureCollection"}, {"features", PageJson::array()}}},
                      {"sourcePath", (folder / file).string()},
                      {"sourceRelativePath", file},
                      {"color", "#3366cc"},
                      {"visible", true},
                      {"opacity", 1}});
  }
  std::filesystem::path project = folder / (name + ".quillmor");
  std::ofstream(project) << PageJson{{"format", "quillmor-project"}, {"version", 2}, {"name", name}, {"layers", layers}};
  return project;
}

}  // namespace quillmor::e2e
