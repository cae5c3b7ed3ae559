/*
 * Decodes TOML text in two stages, the nesting pre-check and then toml++, turning either failure
 * into one file:line:column message.
 */
#include "project/toml_text.hpp"

#include "project/config.hpp"

namespace project {

util::Result<toml::table> parseTomlText(std::string_view text, const std::string& fileName) {
    if (auto nested = checkTomlNesting(text, fileName); !nested) return util::fail(nested.error());
    try {
        return toml::parse(text, std::string_view(fileName));
    } catch (const toml::parse_error& e) {
        // toml++ reports where the bad span begins; that line and column lead the message.
        const auto& at = e.source().begin;
        return util::fail(fileName + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": " +
                          std::string(e.description()));
    }
}

}  // namespace project
