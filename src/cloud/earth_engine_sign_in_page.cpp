/*
 * Builds the sign-in page response: a fixed template filled with a per-response nonce and the two
 * identifiers, plus the Content-Security-Policy that admits only nonce-tagged elements and
 * Google's sign-in library. The caller must give the same nonce to `sign_in_page_policy` and
 * `render_sign_in_page`; otherwise the browser blocks the page's style and scripts. The
 * identifiers enter the inline script as JSON string literals, so their text cannot close the
 * script element.
 */
#include "cloud/earth_engine_sign_in_page.h"

#include "core/json.h"

namespace quillmor::cloud {

namespace {

// The only outside origins the policy admits besides the nonce: the library script and style, and
// the sign-in service that the library connects to and frames.
constexpr std::string_view kClientScript = "https://accounts.google.com/gsi/client";
constexpr std::string_view kStyleSheet = "https://accounts.google.com/gsi/style";
constexpr std::string_view kSignInService = "https://accounts.google.com/gsi/";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Markers in the template, each replaced once per response.
constexpr std::string_view kNonceMark = "{{NONCE}}";
constexpr std::string_view kClientMark = "{{CLIENT_ID}}";
constexpr std::string_view kStateMark = "{{STATE_ID}}";

// Copies of the nonce land on the style, the library script and the inline script. The inline
// script posts {state} merged with Google's answer to the token path. On a 410 it shows the
// service's text. A non-positive or unreadable expires_in becomes 3600: "3599.7" gives 3599, and a
// missing value gives NaN, which fails `> 0`.
constexpr std::string_view kTemplate = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Earth Engine sign-in</title>
<style nonce="{{NONCE}}">
body { margin: 0; min-height: 100vh; display: grid; place-items: center; font-family: system-ui, sans-serif; color: #1f2d2c; background: #f5f7f6; }
.card { max-width: 420px; margin: 16px; padding: 24px 28px; border-radius: 12px; background: #fff; box-shadow: 0 4px 24px rgba(0, 0, 0, 0.08); text-align: center; }
h1 { font-size: 1.3rem; margin: 0 0 12px; }
button { font: inherit; padding: 10px 18px; border: 0; border-radius: 8px; background: #2f8f85; color: #fff; cursor: pointer; }
button:disabled { cursor: wait; opacity: 0.6; }
#status { min-height: 1.4em; margin: 14px 0 0; }
</style>
<script nonce="{{NONCE}}" src="https://accounts.google.com/gsi/client" async defer></script>
</head>
<body>
<main class="card">
<h1>Sign in to Earth Engine</h1>
<p>Continue with Google to authorize Quillmor Desktop to request Earth Engine map tiles.</p>
<button id="sign-in" type="button">Continue with Google</button>
<p id="status" role="status"></p>
</main>
<script nonce="{{NONCE}}">
(() => {
  const clientId = {{CLIENT_ID}};
  const stateId = {{STATE_ID}};
  const scope = ['https://www.googleapis.com/auth/earthengine', 'https://www.googleapis.com/auth/drive.file'].join(' ');
  const button = document.getElementById('sign-in');
  const status = document.getElementById('status');
  const post = async (record) => {
    const response = await fetch('/__quillmor_ee_token', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify(Object.assign({ state: stateId }, record)),
    });
    // Gone: the sign-in timed out in Quillmor; the service says what to do.
    if (response.status === 410) throw new Error(await response.text());
    if (!response.ok) throw new Error('Could not return the access token.');
  };
  const failed = (error) => {
    status.textContent = error instanceof Error ? error.message : String(error);
    button.disabled = false;
  };
  const answered = async (answer) => {
    try {
      if (answer.error) {
        const text = answer.error_description || answer.error;
        await post({ error: text });
        status.textContent = text + '. Start sign-in again from Quillmor.';
        return;
      }
      const expiresIn = Math.floor(Number(answer.expires_in));
      await post({
        accessToken: answer.access_token,
        tokenType: answer.token_type || 'Bearer',
        expiresIn: expiresIn > 0 ? expiresIn : 3600,
      });
      status.textContent = 'Sign-in complete. You can close this window.';
      window.close();
    } catch (error) {
      failed(error);
    }
  };
  button.addEventListener('click', () => {
    const oauth2 = window.google && window.google.accounts && window.google.accounts.oauth2;
    if (!oauth2) {
      status.textContent = 'Google sign-in is still loading. Try again in a moment.';
      return;
    }
    button.disabled = true;
    status.textContent = 'Opening Google sign-in...';
    try {
      oauth2.initTokenClient({ client_id: clientId, scope, callback: answered }).requestAccessToken();
    } catch (error) {
      failed(error);
    }
  });
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

std::string html_safe_json_string(std::string_view text) {
  std::string json = core::to_compact_json(core::Json(std::string(text)));
  replace_all(json, "<", "\\u003c");
  replace_all(json, ">", "\\u003e");
  replace_all(json, "&", "\\u0026");
  replace_all(json, "\u2028", "\\u2028");
  replace_all(json, "\u2029", "\\u2029");
  return json;
}

// For nonce abc, scripts are limited to 'nonce-abc' and the library URL. connect-src 'self' lets
// the page's fetch reach the token path on the same origin. frame-ancestors 'none' keeps other
// pages from framing it.
std::string sign_in_page_policy(std::string_view nonce) {
  std::string source = "'nonce-" + std::string(nonce) + "'";
  return "default-src 'none'; script-src " + source + " " + std::string(kClientScript) + "; style-src " + source +
         " " + std::string(kStyleSheet) + "; connect-src 'self' " + std::string(kSignInService) + "; frame-src " +
         std::string(kSignInService) + "; img-src 'self' data:; base-uri 'none'; form-action 'none'; " +
         "frame-ancestors 'none'";
}

std::string render_sign_in_page(std::string_view nonce, std::string_view client_id, std::string_view state_id) {
  std::string page(kTemplate);
  // The nonce goes in everywhere before the identifiers, so nothing in a client or state id is
  // ever scanned for the nonce marker.
  replace_all(page, kNonceMark, nonce);
  // The identifiers go in last, the later marker first, so that nothing they
  // contain is taken for a marker.
  auto state = page.find(kStateMark);
  // `find` returns the first occurrence, and the client marker stands before the state marker in
  // the template. A state id containing "{{CLIENT_ID}}" therefore cannot be found ahead of the
  // real marker.
  page.replace(state, kStateMark.size(), html_safe_json_string(state_id));
  auto client = page.find(kClientMark);
  page.replace(client, kClientMark.size(), html_safe_json_string(client_id));
  return page;
}

}  // namespace quillmor::cloud
