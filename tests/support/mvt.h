/*
 * Decodes a vector tile by walking its protobuf wire format with Reader, a bounded cursor that
 * yields sub-readers for length-delimited fields. Only the tile's layer messages are read. Within
 * each layer, names, keys, values and features are gathered in any order. Tag indices are resolved
 * to properties only when the layer ends. Geometry commands are replayed from (0, 0), so each
 * parameter pair is a zigzag delta from the previous vertex.
 */
#pragma once
// A small Mapbox Vector Tile reader for tests: layers with their name, extent,
// keys and values, and features with id, type, properties and geometry
// commands decoded to tile coordinates.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace quillmor::test_support {

using MvtValue = std::variant<std::string, double, std::int64_t, bool>;

// MoveTo and LineTo vertices land in one flat list; where parts or rings begin is not kept.
struct MvtFeature {
  std::optional<std::uint64_t> id;
  int type = 0;  // 1 point, 2 line, 3 polygon
  std::map<std::string, MvtValue> properties;
  std::vector<std::pair<std::int64_t, std::int64_t>> points;  // every vertex, in tile units
};

struct MvtLayer {
  std::string name;
  std::uint32_t extent = 4096;
  std::uint32_t version = 1;
  std::vector<MvtFeature> features;
};

namespace mvt_detail {

// Views [at, end) of bytes it does not own, so the decoded buffer must outlive every Reader taken
// from it.
struct Reader {
  const std::uint8_t* at;
  const std::uint8_t* end;

  bool done() const { return at >= end; }
  // Reads 7 bits per byte, low group first, until a byte without the high bit. For example, 0xAC
  // 0x02 gives 44 + 2·128 = 300. It throws at the end of input or after ten bytes.
  std::uint64_t varint() {
    std::uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= end) throw std::runtime_error("truncated varint");
      std::uint8_t byte = *at++;
      value |= std::uint64_t(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return value;
    }
    throw std::runtime_error("varint too long");
  }
  // The length is checked against what remains before the sub-reader is made, and this reader then
  // moves past it.
  Reader bytes() {
    std::uint64_t length = varint();
    if (length > std::uint64_t(end - at)) throw std::runtime_error("truncated field");
    Reader inner{at, at + length};
    at += length;
    return inner;
  }
  // Wire types 0 (varint), 1 (8 bytes), 2 (length-delimited) and 5 (4 bytes) are skipped; any
  // other type throws.
  void skip(int wire) {
    if (wire == 0) varint();
    else if (wire == 1) at += 8;
    else if (wire == 2) bytes();
    else if (wire == 5) at += 4;
    else throw std::runtime_error("bad wire type");
  }
  template <class T>
  T fixed() {
    T value;
    // memcpy copies the bytes as stored, with no alignment needed at `at`.
    std::memcpy(&value, at, sizeof value);
    at += sizeof value;
    return value;
  }
};

// Maps 0, 1, 2, 3 to 0, -1, 1, -2; for 3, (3 >> 1) ^ -1 = -2.
inline std::int64_t zigzag(std::uint64_t v) { return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1); }

// If a Value message sets several fields, the last one read wins; an empty message gives an empty
// string.
inline MvtValue read_value(Reader r) {
  MvtValue value = std::string();
  while (!r.done()) {
    std::uint64_t key = r.varint();
    int field = static_cast<int>(key >> 3), wire = static_cast<int>(key & 7);
    if (field == 1) { auto s = r.bytes(); value = std::string(reinterpret_cast<const char*>(s.at), s.end - s.at); }
    else if (field == 2) value = static_cast<double>(r.fixed<float>());
    else if (field == 3) value = r.fixed<double>();
    else if (field == 4 || field == 5) value = static_cast<std::int64_t>(r.varint());
    else if (field == 6) value = zigzag(r.varint());
    else if (field == 7) value = r.varint() != 0;
    else r.skip(wire);
  }
  return value;
}

inline std::vector<std::uint64_t> packed(Reader r) {
  std::vector<std::uint64_t> out;
  while (!r.done()) out.push_back(r.varint());
  return out;
}

}  // namespace mvt_detail

inline std::vector<MvtLayer> decode_mvt(const std::vector<std::uint8_t>& tile) {
  using namespace mvt_detail;
  std::vector<MvtLayer> layers;
  Reader r{tile.data(), tile.data() + tile.size()};
  while (!r.done()) {
    std::uint64_t key = r.varint();
    // Field 3 of the tile holds layers; any other field is skipped by its wire type.
    if ((key >> 3) != 3) { r.skip(static_cast<int>(key & 7)); continue; }
    Reader lr = r.bytes();
    MvtLayer layer;
    std::vector<std::string> keys;
    std::vector<MvtValue> values;
    // Features keep their raw tags until the whole layer is read, so keys and values that come
    // after a feature still resolve.
    std::vector<std::pair<MvtFeature, std::vector<std::uint64_t>>> raw;
    while (!lr.done()) {
      std::uint64_t k = lr.varint();
      int field = static_cast<int>(k >> 3), wire = static_cast<int>(k & 7);
      if (field == 15) layer.version = static_cast<std::uint32_t>(lr.varint());
      else if (field == 1) { auto s = lr.bytes(); layer.name.assign(reinterpret_cast<const char*>(s.at), s.end - s.at); }
      else if (field == 5) layer.extent = static_cast<std::uint32_t>(lr.varint());
      else if (field == 3) { auto s = lr.bytes(); keys.emplace_back(reinterpret_cast<const char*>(s.at), s.end - s.at); }
      else if (field == 4) values.push_back(read_value(lr.bytes()));
      else if (field == 2) {
        Reader fr = lr.bytes();
        MvtFeature feature;
        std::vector<std::uint64_t> tags;
        while (!fr.done()) {
          std::uint64_t fk = fr.varint();
          int ff = static_cast<int>(fk >> 3), fw = static_cast<int>(fk & 7);
          if (ff == 1) feature.id = fr.varint();
          else if (ff == 2) tags = packed(fr.bytes());
          else if (ff == 3) feature.type = static_cast<int>(fr.varint());
          else if (ff == 4) {
            auto commands = packed(fr.bytes());
            std::int64_t x = 0, y = 0;
            for (std::size_t i = 0; i < commands.size();) {
              std::uint64_t command = commands[i++];
              // The low three bits are the command (1 MoveTo, 2 LineTo, 7 ClosePath) and the rest
              // a repeat count. For example, 9 is one MoveTo followed by one parameter pair.
              std::uint64_t id = command & 7, count = command >> 3;
              if (id == 7) continue;  // close path
              for (std::uint64_t c = 0; c < count && i + 1 < commands.size() + 1; ++c) {
                x += zigzag(commands[i++]);
                y += zigzag(commands[i++]);
                feature.points.emplace_back(x, y);
              }
            }
          } else fr.skip(fw);
        }
        raw.emplace_back(std::move(feature), std::move(tags));
      } else lr.skip(wire);
    }
    for (auto& [feature, tags] : raw) {
      // Tags come in pairs of key index and value index; an odd last tag is ignored. An index out
      // of range throws std::out_of_range. A key that repeats keeps its last value.
      for (std::size_t i = 0; i + 1 < tags.size(); i += 2) feature.properties[keys.at(tags[i])] = values.at(tags[i + 1]);
      layer.features.push_back(std::move(feature));
    }
    layers.push_back(std::move(layer));
  }
  return layers;
}

}  // namespace quillmor::test_support
