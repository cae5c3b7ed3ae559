#pragma once
// JSON encoding and decoding for the model backends, without exceptions.

#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace agent {

/// Compact JSON text; object keys come out in alphabetical order and invalid
/// UTF-8 (a binary file read by a tool, say) becomes U+FFFD.
std::string toJSON(const nlohmann::json& value);

/// Parses text; the error reads like "unexpected end of JSON input" or
/// "syntax error at byte 3: ...".
util::Result<nlohmann::json> parseJSON(const std::string& text);

}  // namespace agent
