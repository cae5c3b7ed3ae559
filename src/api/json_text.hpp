#pragma once
// JSON text as the platform and the stored files expect it: invalid UTF-8
// replaced, and '<', '>', '&', U+2028 and U+2029 written as \u escapes so the
// text is safe to embed anywhere.

#include <string>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace api {

/// Compact JSON text (indent < 0) or indented with `indent` blanks.
std::string jsonText(const nlohmann::ordered_json& value, int indent = -1);

/// Parses text as JSON; the error reads like "unexpected end of JSON input"
/// or the parser's own description.
util::Result<nlohmann::ordered_json> parseJson(const std::string& text);

}  // namespace api
