/*
 * Wraps nlohmann::json so callers get text or a Result, never an exception: toJSON dumps compactly
 * and parseJSON turns library errors into plain messages.
 */
#include "agent/json_text.hpp"

namespace agent {

std::string toJSON(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

util::Result<nlohmann::json> parseJSON(const std::string& text) {
    // Empty or whitespace-only text fails with a fixed message before the parser runs.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        return util::fail("unexpected end of JSON input");
    }
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& e) {
        // Drop the library's "[json.exception.parse_error.101] " tag.
        std::string what = e.what();
        const std::size_t tag = what.find("] ");
        if (what.rfind("[json.exception", 0) == 0 && tag != std::string::npos) what = what.substr(tag + 2);
        return util::fail(what);
    } catch (const std::exception& e) {
        return util::fail(e.what());
    }
}

}  // namespace agent
