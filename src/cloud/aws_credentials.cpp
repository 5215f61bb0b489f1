#include "cloud/aws_credentials.h"

#include "shell/json_fields.h"

namespace quillmor::cloud {

std::expected<AwsKeysInput, std::string> AwsKeysInput::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  AwsKeysInput keys;
  keys.access_key_id = read.text("accessKeyId");
  keys.secret_access_key = read.text("secretAccessKey");
  keys.session_token = read.optional_text("sessionToken");
  return read.finish(std::move(keys));
}

std::expected<AwsRoleInput, std::string> AwsRoleInput::from_json(const core::Json& value) {
  shell::fields::RecordReader read(value);
  AwsRoleInput role;
  role.role_arn = read.text("roleArn");
  role.external_id = read.optional_text("externalId");
  role.session_name = read.optional_text("sessionName");
  return read.finish(std::move(role));
}

}  // namespace quillmor::cloud
