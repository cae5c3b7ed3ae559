/*
 * Writes and reads JSON text for the platform client. jsonText escapes a few characters after the
 * library's dump; parseJson turns blank input and the library's exceptions into Result errors.
 */
#include "api/json_text.hpp"

namespace api {

std::string jsonText(const nlohmann::ordered_json& value, int indent) {
    // error_handler_t::replace swaps invalid UTF-8 for U+FFFD instead of throwing. With
    // ensure_ascii false, other non-ASCII characters stay as raw UTF-8.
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
            // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029. The whole three-byte
            // sequence is replaced, hence i += 2.
            out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

util::Result<nlohmann::ordered_json> parseJson(const std::string& text) {
    // Whitespace-only input fails here with the wording used for empty input, before the library
    // sees it.
    bool blank = true;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            blank = false;
            break;
        }
    }
    if (blank) return util::fail("unexpected end of JSON input");
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string message = e.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!message.empty() && message[0] == '[') {
            auto end = message.find("] ");
            if (end != std::string::npos) message = message.substr(end + 2);
        }
        return util::fail(message);
    }
}

}  // namespace api
