/*
 * Builds the page-side bridge script and its relay script from two embedded JavaScript templates.
 * bridge_script writes the per-launch key and the web view label into the bridge as JSON string
 * literals. The bridge then defines a frozen, non-configurable window.__QUILLMOR_INTERNALS__ once
 * per page. Each call is first sent as a POST on the ipc scheme. If fetch throws, the call is
 * dispatched as a DOM event instead, and the relay forwards it to the script-message handler once
 * bridge_relay_attach_script has given the relay its view label.
 */
#include "shell/bridge_script.h"

#include "core/json.h"

namespace quillmor::shell {

namespace {
// If __QUILLMOR_INTERNALS__ already exists, a second injection returns at once. Callback ids start
// at a random value below 2^31 and go up by one for each registration. viaScriptMessage registers
// two one-shot callbacks per call, and whichever runs first unregisters the other. A byte result
// arrives as {__quillmorBytes: [...]} and is rebuilt into an ArrayBuffer. In invoke, Content-Type
// and the key header override any of the caller's headers of the same name. A non-ok response is
// thrown as its parsed JSON, or as plain text when it does not parse.
constexpr std::string_view kScript = R"JS((function () {
  "use strict";
  if (window.__QUILLMOR_INTERNALS__) return;
  const KEY = __KEY__;
  const LABEL = __LABEL__;
  const RELAY_EVENT = "quillmor-ipc-message";
  const callbacks = new Map();
  let nextCallback = Math.floor(Math.random() * 2 ** 31);

  function transformCallback(handler, once) {
    const id = nextCallback++;
    callbacks.set(id, { handler, once: !!once });
    return id;
  }
  function unregisterCallback(id) {
    callbacks.delete(id);
  }
  function runCallback(id, payload) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    entry.handler(payload);
  }
  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }
  function bytesOf(value) {
    return value instanceof ArrayBuffer ? new Uint8Array(value)
      : new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  function viaScriptMessage(cmd, args, headers) {
    return new Promise((resolve, reject) => {
      const error = transformCallback((value) => { unregisterCallback(ok); reject(value); }, true);
      const ok = transformCallback((value) => {
        unregisterCallback(error);
        resolve(value && value.__quillmorBytes ? new Uint8Array(value.__quillmorBytes).buffer : value);
      }, true);
      const bytes = isBytes(args);
      document.dispatchEvent(new CustomEvent(RELAY_EVENT, { detail: JSON.stringify({
        cmd, callback: ok, error, key: KEY, headers,
        bytes, payload: bytes ? Array.from(bytesOf(args)) : args,
      }) }));
    });
  }
  async function invoke(cmd, args = {}, options = {}) {
    const bytes = isBytes(args);
    const headers = Object.assign({}, options.headers || {}, {
      "Content-Type": bytes ? "application/octet-stream" : "application/json",
      "Quillmor-Invoke-Key": KEY,
    });
    let response;
    try {
      response = await fetch("ipc://localhost/" + encodeURIComponent(cmd), {
        method: "POST", headers, body: bytes ? bytesOf(args) : JSON.stringify(args),
      });
    } catch (_) {
      return viaScriptMessage(cmd, args, options.headers || {});
    }
    if (!response.ok) {
      const text = await response.text();
      let value = text;
      try { value = JSON.parse(text); } catch (_) { /* plain text error */ }
      throw value;
    }
    const type = response.headers.get("Content-Type") || "";
    return type.startsWith("application/json") ? response.json() : response.arrayBuffer();
  }
  function convertFileSrc(path) {
    return "asset://localhost/" + encodeURIComponent(path);
  }
  Object.defineProperty(window, "__QUILLMOR_INTERNALS__", {
    value: Object.freeze({
      invoke, transformCallback, unregisterCallback, runCallback, convertFileSrc,
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: LABEL }),
        currentWebview: Object.freeze({ label: LABEL }),
      }),
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";

// Only strings cross between script worlds. Messages wait until the shell
// has said which web view this is.
constexpr std::string_view kRelay = R"JS((function () {
  "use strict";
  const handler = window.webkit.messageHandlers.quillmorIpc;
  const waiting = [];
  let view = null;
  const post = (message) => handler.postMessage({ view, message });
  document.addEventListener("quillmor-ipc-message", (event) => {
    if (typeof event.detail !== "string") return;
    if (view === null) waiting.push(event.detail);
    else post(event.detail);
  });
  globalThis.__quillmorAttachView = (label) => {
    if (view !== null) return;
    view = label;
    waiting.splice(0).forEach(post);
  };
})();)JS";

// Replaces only the first occurrence of the marker; a marker that is absent leaves the text
// unchanged. Each marker appears once in kScript.
void replace(std::string& text, std::string_view marker, const std::string& value) {
  if (auto at = text.find(marker); at != std::string::npos) text.replace(at, marker.size(), value);
}
}  // namespace

// Has no placeholders, because the relay learns its label later through
// bridge_relay_attach_script.
std::string bridge_relay_script() { return std::string(kRelay); }

std::string bridge_relay_attach_script(std::string_view webview_label) {
  // JSON encoding keeps quotes and backslashes in the label inside the string literal. The &&
  // guard makes the line a no-op where the relay never ran, and the relay ignores every attach
  // after the first.
  return "globalThis.__quillmorAttachView && globalThis.__quillmorAttachView(" +
         core::Json(std::string(webview_label)).dump() + ");";
}

std::string bridge_script(std::string_view invoke_key, std::string_view webview_label) {
  std::string script(kScript);
  // dump() yields a double-quoted, escaped literal, so the value lands in the script as a string
  // and not as code.
  replace(script, "__KEY__", core::Json(std::string(invoke_key)).dump());
  replace(script, "__LABEL__", core::Json(std::string(webview_label)).dump());
  return script;
}

}  // namespace quillmor::shell
