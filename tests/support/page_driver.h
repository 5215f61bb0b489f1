#pragma once
// Drives a real web view from a test or benchmark: runs the GTK main loop
// until a condition holds, and runs scripts in the page, answering their
// JSON results.
#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

namespace quillmor::test_support {

// Page results compare without regard to member order.
using PageJson = nlohmann::json;

// Runs the main loop until `done` holds or `limit` passes; false on time-out.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15));

// Runs the body of an async function in the page and answers what it
// returns, serialised by the page itself; {"jsError": …} when it throws or
// has not finished within `limit` (its late answer is then dropped safely).
PageJson run_js(WebKitWebView* view, const std::string& body,
                std::chrono::milliseconds limit = std::chrono::seconds(15));

}  // namespace quillmor::test_support
