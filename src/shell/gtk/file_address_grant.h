#pragma once
// Keeps a web process alive when a page in it is redirected to a file:
// address.
//
// The engine refuses such a redirect inside the web process, then reports
// the refused load with its file: address, and the engine's UI side ends a
// web process that names a file: address it was never told that process may
// know: one redirect in any remote frame or popup would end the interface,
// its unsaved work with it. The UI side is told so for every file: address,
// however spelled, when a view of that process is asked to load one; the
// folder grant of a document with a file: base would cover only addresses
// whose path decodes to UTF-8 (not file:///%C3). The record guards only
// which addresses the web process may name in its messages to the UI side
// (on this platform it grants no file access); file: documents stay refused
// by every window's navigation policy and file: loads by the page's own rules.
#include <webkit2/webkit2.h>

namespace quillmor::shell::gtk {

// Returns a hidden view in `view`'s web process (a new reference) whose
// asked-for load of a file: address told the engine that this process may
// name file: addresses. Its navigation is refused, so it never shows a
// document. Called for each document `view` commits (a new document may be
// in a new process); the caller keeps the returned view until then.
WebKitWebView* grant_file_addresses(WebKitWebView* view);

}  // namespace quillmor::shell::gtk
