/*
 * Edits oakhollow.toml as text: parseTomlText decodes it to find where a key or entry stands,
 * offsetOf turns the decoder's line and column into a byte offset, and the edit is spliced in at
 * that offset, so the rest of the text stays as written. setEntryString replaces or adds one
 * value, and appendTable only adds at the end. AppendServiceToOakhollowToml and GetApiKeyFromToml
 * read the file from disk.
 */
#include "project/config_edit.hpp"
#include "project/names.hpp"

#include "project/root.hpp"
#include "project/toml_text.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace project {
namespace {

constexpr const char* kConfigFile = "oakhollow.toml";

// Keys and values must already be TOML text; nothing is quoted or escaped here.
void appendLines(std::string& out, const TomlEntries& entries) {
    for (const auto& e : entries) out += e.Key + " = " + e.Value + "\n";
}

// Byte offset of a 1-based line and column (columns count code points, as
// the decoder reports them).
size_t offsetOf(const std::string& text, size_t line, size_t column) {
    // A line or column past the end of the text yields text.size().
    size_t at = 0;
    for (size_t l = 1; l < line && at < text.size(); ++l) {
        const size_t nl = text.find('\n', at);
        if (nl == std::string::npos) return text.size();
        at = nl + 1;
    }
    for (size_t c = 1; c < column && at < text.size(); ++c) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return at;
}

// Length of the string token that starts at text[at].
size_t stringTokenLength(const std::string& text, size_t at) {
    // 0 means no string token starts here, which setEntryString reports as a value that is not a
    // string.
    if (at >= text.size()) return 0;
    const char q = text[at];
    if (q != '"' && q != '\'') return 0;
    const bool multi = text.compare(at, 3, std::string(3, q)) == 0;
    const std::string close = multi ? std::string(3, q) : std::string(1, q);
    size_t i = at + close.size();
    while (i < text.size() && text.compare(i, close.size(), close) != 0) {
        // Only double-quoted strings have escapes: a backslash skips the next byte, so "a\"b"
        // measures all 6 bytes. A single-quoted string ends at the next quote, and an unterminated
        // one at the text's end.
        if (q == '"' && text[i] == '\\') ++i;
        ++i;
    }
    return std::min(text.size(), i + close.size()) - at;
}

}  // namespace

std::string appendTable(const std::string& text, const std::string& comment, const std::string& header,
                        const TomlEntries& entries) {
    std::string out = text;
    // A missing final newline is added before the blank line that separates the new table.
    if (!out.empty() && out.back() != '\n') out += "\n";
    out += "\n";
    if (!comment.empty()) out += comment + "\n";
    out += header + "\n";
    appendLines(out, entries);
    return out;
}

util::Result<std::string> setEntryString(const std::string& text, const std::string& arrayPath,
                                         const std::string& binding, const std::string& key, const std::string& value) {
    auto parsed = parseTomlText(text, kConfigFile);
    if (!parsed) return util::fail(parsed.error());
    const toml::table& doc = *parsed;
    const toml::array* array = doc.at_path(arrayPath).as_array();
    if (array) {
        for (const toml::node& item : *array) {
            const toml::table* entry = item.as_table();
            if (!entry || entry->get_as<std::string>("binding") == nullptr) continue;
            if (entry->get_as<std::string>("binding")->get() != binding) continue;
            if (const toml::node* old = entry->get(key)) {
                // Only the value token is replaced, so the key, spacing and any trailing comment
                // stay; a value that is not a string fails instead.
                const size_t at = offsetOf(text, old->source().begin.line, old->source().begin.column);
                const size_t len = stringTokenLength(text, at);
                if (len == 0) return util::fail(key + " of " + binding + " in [[" + arrayPath + "]] is not a string");
                std::string out = text;
                out.replace(at, len, tomlQuote(value));
                return out;
            }
            // An inline table has no header line to add under, so a missing key there ends in the
            // not-found failure below.
            if (entry->is_inline()) break;
            // The entry's own header line: the line before its first key, or
            // where the table begins.
            const size_t headerAt = offsetOf(text, entry->source().begin.line, 1);
            size_t lineEnd = text.find('\n', headerAt);
            std::string out = text;
            // A header on the text's last line without a newline gets one first, so the new key
            // lands on its own line.
            if (lineEnd == std::string::npos) {
                out += "\n";
                lineEnd = out.size() - 1;
            }
            out.insert(lineEnd + 1, tomlKey(key) + " = " + tomlQuote(value) + "\n");
            return out;
        }
    }
    return util::fail("no [[" + arrayPath + "]] entry with binding " + util::quote(binding) + " in oakhollow.toml");
}

util::Result<void> AppendServiceToOakhollowToml(const std::string& serviceName, const std::string& mainPath) {
    // The name becomes a file name and a worker name: never one the reader
    // would refuse.
    if (auto named = checkName(NameKind::Service, serviceName, "service"); !named) return named;
    auto content = util::readFile(kConfigFile);
    if (!content) return util::fail(content.error());
    auto parsed = parseTomlText(*content, kConfigFile);
    if (!parsed) return util::fail(parsed.error());
    toml::table& doc = *parsed;
    // A service of that name already listed makes this succeed without writing the file.
    if (const toml::array* services = doc["services"].as_array()) {
        for (const toml::node& entry : *services) {
            const toml::table* t = entry.as_table();
            if (t && t->get_as<std::string>("name") && t->get_as<std::string>("name")->get() == serviceName) {
                return util::ok();
            }
        }
    }
    const std::string updated = appendTable(*content, "# Community: service " + serviceName, "[[services]]",
                                            {{"name", tomlQuote(serviceName)}, {"main", tomlQuote(mainPath)}});
    auto written = util::writeFileAtomic(kConfigFile, updated, 0644);
    if (!written) return util::wrapErr("failed to update oakhollow.toml", written.error());
    return util::ok();
}

std::string GetApiKeyFromToml() {
    // The project's file, whichever of its folders the command runs in.
    auto cwd = util::currentDir();
    // Each failure along the way, down to a missing or non-string api_key, gives empty text.
    if (!cwd) return "";
    const std::string root = findProjectRoot(*cwd);
    if (root.empty()) return "";
    const std::string path = util::joinPath(root, kConfigFile);
    auto content = util::readFile(path);
    if (!content) return "";
    // Only the top-level key: the same words inside a multi-line string or
    // under another table are no key of the project.
    auto doc = parseTomlText(*content, kConfigFile);
    if (!doc) return "";
    if (const auto* key = doc->get_as<std::string>("api_key")) return key->get();
    return "";
}

}  // namespace project
