#pragma once
// JSON as this tool writes and reads it: the two text forms its peers expect,
// parsing without exceptions, and the decoder's error texts in one wording.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

/// Reads the members of one JSON object into a record, the one decoding
/// style of this tool: absent and null members leave the field as it is,
/// unknown members are ignored, and a member of the wrong kind is an error in
/// fieldTypeError's wording. The first error is kept in the error slot, which
/// nested readers share, and later reads change nothing once it is set, so a
/// record is filled with plain calls and checked once at the end.
template <typename Json>
class JsonFields {
public:
    JsonFields(const Json& object, std::optional<std::string>& error) : m_object(object), m_error(error) {}

    /// The member named key, or null when it is absent, null, or the value
    /// read is not an object.
    const Json* member(const char* key) const {
        if (!m_object.is_object()) return nullptr;
        auto it = m_object.find(key);
        if (it == m_object.end() || it->is_null()) return nullptr;
        return &*it;
    }

    void str(const char* key, std::string& out) {
        if (const Json* v = member(key)) {
            if (v->is_string()) {
                out = v->template get<std::string>();
            } else {
                mismatch(key, *v, "string");
            }
        }
    }

    void boolean(const char* key, bool& out) {
        if (const Json* v = member(key)) {
            if (v->is_boolean()) {
                out = v->template get<bool>();
            } else {
                mismatch(key, *v, "bool");
            }
        }
    }

    void integer(const char* key, long long& out) {
        if (const Json* v = member(key)) {
            if (v->is_number_integer()) {
                out = v->template get<long long>();
            } else {
                mismatch(key, *v, "int");
            }
        }
    }

    /// An array of text; null elements read as empty text.
    void strings(const char* key, std::vector<std::string>& out) {
        if (const Json* v = member(key)) {
            if (!v->is_array()) {
                mismatch(key, *v, "[]string");
                return;
            }
            for (const auto& item : *v) {
                if (item.is_string()) {
                    out.push_back(item.template get<std::string>());
                } else if (item.is_null()) {
                    out.emplace_back();
                } else {
                    mismatch(key, item, "string");
                    return;
                }
            }
        }
    }

    /// The member as an object (null when absent); a non-object is an error.
    const Json* object(const char* key) {
        const Json* v = member(key);
        if (v != nullptr && !v->is_object()) {
            mismatch(key, *v, "object");
            return nullptr;
        }
        return v;
    }

    /// The member as an array (null when absent); a non-array is an error.
    const Json* array(const char* key) {
        const Json* v = member(key);
        if (v != nullptr && !v->is_array()) {
            mismatch(key, *v, "array");
            return nullptr;
        }
        return v;
    }

    /// Checks that item, an element of the array member key, is an object
    /// (or null, read as an empty record); false, with the error set, when not.
    bool element(const char* key, const Json& item) {
        if (item.is_object() || item.is_null()) return true;
        mismatch(key, item, "object");
        return false;
    }

    std::optional<std::string>& error() { return m_error; }

private:
    void mismatch(const char* key, const Json& value, const char* type) {
        if (!m_error) m_error = fieldTypeError(value.type(), key, type);
    }

    const Json& m_object;
    std::optional<std::string>& m_error;
};

/// Parses body as one JSON object (null reads as an empty record) and fills a
/// Record from it through fill(JsonFields<Json>&, Record&); the parser's
/// error, notAnObjectError or the first member of the wrong kind fails it.
template <typename Record, typename Json = nlohmann::ordered_json, typename Fill>
Result<Record> decodeObject(const std::string& body, Fill fill) {
    auto parsed = parseJson<Json>(body);
    if (!parsed) return fail(parsed.error());
    if (!parsed->is_object() && !parsed->is_null()) return fail(notAnObjectError(parsed->type()));
    Record record;
    std::optional<std::string> error;
    JsonFields<Json> fields(*parsed, error);
    fill(fields, record);
    if (error) return fail(*error);
    return record;
}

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
