#pragma once
// The access-control tables that decide which plugin commands a page may call
// and within which scopes. Until capability "default" is resolved into them
// they are empty, so every plugin command is refused.
namespace quillmor::config {

struct CompiledAccessControl {};

}  // namespace quillmor::config
