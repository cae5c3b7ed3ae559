/*
 * Writes JSON text in two forms and parses text into either JSON type, turning the library's
 * exceptions into failed Results. parseJson is the base that textMember and errorMessageIn build
 * on, and the decoder wording comes from jsonKind through notAnObjectError and fieldTypeError.
 */
#include "util/json.hpp"

namespace util {

std::string jsonText(const nlohmann::ordered_json& value, int indent) {
    // The replace handler writes U+FFFD for invalid UTF-8 instead of throwing. With ensure_ascii
    // off, U+2028 and U+2029 stay as raw bytes, which is why the loop below looks for them.
    std::string raw = value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        // These bytes only occur inside strings in JSON text, so escaping them
        // never changes the structure.
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
            // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The bounds check keeps a
            // truncated sequence at the end as plain bytes. Otherwise the three bytes become one
            // six-character escape, and i skips the two continuation bytes.
            out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string jsonTextSorted(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <typename Json>
Result<Json> parseJson(const std::string& text) {
    // Blank text gets this fixed wording instead of the library's own message for empty input.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return fail("unexpected end of JSON input");
    try {
        return Json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (message.rfind("[json.exception", 0) == 0) {
            auto end = message.find("] ");
            // find returns the first "] ", so only the tag and its space are removed.
            if (end != std::string::npos) message.erase(0, end + 2);
        }
        return fail(message);
    }
}

// Explicit instantiations let the header's template link for these two types only.
template Result<nlohmann::ordered_json> parseJson<nlohmann::ordered_json>(const std::string& text);
template Result<nlohmann::json> parseJson<nlohmann::json>(const std::string& text);

const char* jsonKind(nlohmann::json::value_t type) {
    using Type = nlohmann::json::value_t;
    switch (type) {
        case Type::string: return "string";
        case Type::number_integer:
        case Type::number_unsigned:
        case Type::number_float: return "number";
        case Type::boolean: return "bool";
        case Type::array: return "array";
        case Type::object: return "object";
        // Any other value_t, binary and discarded included, is named "null" here.
        default: return "null";
    }
}

std::string notAnObjectError(nlohmann::json::value_t type) {
    return std::string("json: cannot unmarshal ") + jsonKind(type) + " into an object";
}

std::string fieldTypeError(nlohmann::json::value_t type, std::string_view key, std::string_view typeName) {
    std::string out = std::string("json: cannot unmarshal ") + jsonKind(type) + " into field \"";
    out.append(key);
    out += "\" of type ";
    out.append(typeName);
    return out;
}

Result<std::string> textMember(const std::string& text, const char* key) {
    auto parsed = parseJson(text);
    if (!parsed) return fail(parsed.error());
    // The literal null reads as an object with no members, so it gives empty text.
    if (parsed->is_null()) return std::string();
    if (!parsed->is_object()) return fail(notAnObjectError(parsed->type()));
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) return std::string();
    if (!it->is_string()) return fail(fieldTypeError(it->type(), key, "string"));
    return it->get<std::string>();
}

std::optional<std::string> errorMessageIn(const std::string& body, ErrorShape shape) {
    auto parsed = parseJson(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto error = parsed->find("error");
    if (error == parsed->end()) return std::nullopt;
    if (error->is_object()) {
        auto message = error->find("message");
        // An empty message counts as none and falls through to nullopt.
        if (message != error->end() && message->is_string() && !message->get<std::string>().empty()) {
            return message->get<std::string>();
        }
    } else if (error->is_string() && shape == ErrorShape::NestedOrText) {
        return error->get<std::string>();
    }
    return std::nullopt;
}

}  // namespace util
