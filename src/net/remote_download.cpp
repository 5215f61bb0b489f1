#include "net/remote_download.h"

#include "shell/json_fields.h"

namespace quillmor::net {

std::expected<RemoteDownloadRequest, std::string> RemoteDownloadRequest::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  RemoteDownloadRequest request;
  request.url = read.text("url");
  request.headers = read.optional_pairs("headers");
  request.file_name = read.text("fileName");
  request.save = read.boolean("save");
  request.folder_id = read.optional_text("folderId");
  return read.finish(std::move(request));
}

}  // namespace quillmor::net
