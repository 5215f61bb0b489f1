#include "shell/gtk/file_address_grant.h"

namespace quillmor::shell::gtk {

namespace {
gboolean refuse_every_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType, gpointer) {
  webkit_policy_decision_ignore(decision);
  return TRUE;
}
}  // namespace

WebKitWebView* grant_file_addresses(WebKitWebView* view) {
  // A related view shares the view's web process; the engine records that
  // the process may name any file: address when a load of one is asked
  // for, before any navigation policy, and refusing the navigation leaves
  // the record.
  auto* hidden = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(view));
  g_object_ref_sink(hidden);
  g_signal_connect(hidden, "decide-policy", G_CALLBACK(refuse_every_navigation), nullptr);
  webkit_web_view_load_uri(hidden, "file:///");
  return hidden;
}

}  // namespace quillmor::shell::gtk
