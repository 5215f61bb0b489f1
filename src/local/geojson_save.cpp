#include "local/geojson_save.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <istream>
#include <streambuf>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/atomic_write.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/paths.h"
#include "core/text.h"
#include "local/local_paths.h"
#include "local/whole_file.h"

namespace quillmor::local {
namespace {

// Counts the saves of this process that reached the naming of their
// temporary file; part of the temporary name.
std::atomic<std::uint64_t> save_counter{0};

std::string refusal(std::string_view path, std::string_view reason) {
  return "Refusing to write \"" + core::repeated_value(path) + "\": " + std::string(reason);
}

std::string save_failure(int error) { return "Could not save to source file: " + core::os_error_text(error); }

bool has_geojson_suffix(std::string_view lower) {
  return (lower.ends_with(".geojson") || lower.ends_with(".json")) && !lower.ends_with(".quillmor.json");
}

bool is_network_path(std::string_view lower) {
  if (lower.starts_with("\\\\?\\") || lower.starts_with("\\\\.\\")) return lower.substr(4).starts_with("unc\\");
  return lower.starts_with("\\\\") || lower.starts_with("//");
}

// Follows a JSON text as it is read and tells whether it is a
// FeatureCollection, without building the document: a file of hundreds of
// megabytes is judged in constant memory. A repeated member counts by its
// last value, as when the document is built.
class FeatureCollectionCheck {
 public:
  using Json = core::Json;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(Json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(Json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return scalar(nullptr); }
  bool string(Json::string_t& value) { return scalar(&value); }
  bool binary(Json::binary_t&) { return scalar(nullptr); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(Json::string_t& name) {
    if (depth_ == 1) root_key_ = name;
    else if (depth_ == 3 && in_feature_) feature_key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool passes() const { return root_object_ && type_ok_ && features_array_ && features_ok_; }

 private:
  // Depths: 1 inside the collection, 2 inside its "features" array, 3
  // inside one feature.
  bool scalar(const std::string* text) {
    if (depth_ == 0) root_object_ = false;
    else if (depth_ == 1) member_value(text);
    else if (depth_ == 2 && in_features_) features_ok_ = false;
    else if (depth_ == 3 && in_feature_ && feature_key_ == "type") feature_type_ok_ = text && *text == "Feature";
    return true;
  }

  // A value of the collection's member `root_key_`; `text` when a string.
  void member_value(const std::string* text) {
    if (root_key_ == "type") type_ok_ = text && *text == "FeatureCollection";
    else if (root_key_ == "features") features_array_ = false;
  }

  bool open(bool object) {
    if (depth_ == 0) {
      root_object_ = object;
    } else if (depth_ == 1) {
      member_value(nullptr);
      if (root_key_ == "features" && !object) {
        features_array_ = true;
        features_ok_ = true;
        in_features_ = true;
      }
    } else if (depth_ == 2 && in_features_) {
      if (object) {
        in_feature_ = true;
        feature_type_ok_ = false;
        feature_key_.clear();
      } else {
        features_ok_ = false;
      }
    } else if (depth_ == 3 && in_feature_ && feature_key_ == "type") {
      feature_type_ok_ = false;
    }
    // As deep as the document reader goes, and no deeper.
    return ++depth_ <= core::kMaxJsonDepth;
  }

  bool close() {
    --depth_;
    if (depth_ == 2 && in_feature_) {
      if (!feature_type_ok_) features_ok_ = false;
      in_feature_ = false;
    } else if (depth_ == 1 && in_features_) {
      in_features_ = false;
    }
    return true;
  }

  std::size_t depth_ = 0;
  bool root_object_ = false;
  std::string root_key_, feature_key_;
  bool type_ok_ = false;
  bool features_array_ = false, features_ok_ = false, in_features_ = false;
  bool in_feature_ = false, feature_type_ok_ = false;
};

// `input`: a stream, or the first and last of a range of characters.
template <class... Input>
bool check_feature_collection(Input&&... input) {
  FeatureCollectionCheck check;
  try {
    return core::Json::sax_parse(std::forward<Input>(input)..., &check) && check.passes();
  } catch (const std::exception&) {
    return false;
  }
}

// An open file read through a small buffer, for a reader that takes a
// stream; it stops one byte past `limit`.
class DescriptorReader : public std::streambuf {
 public:
  DescriptorReader(int fd, std::uint64_t limit) : fd_(fd), limit_(limit) {}
  bool over_limit() const { return read_ > limit_; }
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (over_limit() || error_) return traits_type::eof();
    ssize_t got;
    do got = ::read(fd_, buffer_, sizeof buffer_);
    while (got < 0 && errno == EINTR);
    if (got <= 0) {
      if (got < 0) error_ = errno;
      return traits_type::eof();
    }
    read_ += static_cast<std::uint64_t>(got);
    setg(buffer_, buffer_, buffer_ + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  std::uint64_t limit_;
  std::uint64_t read_ = 0;
  int error_ = 0;
  char buffer_[1 << 16];
};

}  // namespace

bool is_feature_collection(std::string_view bytes) {
  if (bytes.size() > 2 && bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return check_feature_collection(bytes.begin(), bytes.end());
}

std::expected<void, std::string> write_local_geojson_file(std::string_view path, std::string_view contents) {
  if (!core::is_safe_absolute_local_path(path) || !is_posix_absolute(path) ||
      !has_geojson_suffix(core::ascii_lower(path)))
    return std::unexpected(refusal(path, "not an absolute local GeoJSON file path"));

  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(std::string(path).c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(save_failure(errno));
  const std::string canonical(resolved.get());
  const auto lower = core::ascii_lower(core::utf8_lossy(canonical));
  if (is_network_path(lower)) return std::unexpected(refusal(path, "resolves to a network path"));
  if (lower.size() < 2 || !has_geojson_suffix(lower)) return std::unexpected(refusal(path, "resolves to a non-GeoJSON file"));

  // The file is judged and read through one descriptor opened without
  // waiting: a FIFO swapped in after a look at the path would block the save.
  auto current_file = open_regular_file(canonical);
  if (!current_file && current_file.error().kind == LocalReadFailure::Kind::NotRegular)
    return std::unexpected(refusal(path, "not a file"));
  if (!is_feature_collection(contents))
    return std::unexpected(std::string("Refusing to write: the edited layer is not a GeoJSON FeatureCollection"));
  if (!current_file) return std::unexpected(save_failure(current_file.error().error));

  // The current file is judged as it is read, never held whole.
  if (current_file->size() > kMaxLocalFileBytes)
    return std::unexpected(refusal(path, core::too_large_text(current_file->size())));
  DescriptorReader reader(current_file->fd.get(), kMaxLocalFileBytes);
  std::istream current(&reader);
  const bool collection = check_feature_collection(current);
  if (reader.over_limit()) return std::unexpected(refusal(path, core::too_large_text(kMaxLocalFileBytes + 1)));
  if (reader.error()) return std::unexpected(save_failure(reader.error()));
  if (!collection) return std::unexpected(refusal(path, "the file is not a GeoJSON FeatureCollection"));
  const mode_t mode = current_file->info.st_mode & 07777;
  current_file->fd.close();

  const std::filesystem::path target(canonical);
  const std::string temporary = "." + target.filename().string() + ".quillmor-" + std::to_string(::getpid()) + "-" +
                                std::to_string(save_counter.fetch_add(1)) + ".tmp";
  auto file = core::AtomicFile::create(target, temporary);
  if (!file) return std::unexpected(save_failure(file.error()));
  if (int error = file->write(core::as_bytes(contents))) return std::unexpected(save_failure(error));
  if (auto done = file->commit(mode); !done) return std::unexpected(save_failure(done.error()));
  // The rename is durable only once the folder itself reaches the disk. The
  // file is replaced by now whatever happens: a folder that cannot be synced
  // is reported here, not as a failed save.
  if (int folder_error = file->folder_sync_error())
    std::fprintf(stderr, "GeoJSON save: replaced %s but could not sync its folder: %s\n", canonical.c_str(),
                 core::os_error_text(folder_error).c_str());
  return {};
}

}  // namespace quillmor::local
