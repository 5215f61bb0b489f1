#pragma once
// The environment variables the page may read: the AI assistant's provider,
// model, endpoint and key settings. Every other variable of the process stays
// invisible to the page, whatever it asks for. Values are read at each call
// and never kept.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmor::local {

inline constexpr std::array<std::string_view, 18> ALLOWED_ENV_VARS = {
    "QUILLMOR_ASSISTANT_PROVIDER", "QUILLMOR_ASSISTANT_MODEL",  "GEMINI_API_KEY",
    "GOOGLE_API_KEY",              "GOOGLE_GENAI_API_KEY",      "ANTHROPIC_API_KEY",
    "OPENAI_API_KEY",              "OPENROUTER_API_KEY",        "OPENROUTER_MODEL",
    "AI_GATEWAY_API_KEY",          "AI_GATEWAY_MODEL",          "OLLAMA_BASE_URL",
    "OLLAMA_MODEL",                "OPENAI_COMPATIBLE_BASE_URL", "OPENAI_COMPATIBLE_API_KEY",
    "OPENAI_COMPATIBLE_MODEL",     "TAVILY_API_KEY",            "JEV_API_KEY"};

// (name, trimmed value) for each requested name that is allowed (exact
// bytes) and set to valid UTF-8 that is not blank, in the order asked; a name
// asked twice is answered twice. Never fails.
std::vector<std::pair<std::string, std::string>> read_env_vars(const std::vector<std::string>& names);

}  // namespace quillmor::local
