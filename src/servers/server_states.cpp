/*
 * Destructors stop any child still held: Martin's alone, the sidecar's and Jupyter's with their
 * process group.
 */
#include "servers/server_states.h"

#include "servers/child_supervision.h"

namespace quillmor::servers {

MartinServerState::~MartinServerState() { stop_plain_child(child); }
SidecarServerState::~SidecarServerState() { stop_group_child(child); }
JupyterServerState::~JupyterServerState() { stop_group_child(child); }

}  // namespace quillmor::servers
