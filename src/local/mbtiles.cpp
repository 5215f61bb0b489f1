/*
 * Reads MBTiles SQLite files through MbtilesFile connections leased from
 * MbtilesConnections::shared(). Each query calls start_statement first and uses the file's step
 * and failure methods. Metadata is read whole into a map keyed by lower-cased name, within row and
 * byte limits, and the zoom bounds fall back to MIN or MAX queries over the tiles table. Tile
 * reads turn the requested row into the stored one by the file's scheme, which is cached on the
 * MbtilesFile with the data version it was read at and rechecked after each tile query. Tiles are
 * returned inflated when inflate_tile inflates them, else as stored.
 */
#include "local/mbtiles.h"

#include <charconv>
#include <cstdlib>
#include <map>
#include <sqlite3.h>

#include "core/json.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/local_paths.h"
#include "local/mbtiles_connections.h"
#include "local/mbtiles_tile_data.h"

namespace quillmor::local {
namespace {

// A prepared statement that finalizes itself.
class Statement {
 public:
  // status_ keeps the prepare result. A failed prepare leaves stmt_ null, and sqlite3_finalize on
  // null does nothing, so the destructor needs no test.
  Statement(sqlite3* db, const char* sql) { status_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  // Copying is deleted so that exactly one object finalizes each statement.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool prepared() const { return status_ == SQLITE_OK; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int status_;
};

// Resets a cached statement when the read ends, however it ends.
struct ResetOnExit {
  sqlite3_stmt* stmt;
  // Returns the cached tile statement to its start and drops the bound z, x and row, so the next
  // user of the file finds it ready. This also ends the life of a blob that was read in place.
  ~ResetOnExit() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};

// Names SQLite's storage class for messages. Any other value, SQLITE_NULL included, is reported as
// "NULL".
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "REAL";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// Column `index` as UTF-8 text; the error says why it is not.
std::expected<std::string, std::string> text_column(sqlite3_stmt* stmt, int index) {
  // The type is checked before sqlite3_column_text is called, because that call would convert a
  // number or blob to text.
  int type = sqlite3_column_type(stmt, index);
  const char* name = sqlite3_column_name(stmt, index);
  if (type != SQLITE_TEXT)
    return std::unexpected("column " + std::string(name ? name : "?") + " holds " + type_name(type) + ", not text");
  auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
  // The length comes from sqlite3_column_bytes, so text holding NUL bytes is kept whole. A null
  // pointer reads as empty text.
  std::string text(data ? data : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
  if (!core::is_valid_utf8(text))
    return std::unexpected("column " + std::string(name ? name : "?") + " is not valid UTF-8");
  return text;
}

using MetadataMap = std::map<std::string, std::string>;

// Names that differ only in case collapse to one key, and a later row overwrites an earlier one.
// Both limits are checked on raw column sizes before the text checks, so an oversized row is
// refused even when it is not text.
std::expected<MetadataMap, std::string> read_metadata_map(MbtilesFile& file) {
  file.start_statement();
  Statement stmt(file.db(), "SELECT name, value FROM metadata");
  if (!stmt.prepared()) return std::unexpected(file.failure("Could not read MBTiles metadata: "));
  auto too_much = [](std::string what) { return std::unexpected("Could not query MBTiles metadata: " + what); };
  MetadataMap map;
  std::size_t rows = 0;
  std::size_t bytes = 0;
  for (;;) {
    int status = file.step(stmt.get());
    if (status == SQLITE_DONE) break;
    if (status != SQLITE_ROW) return std::unexpected(file.failure("Could not query MBTiles metadata: "));
    // A view may yield rows without end: the map stays within its limits.
    if (++rows > kMaxMetadataRows)
      return too_much("the metadata has more than " + std::to_string(kMaxMetadataRows) + " rows");
    // The running byte count adds the name and value sizes of every row read so far.
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 0)) +
             static_cast<std::size_t>(sqlite3_column_bytes(stmt.get(), 1));
    if (bytes > kMaxMetadataBytes)
      return too_much("the metadata holds more than " + std::to_string(kMaxMetadataBytes >> 20) + " MiB");
    auto name = text_column(stmt.get(), 0);
    if (!name) return std::unexpected("Could not parse MBTiles metadata: " + name.error());
    auto value = text_column(stmt.get(), 1);
    if (!value) return std::unexpected("Could not parse MBTiles metadata: " + value.error());
    map.insert_or_assign(core::ascii_lower(*name), std::move(*value));
  }
  return map;
}

// The stored zoom when it parses, else MIN or MAX over the tiles (null when
// there are none).
std::expected<std::optional<std::int64_t>, std::string> zoom_bound(MbtilesFile& file, const MetadataMap& map,
                                                                   const char* key, const char* aggregate) {
  // A stored value that parse_zoom rejects, such as "3.0" or " 4", is ignored, and the tiles
  // decide instead.
  if (auto found = map.find(key); found != map.end())
    if (auto zoom = parse_zoom(found->second)) return zoom;
  // aggregate comes only from the two calls in read_mbtiles_metadata, "MIN" and "MAX", so the SQL
  // text holds nothing from the file.
  const std::string sql = std::string("SELECT ") + aggregate + "(zoom_level) FROM tiles";
  constexpr std::string_view kWhat = "Could not read MBTiles zoom range: ";
  auto failure = [&](std::string text) { return std::unexpected(std::string(kWhat) + text); };
  file.start_statement();
  Statement stmt(file.db(), sql.c_str());
  if (!stmt.prepared()) return std::unexpected(file.failure(kWhat));
  int status = file.step(stmt.get());
  // An aggregate without GROUP BY returns one row, so SQLITE_DONE is treated as a failure. An
  // empty tiles table gives that row as NULL, which is read as no zoom.
  if (status == SQLITE_DONE) return failure("the query returned no row");
  if (status != SQLITE_ROW) return std::unexpected(file.failure(kWhat));
  int type = sqlite3_column_type(stmt.get(), 0);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return failure(std::string("the result is ") + type_name(type) + ", not an integer");
  return std::optional<std::int64_t>(sqlite3_column_int64(stmt.get(), 0));
}

// Example: "/maps/Coast.v2.mbtiles" gives "Coast.v2". A path with no usable last component gives
// "MBTiles Layer".
std::string fallback_name(std::string_view path) {
  auto last = last_component(path);
  if (!last) return "MBTiles Layer";
  return std::string(split_extension(last->name).stem);
}

// Any problem with the "json" value yields no layers rather than an error: it does not parse, is
// not an object, or lacks a "vector_layers" array. Parsing allows duplicate members, and entries
// without a string "id" are skipped.
std::vector<std::string> source_layers(const MetadataMap& map) {
  std::vector<std::string> ids;
  auto found = map.find("json");
  if (found == map.end()) return ids;
  auto json = core::parse_json(found->second, {.reject_duplicate_members = false});
  if (!json || !json->is_object()) return ids;
  auto layers = json->find("vector_layers");
  if (layers == json->end() || !layers->is_array()) return ids;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) continue;
    auto id = layer.find("id");
    if (id != layer.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// The scheme named by the metadata, lower-cased; "tms" when there is none.
std::expected<std::string, std::string> lookup_scheme(MbtilesFile& file) {
  constexpr std::string_view kWhat = "Could not read MBTiles metadata: ";
  file.start_statement();
  Statement stmt(file.db(), "SELECT value FROM metadata WHERE lower(name) = lower(?1)");
  if (!stmt.prepared()) return std::unexpected(file.failure(kWhat));
  // SQLITE_STATIC fits because the bound text is a string literal.
  sqlite3_bind_text(stmt.get(), 1, "scheme", -1, SQLITE_STATIC);
  int status = file.step(stmt.get());
  if (status == SQLITE_DONE) return std::string("tms");
  if (status != SQLITE_ROW) return std::unexpected(file.failure(kWhat));
  auto value = text_column(stmt.get(), 0);
  if (!value) return std::unexpected(std::string(kWhat) + value.error());
  return core::ascii_lower(*value);
}

// A decimal floating-point number filling the whole text; a number too large
// for a double is infinite, one too small is zero.
std::optional<double> parse_decimal(std::string_view text) {
  // from_chars accepts neither a leading "+" nor white space, which is why parse_number_list
  // strips both before calling this.
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  // On out-of-range input from_chars stores no value, so strtod supplies it.
  if (error == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (error != std::errc()) return std::nullopt;
  return value;
}

}  // namespace

// Example: "-9223372036854775808" keeps its digits negative, fits, and is returned as is.
// "+9223372036854775808" reads the same value, whose negation would overflow, so it is refused.
// "--3" fails the second sign check.
std::optional<std::int64_t> parse_zoom(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  // Read the digits as a negative number, so that the lowest value fits too.
  std::string digits = "-" + std::string(text);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) return value;
  if (value == INT64_MIN) return std::nullopt;
  return -value;
}

// The loop runs while start <= size, so a trailing comma or empty text yields one empty piece,
// which is dropped. Example: "-180, -85.05,+180,85.05" gives four numbers. "+-3" is dropped by the
// plus check, since parse_decimal alone would accept "-3".
std::vector<double> parse_number_list(std::string_view text) {
  std::vector<double> numbers;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    auto piece = core::trim_white_space(text.substr(start, end - start));
    const bool plus = piece.starts_with('+');
    if (plus) piece.remove_prefix(1);
    if (auto number = parse_decimal(piece); number && !(plus && piece.starts_with('-'))) numbers.push_back(*number);
    start = end + 1;
  }
  return numbers;
}

std::expected<std::optional<std::int64_t>, std::string> stored_tile_row(std::string_view scheme, std::uint32_t z,
                                                                        std::uint32_t y) {
  // Example: scheme "tms", z = 2, y = 1 gives a last row of 3, so the stored row is 2. With y = 5
  // at z = 2 the result is -1, which returns no row rather than an error. Any scheme other than
  // "xyz" is flipped, unknown ones included.
  if (scheme == "xyz") return std::optional<std::int64_t>(y);
  if (z >= 64) return std::unexpected(std::string("Tile zoom level is too large"));
  // 2^z - 1 fits in a signed 64-bit integer for every z below 64, and y is
  // at most 2^32 - 1, so neither step can overflow.
  const auto last_row = static_cast<std::int64_t>((std::uint64_t{1} << z) - 1);
  const std::int64_t row = last_row - static_cast<std::int64_t>(y);
  if (row < 0) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(row);
}

std::expected<MbtilesMetadata, std::string> read_mbtiles_metadata(std::string_view path) {
  // Only absolute paths without NUL reach the connection pool. Anything else is reported as a file
  // that does not exist.
  if (!is_posix_absolute(path) || core::holds_nul(path)) return std::unexpected(std::string("The selected MBTiles file does not exist"));
  // Every query below runs on this one leased MbtilesFile.
  auto lease = MbtilesConnections::shared().acquire(path);
  if (!lease) return std::unexpected(std::move(lease.error()));
  MbtilesFile& file = *lease->file;

  auto map = read_metadata_map(file);
  if (!map) return std::unexpected(std::move(map.error()));
  auto min_zoom = zoom_bound(file, *map, "minzoom", "MIN");
  if (!min_zoom) return std::unexpected(std::move(min_zoom.error()));
  auto max_zoom = zoom_bound(file, *map, "maxzoom", "MAX");
  if (!max_zoom) return std::unexpected(std::move(max_zoom.error()));

  auto value_of = [&](const char* key) -> const std::string* {
    auto found = map->find(key);
    return found == map->end() ? nullptr : &found->second;
  };
  MbtilesMetadata metadata;
  const std::string* stored_name = value_of("name");
  // A name that is blank or only white space falls back to the file's stem.
  metadata.name = stored_name && !core::trim_white_space(*stored_name).empty() ? *stored_name : fallback_name(path);
  const std::string* stored_format = value_of("format");
  // The scheme and format here come from the map just read, not from the file.scheme cached for
  // tile reads.
  metadata.format = stored_format ? core::ascii_lower(*stored_format) : "pbf";
  metadata.vector = metadata.format == "pbf" || metadata.format == "mvt" || metadata.format == "protobuf";
  metadata.source_layers = source_layers(*map);
  metadata.min_zoom = *min_zoom;
  metadata.max_zoom = *max_zoom;
  if (const std::string* text = value_of("bounds")) {
    auto numbers = parse_number_list(*text);
    // Bounds are set only when exactly four pieces parse. center keeps whatever numbers parse,
    // however many.
    if (numbers.size() == 4) metadata.bounds = core::Bounds{numbers[0], numbers[1], numbers[2], numbers[3]};
  }
  if (const std::string* text = value_of("center")) metadata.center = parse_number_list(*text);
  const std::string* stored_scheme = value_of("scheme");
  metadata.scheme = stored_scheme ? core::ascii_lower(*stored_scheme) : "tms";
  return metadata;
}

std::expected<core::Bytes, std::string> read_mbtiles_tile(std::string_view path, std::uint32_t z, std::uint32_t x,
                                                          std::uint32_t y) {
  if (!is_posix_absolute(path) || core::holds_nul(path)) return std::unexpected(std::string("The selected MBTiles file does not exist"));
  auto lease = MbtilesConnections::shared().acquire(path);
  if (!lease) return std::unexpected(std::move(lease.error()));
  MbtilesFile& file = *lease->file;
  const core::Bytes no_tile;

  auto refresh_scheme = [&]() -> std::expected<void, std::string> {
    auto scheme = lookup_scheme(file);
    if (!scheme) {
      file.scheme.reset();
      return std::unexpected(std::move(scheme.error()));
    }
    file.scheme = std::move(*scheme);
    file.scheme_version = file.data_version();
    return {};
  };
  // The scheme is cached on the shared MbtilesFile across calls. scheme_fresh marks that it was
  // read during this call, so it needs no further check.
  bool scheme_fresh = !file.scheme;
  if (scheme_fresh)
    if (auto refreshed = refresh_scheme(); !refreshed) return std::unexpected(std::move(refreshed.error()));

  // A kept scheme is confirmed by the data version seen by the tile query's
  // own read; when the file changed since, the scheme is read again and the
  // tile read repeated with the row it gives.
  for (;;) {
    auto row = stored_tile_row(*file.scheme, z, y);
    // A row outside the zoom level, or a zoom too large, may come from a stale cached scheme. In
    // that case the scheme is read again and the row recomputed, once. With a fresh scheme the
    // answer stands.
    if (!row || !*row) {
      if (scheme_fresh) {
        if (!row) return std::unexpected(std::move(row.error()));
        return no_tile;
      }
      if (auto refreshed = refresh_scheme(); !refreshed) return std::unexpected(std::move(refreshed.error()));
      scheme_fresh = true;
      continue;
    }

    constexpr std::string_view kWhat = "Could not read MBTiles tile: ";
    auto failure = [&](std::string text) { return std::unexpected(std::string(kWhat) + text); };
    file.start_statement(kMaxStoredTileBytes);
    auto stmt = file.tile_statement();
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    // Declared before any later exit, so every path out of the loop body resets the cached
    // statement, including the continue after a stale scheme.
    ResetOnExit reset{*stmt};
    sqlite3_bind_int64(*stmt, 1, z);
    sqlite3_bind_int64(*stmt, 2, x);
    sqlite3_bind_int64(*stmt, 3, **row);
    int status = file.step(*stmt);
    if (status != SQLITE_ROW && status != SQLITE_DONE) return std::unexpected(file.failure(kWhat));
    if (!scheme_fresh && file.data_version() != file.scheme_version) {
      // The tile statement is reset before the scheme is read again, so its step is not left open
      // while lookup_scheme queries the same connection.
      sqlite3_reset(*stmt);
      if (auto refreshed = refresh_scheme(); !refreshed) return std::unexpected(std::move(refreshed.error()));
      scheme_fresh = true;
      continue;
    }
    // No matching row means no tile, which is given as empty bytes rather than an error.
    if (status == SQLITE_DONE) return no_tile;
    int type = sqlite3_column_type(*stmt, 0);
    if (type != SQLITE_BLOB)
      return failure(std::string("tile_data holds ") + type_name(type) + ", not a blob");
    // The blob stays SQLite's until the statement is reset: it is read in place.
    core::ByteView stored(static_cast<const std::uint8_t*>(sqlite3_column_blob(*stmt, 0)),
                          static_cast<std::size_t>(sqlite3_column_bytes(*stmt, 0)));
    // When inflate_tile yields no value, the stored bytes are copied out before ResetOnExit
    // releases them.
    auto inflated = inflate_tile(stored);
    if (!inflated) return std::unexpected(std::move(inflated.error()));
    if (*inflated) return std::move(**inflated);
    return core::Bytes(stored.begin(), stored.end());
  }
}

}  // namespace quillmor::local
