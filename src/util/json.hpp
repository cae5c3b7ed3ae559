#pragma once
// JSON as this tool writes and reads it: the two text forms its peers expect,
// parsing without exceptions, and the decoder's error texts in one wording.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.hpp"

namespace util {

/// JSON text byte for byte as the platform and the stored files expect it:
/// members in the value's own order, invalid UTF-8 replaced by U+FFFD, and
/// '<', '>', '&', U+2028 and U+2029 written as \u escapes so the text is safe
/// to embed anywhere. Compact when indent < 0, else indented by that many blanks.
std::string jsonText(const nlohmann::ordered_json& value, int indent = -1);

/// Compact JSON text with the members of every object in alphabetical order
/// and invalid UTF-8 (a binary file read by a tool, say) replaced by U+FFFD;
/// nothing is escaped beyond what JSON requires. The form the model backends send.
std::string jsonTextSorted(const nlohmann::json& value);

/// Parses text as JSON into nlohmann::ordered_json (members keep their order)
/// or nlohmann::json (members sorted). Blank text fails with "unexpected end
/// of JSON input"; other failures give the parser's description without its
/// internal tag.
template <typename Json = nlohmann::ordered_json>
Result<Json> parseJson(const std::string& text);

/// The kind of a JSON value as decoder messages name it: "string", "number",
/// "bool", "array", "object" or "null".
const char* jsonKind(nlohmann::json::value_t type);

/// "json: cannot unmarshal <kind> into an object": valid JSON that is not
/// the object a record was expected in.
std::string notAnObjectError(nlohmann::json::value_t type);

/// "json: cannot unmarshal <kind> into field "<key>" of type <type>": a member
/// of a record holding a value of the wrong kind.
std::string fieldTypeError(nlohmann::json::value_t type, std::string_view key, std::string_view typeName);

/// Reads one text member of a JSON object such as {"api_key": "..."}: a
/// missing or null member, and null text, give empty text; text that is not
/// JSON, a value other than an object, and a member that is not text are errors.
Result<std::string> textMember(const std::string& text, const char* key);

/// Which error bodies errorMessageIn recognises.
enum class ErrorShape {
    Nested,        ///< {"error": {"message": "..."}} only
    NestedOrText,  ///< also {"error": "..."}
};

/// The service's own message in an error body: "error"."message" when it is
/// non-empty text, or with ErrorShape::NestedOrText an "error" that is text
/// itself. None when the body holds neither (callers then show the body).
std::optional<std::string> errorMessageIn(const std::string& body, ErrorShape shape = ErrorShape::Nested);

}  // namespace util
