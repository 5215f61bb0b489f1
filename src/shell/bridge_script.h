#pragma once
// The script the shell injects, before any page script, into pages of the
// application's own origin: it defines window.__QUILLMOR_INTERNALS__, through
// which the page invokes commands, registers callbacks for channels and
// events, and turns allowed local paths into "asset:" URLs.
//
// Wire form of a call: POST ipc://localhost/<command, URI-encoded> with the
// JSON arguments (Content-Type application/json) or raw bytes (any other
// type), the per-launch key in the header "Quillmor-Invoke-Key", and the
// page's extra headers. The answer: 200 application/json (a JSON result),
// 200 application/octet-stream (raw bytes), or 400 with the error value as
// JSON. When the scheme cannot be reached, the call goes as a JSON message
// to the script-message handler "quillmorIpc" instead, and is answered
// through the callbacks it names.
//
// The script-message handler exists only in a script world of its own, in
// which the relay script runs in the same top frames as the bridge; the
// bridge hands it each message through a DOM event on its document. Frames of
// other origins (a remote page in an iframe, in a popup) have no way to the
// handler, so a script message always comes from an application page in a
// top frame. A popup runs with its opener's scripts and handler, so the
// relay posts {view, message}: the shell tells each web view's relay, in the
// relay's world, which web view it is in (bridge_relay_attach_script), and
// the relay holds messages back until it knows.
//
// The native side calls back with window.__QUILLMOR_INTERNALS__.runCallback(id, payload).
#include <string>
#include <string_view>

namespace quillmor::shell {

inline constexpr std::string_view kIpcScheme = "ipc";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kScriptMessageHandler = "quillmorIpc";
inline constexpr std::string_view kInvokeKeyHeader = "quillmor-invoke-key";
// The script world of the relay and of the script-message handler.
inline constexpr std::string_view kBridgeWorld = "quillmor-bridge";

std::string bridge_script(std::string_view invoke_key, std::string_view webview_label);
// Runs in kBridgeWorld: posts each message the bridge hands it.
std::string bridge_relay_script();
// Run in kBridgeWorld of one web view's top frame: names that web view.
std::string bridge_relay_attach_script(std::string_view webview_label);

}  // namespace quillmor::shell
