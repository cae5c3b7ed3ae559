/*
 * Decodes wrangler.json(c) text and turns the result into TOML, either as a toml::table or as
 * commented text. decodeWranglerJson first runs Scanner over the raw text. Scanner records
 * comments by path in JsonConfig's before, after and atEnd maps, keeps numbers as written, and
 * blanks trailing commas in a copy. nlohmann then parses that copy with comments ignored.
 * jsonToToml builds a table through insertValue and appendValue. jsonConfigTomlText runs
 * TomlWriter, which looks up the same paths the scanner wrote in order to place comments and
 * restore number spellings.
 */
#include "wrangler/wrangler_json.hpp"

#include <cstdint>
#include <limits>
#include <sstream>

#include "project/config.hpp"
#include "util/strings.hpp"

namespace wrangler {
namespace {

using Json = nlohmann::ordered_json;

// Keys and indexes join with kPathSeparator, and a top-level member has no leading separator:
// parent "" with "env" gives "env", and "env" with "0" gives "env", the separator, then "0".
std::string childPath(const std::string& parent, const std::string& segment) {
    return parent.empty() ? segment : parent + kPathSeparator + segment;
}

// Walks the text once, as JSON with comments, to note what the value decoder
// drops: where comments stand, how numbers are written, and which commas
// trail (they are blanked in clean, which keeps every offset). It stops at
// the first thing it cannot follow and leaves the message to the decoder.
class Scanner {
public:
    // clean starts as a full copy of the text and only single commas are later replaced by spaces,
    // so the decoder's line and column numbers still match the original.
    Scanner(const std::string& text, JsonConfig& out) : clean(text), t_(text), out_(out) {}

    // The top-level value has the empty path, and comments after it end up in atEnd[""]. If value
    // fails, the gathered comments are dropped and the decoder reports the error.
    void run() {
        if (value("")) {
            trivia();
            flushInto(out_.atEnd[""]);
        }
    }

    std::string clean;
    // Set only by container when nesting exceeds the limit; stoppedAt is then the offset of the
    // bracket that went too deep.
    bool tooDeep = false;
    std::size_t stoppedAt = 0;

private:
    const std::string& t_;
    JsonConfig& out_;
    // Cursor into t_.
    std::size_t i_ = 0;
    // Containers currently open; incremented on entry and decremented only on a normal close,
    // since a failure abandons the whole scan.
    int depth_ = 0;
    // Comment lines collected by trivia that no path has claimed yet; flushInto hands them to the
    // next owner.
    std::vector<std::string> pending_;

    bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
    bool commentStarts() const {
        return i_ + 1 < t_.size() && t_[i_] == '/' && (t_[i_ + 1] == '/' || t_[i_ + 1] == '*');
    }

    // The comment at i_, without its markers, one entry per line.
    std::vector<std::string> comment() {
        std::vector<std::string> lines;
        // A line comment ends before its newline, leaving i_ on the '\n'. afterItem relies on this
        // so that only one same-line comment becomes the trailing one.
        if (t_[i_ + 1] == '/') {
            std::size_t end = t_.find('\n', i_);
            if (end == std::string::npos) end = t_.size();
            lines.push_back(util::trim(t_.substr(i_ + 2, end - i_ - 2)));
            i_ = end;
            return lines;
        }
        // An unclosed block comment runs to the end of the text; its body is split per line and
        // each line is trimmed.
        const std::size_t close = t_.find("*/", i_ + 2);
        const std::size_t stop = close == std::string::npos ? t_.size() : close;
        for (std::string line : util::split(t_.substr(i_ + 2, stop - i_ - 2), "\n")) {
            line = util::trim(line);
            // The leading stars of a boxed block comment are decoration.
            while (!line.empty() && line[0] == '*') line = util::trim(line.substr(1));
            lines.push_back(line);
        }
        while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
        while (!lines.empty() && lines.back().empty()) lines.pop_back();
        // Past the closing marker, or at the end when there was none.
        i_ = close == std::string::npos ? t_.size() : close + 2;
        return lines;
    }

    // Skips whitespace and moves every comment's lines into pending_ in file order, stopping at
    // the first other character.
    void trivia() {
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                ++i_;
            } else if (commentStarts()) {
                for (auto& line : comment()) pending_.push_back(std::move(line));
            } else {
                break;
            }
        }
    }

    // Appends rather than replaces, so several flushes to one path accumulate: before[item] takes
    // comments both ahead of a key and between the key and its value.
    void flushInto(std::vector<std::string>& into) {
        into.insert(into.end(), pending_.begin(), pending_.end());
        pending_.clear();
    }

    // Index just past the string token at i_, or npos when it is not closed.
    std::size_t stringEnd() const {
        // A backslash skips the next character, so an escaped quote does not close the string; a
        // raw newline makes the string count as unclosed.
        for (std::size_t j = i_ + 1; j < t_.size(); ++j) {
            if (t_[j] == '\\') {
                ++j;
            } else if (t_[j] == '"') {
                return j + 1;
            } else if (t_[j] == '\n') {
                return std::string::npos;
            }
        }
        return std::string::npos;
    }

    // Returns false on anything it cannot follow; every caller then stops scanning.
    bool value(const std::string& path) {
        trivia();
        if (i_ >= t_.size()) return false;
        const char c = t_[i_];
        if (c == '{' || c == '[') return container(path, c == '{');
        if (c == '"') {
            const std::size_t end = stringEnd();
            if (end == std::string::npos) return false;
            i_ = end;
            return true;
        }
        const std::size_t start = i_;
        while (i_ < t_.size() && std::string_view(",:]}\" \t\r\n/").find(t_[i_]) == std::string_view::npos) ++i_;
        if (i_ == start) return false;
        // Only tokens starting with '-' or a digit are recorded, verbatim, so "0.10" survives even
        // though the decoded value dumps as 0.1.
        if (c == '-' || (c >= '0' && c <= '9')) out_.numbers[path] = t_.substr(start, i_ - start);
        return true;
    }

    // After a member or element: its same-line comment, the comma, and a
    // trailing comma blanked when the container closes next.
    bool afterItem(const std::string& path) {
        // Does not skip newlines, so a comment found after it is on the item's own line.
        auto spaces = [&] {
            while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r')) ++i_;
        };
        std::size_t comma = std::string::npos;
        spaces();
        // A comma directly after the value, before any same-line comment.
        if (at(',')) comma = i_++;
        spaces();
        if (commentStarts()) {
            const auto lines = comment();
            // A multi-line block comment here collapses into one trailing text joined by spaces.
            out_.after[path] = util::join(lines, " ");
        }
        // Comments on later lines stay pending for the next item's before entry or for the
        // container's atEnd.
        trivia();
        // Also accepts a comma placed on a later line or after comments, as in "1 // x" followed
        // by "," on the next line.
        if (comma == std::string::npos && at(',')) {
            comma = i_++;
            trivia();
        }
        // A comma followed by the close is blanked: "[1, 2,]" becomes "[1, 2 ]" in clean.
        // Returning true lets the container loop see the close.
        if (at('}') || at(']')) {
            if (comma != std::string::npos) clean[comma] = ' ';
            return true;
        }
        // Neither a comma nor a close: the scan stops here and the decoder gives the message.
        return comma != std::string::npos;
    }

    bool container(const std::string& path, bool object) {
        // Counted on entry, so the first bracket that takes depth past kMaxTomlNesting trips the
        // limit.
        if (++depth_ > project::kMaxTomlNesting) {
            tooDeep = true;
            stoppedAt = i_;
            return false;
        }
        const char close = object ? '}' : ']';
        ++i_;
        // index only names array elements ("0", "1", ...); object members are named by their keys.
        for (std::size_t index = 0;; ++index) {
            trivia();
            if (i_ >= t_.size()) return false;
            if (t_[i_] == close) {
                // Comments just before the closing bracket belong to the container's end.
                flushInto(out_.atEnd[path]);
                ++i_;
                --depth_;
                return true;
            }
            std::string item;
            if (object) {
                if (!at('"')) return false;
                const std::size_t end = stringEnd();
                if (end == std::string::npos) return false;
                std::string key;
                try {
                    // The key is decoded with nlohmann so escapes resolve exactly as they will in
                    // doc, and the paths match doc's keys; a key that fails to decode stops the
                    // scan.
                    key = nlohmann::json::parse(t_.substr(i_, end - i_)).get<std::string>();
                } catch (const nlohmann::json::exception&) {
                    return false;
                }
                i_ = end;
                item = childPath(path, key);
                // Comments ahead of the key.
                flushInto(out_.before[item]);
                trivia();
                if (!at(':')) return false;
                ++i_;
            } else {
                // Elements have no key, so comments ahead of the element flush directly.
                item = childPath(path, std::to_string(index));
                flushInto(out_.before[item]);
            }
            if (!value(item)) return false;
            // Comments between a key and its value stay with the member.
            flushInto(out_.before[item]);
            if (!afterItem(item)) return false;
        }
    }
};

// "[json.exception.parse_error.101] parse error at line 3, column 5: syntax
// error ..." as "<file>:3:5: syntax error ...".
std::string parseErrorText(const std::string& fileName, const std::string& what) {
    const std::string marker = "parse error at line ";
    const std::size_t at = what.find(marker);
    if (at == std::string::npos) return fileName + ": " + what;
    std::size_t p = at + marker.size();
    const std::size_t comma = what.find(", column ", p);
    const std::size_t colon = what.find(": ", p);
    // Also requires the ": " to come after ", column ", so a colon earlier in the text cannot
    // produce a reversed substring.
    if (comma == std::string::npos || colon == std::string::npos || colon < comma) return fileName + ": " + what;
    const std::string line = what.substr(p, comma - p);
    const std::string column = what.substr(comma + 9, colon - comma - 9);
    return fileName + ":" + line + ":" + column + ": " + what.substr(colon + 2);
}

// Whether v nests deeper than limit (looks no deeper than that).
bool nestsDeeper(const Json& v, int limit) {
    // Scalars never add depth. A structured value with limit 0 is one level too deep: with limit
    // 1, {"a":{}} is rejected because the inner {} is checked with limit 0. Recursion never goes
    // deeper than limit.
    if (!v.is_structured()) return false;
    if (limit <= 0) return true;
    for (const auto& child : v) {
        if (nestsDeeper(child, limit - 1)) return true;
    }
    return false;
}

// Gives a 1-based line and column counted in bytes; an offset past the end stops at the text's
// end.
std::string lineColumn(const std::string& text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + ":" + std::to_string(column);
}

// Declared ahead because insertValue and appendValue call each other for nested arrays.
bool insertValue(toml::table& table, const std::string& key, const Json& value, std::string& error);

// Reuses insertValue through a scratch table under "v". A null inserts nothing, so get("v")
// returns null, the element is skipped, and the result is still true.
bool appendValue(toml::array& array, const Json& value, std::string& error) {
    toml::table holder;
    if (!insertValue(holder, "v", value, error)) return false;
    if (toml::node* node = holder.get("v")) array.push_back(std::move(*node));
    return true;
}

bool insertValue(toml::table& table, const std::string& key, const Json& value, std::string& error) {
    switch (value.type()) {
        // Null members are left out without error.
        case Json::value_t::null: return true;
        case Json::value_t::string: table.insert(key, value.get<std::string>()); return true;
        case Json::value_t::boolean: table.insert(key, value.get<bool>()); return true;
        case Json::value_t::number_integer: table.insert(key, value.get<std::int64_t>()); return true;
        // Unsigned values above the int64 maximum are refused, since TOML integers are signed
        // 64-bit; for example 9223372036854775808 fails, while 9223372036854775807 is converted.
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                error = "the number of " + util::quote(key) + " is too large for TOML";
                return false;
            }
            table.insert(key, static_cast<std::int64_t>(n));
            return true;
        }
        case Json::value_t::number_float: table.insert(key, value.get<double>()); return true;
        case Json::value_t::object: {
            toml::table child;
            // Stops at the first member that fails, and the error is passed up unchanged.
            for (const auto& [k, v] : value.items()) {
                if (!insertValue(child, k, v, error)) return false;
            }
            table.insert(key, std::move(child));
            return true;
        }
        case Json::value_t::array: {
            toml::array child;
            for (const auto& v : value) {
                if (!appendValue(child, v, error)) return false;
            }
            table.insert(key, std::move(child));
            return true;
        }
        // Reached for the remaining nlohmann types, such as binary.
        default: error = "unsupported value for " + util::quote(key); return false;
    }
}

// Writes one decoded wrangler.json(c) as TOML text.
class TomlWriter {
public:
    // notCarried receives the dotted path of every null that is left out.
    TomlWriter(const JsonConfig& config, std::vector<std::string>& notCarried) : c_(config), notCarried_(notCarried) {}

    // Writes the top-level members, then the comments that ended the file.
    std::string write() {
        body(c_.doc, "", "");
        endComments("");
        return out_;
    }

private:
    const JsonConfig& c_;
    std::vector<std::string>& notCarried_;
    std::string out_;

    // Only a non-empty array of objects becomes [[tables]]; an empty array stays an inline value.
    static bool isTableArray(const Json& v) {
        if (!v.is_array() || v.empty()) return false;
        for (const auto& e : v) {
            if (!e.is_object()) return false;
        }
        return true;
    }
    static bool isBlock(const Json& v) { return v.is_object() || isTableArray(v); }
    // An empty object returns false, so it still gets its own [header].
    static bool onlyBlocks(const Json& v) {
        if (v.empty()) return false;
        for (const auto& [k, member] : v.items()) {
            if (!isBlock(member)) return false;
        }
        return true;
    }
    bool hasOwnComments(const std::string& path) const {
        auto b = c_.before.find(path);
        return (b != c_.before.end() && !b->second.empty()) || !trailing(path).empty();
    }

    // Re-joins a path with dots and TOML-quotes each segment as needed, giving the "a.b" form
    // reported in notCarried.
    static std::string dotted(const std::string& path) {
        std::string out;
        for (const auto& segment : util::split(path, std::string(1, kPathSeparator))) {
            if (!out.empty()) out += ".";
            out += project::tomlKey(segment);
        }
        return out;
    }

    void comments(const std::vector<std::string>& lines, const std::string& indent = "") {
        // An empty comment line is written as a bare "#" so there is no trailing space.
        for (const auto& line : lines) out_ += indent + (line.empty() ? "#" : "# " + line) + "\n";
    }
    void commentsBefore(const std::string& path, const std::string& indent = "") {
        auto it = c_.before.find(path);
        if (it != c_.before.end()) comments(it->second, indent);
    }
    std::string trailing(const std::string& path) const {
        auto it = c_.after.find(path);
        return it == c_.after.end() || it->second.empty() ? "" : "  # " + it->second;
    }
    void endComments(const std::string& path) {
        auto it = c_.atEnd.find(path);
        if (it == c_.atEnd.end() || it->second.empty()) return;
        // Adds a blank line before end comments unless the output already ends in an empty line or
        // is a lone newline.
        if (!out_.empty() && out_.back() == '\n' && out_.size() > 1 && out_[out_.size() - 2] != '\n') out_ += "\n";
        comments(it->second);
    }

    bool hasInnerComments(const std::string& path) const {
        const std::string prefix = path + kPathSeparator;
        // The maps are sorted, so lower_bound(prefix) finds the first path inside this one and the
        // loop ends at the first path outside it. The trailing separator keeps "env" from matching
        // "environment".
        for (auto b = c_.before.lower_bound(prefix); b != c_.before.end() && util::startsWith(b->first, prefix); ++b) {
            if (!b->second.empty()) return true;
        }
        for (auto a = c_.after.lower_bound(prefix); a != c_.after.end() && util::startsWith(a->first, prefix); ++a) {
            if (!a->second.empty()) return true;
        }
        auto e = c_.atEnd.find(path);
        return e != c_.atEnd.end() && !e->second.empty();
    }

    // A value as inline TOML; nulls inside are left out and noted.
    std::string inlineValue(const Json& v, const std::string& path) {
        switch (v.type()) {
            case Json::value_t::string: return project::tomlQuote(v.get<std::string>());
            case Json::value_t::boolean: return v.get<bool>() ? "true" : "false";
            case Json::value_t::number_integer:
            case Json::value_t::number_unsigned:
            case Json::value_t::number_float: {
                // Prefers the scanner's spelling at this path and falls back to nlohmann's dump,
                // so both sides must build paths the same way.
                auto it = c_.numbers.find(path);
                return it != c_.numbers.end() ? it->second : v.dump();
            }
            case Json::value_t::object: {
                std::vector<std::string> parts;
                for (const auto& [k, member] : v.items()) {
                    const std::string p = childPath(path, k);
                    if (member.is_null()) {
                        notCarried_.push_back(dotted(p));
                        continue;
                    }
                    parts.push_back(project::tomlKey(k) + " = " + inlineValue(member, p));
                }
                // An object whose members are all null still gives "{}".
                return parts.empty() ? "{}" : "{ " + util::join(parts, ", ") + " }";
            }
            case Json::value_t::array: {
                std::vector<std::string> parts;
                std::size_t i = 0;
                for (const auto& e : v) {
                    const std::string p = childPath(path, std::to_string(i++));
                    if (e.is_null()) {
                        notCarried_.push_back(dotted(p));
                        continue;
                    }
                    parts.push_back(inlineValue(e, p));
                }
                return "[" + util::join(parts, ", ") + "]";
            }
            // Nulls are handled by every caller before it gets here.
            default: return "";
        }
    }

    // An array one element a line, each after its own comments.
    void multiLineArray(const std::string& key, const Json& v, const std::string& path) {
        // The array's own trailing comment goes on the line that opens it.
        out_ += key + " = [" + trailing(path) + "\n";
        std::size_t i = 0;
        for (const auto& e : v) {
            const std::string p = childPath(path, std::to_string(i++));
            commentsBefore(p, "    ");
            if (e.is_null()) {
                notCarried_.push_back(dotted(p));
                out_ += "    # null (TOML has no null: left out)\n";
                continue;
            }
            // Each element ends with a comma; TOML accepts one before the closing bracket.
            out_ += "    " + inlineValue(e, p) + "," + trailing(p) + "\n";
        }
        // Comments that ended the JSON array stay inside the brackets, indented.
        auto end = c_.atEnd.find(path);
        if (end != c_.atEnd.end()) comments(end->second, "    ");
        out_ += "]\n";
    }

    void plainMember(const std::string& k, const Json& v, const std::string& path, const std::string& shown) {
        commentsBefore(path);
        const std::string key = project::tomlKey(k);
        // Only the top-level "$schema" matches, since a nested path would contain the separator.
        if (path == "$schema") {
            out_ += "# " + util::quote(k) + " = " + inlineValue(v, path) +
                    " (the JSON editor's schema; TOML has no use for it)\n";
            return;
        }
        if (v.is_null()) {
            notCarried_.push_back(shown);
            out_ += "# " + key + " = null (not carried: TOML has no null, so the key is left out)\n";
            return;
        }
        if (v.is_array() && !v.empty()) {
            const std::string one = key + " = " + inlineValue(v, path);
            // Switches to one element per line when the inline form is over 100 characters or
            // anything inside has a comment, so each comment has a line to stand on.
            if (one.size() > 100 || hasInnerComments(path)) {
                multiLineArray(key, v, path);
                return;
            }
        }
        out_ += key + " = " + inlineValue(v, path) + trailing(path) + "\n";
    }

    void body(const Json& obj, const std::string& path, const std::string& header) {
        // The first pass writes plain values and the second writes tables. TOML assigns any key
        // after a header to that table, so the plain values must come first.
        for (const auto& [k, v] : obj.items()) {
            if (isBlock(v)) continue;
            const std::string p = childPath(path, k);
            plainMember(k, v, p, header.empty() ? project::tomlKey(k) : header + "." + project::tomlKey(k));
        }
        for (const auto& [k, v] : obj.items()) {
            if (!isBlock(v)) continue;
            const std::string p = childPath(path, k);
            const std::string name = header.empty() ? project::tomlKey(k) : header + "." + project::tomlKey(k);
            if (v.is_object()) {
                // A header is skipped only when it would carry nothing: every member is a table,
                // and the object has no comments of its own and none at its end.
                if (onlyBlocks(v) && !hasOwnComments(p) && (c_.atEnd.count(p) == 0 || c_.atEnd.at(p).empty())) {
                    // [env] before [env.staging] says nothing.
                    body(v, p, name);
                    continue;
                }
                // A blank line separates each table from what came before it.
                if (!out_.empty()) out_ += "\n";
                commentsBefore(p);
                out_ += "[" + name + "]" + trailing(p) + "\n";
                body(v, p, name);
                endComments(p);
                continue;
            }
            std::size_t i = 0;
            // One [[name]] block per element; comments that stood before the whole array precede
            // the first block.
            for (const auto& e : v) {
                const std::string ep = childPath(p, std::to_string(i));
                if (!out_.empty()) out_ += "\n";
                if (i == 0) commentsBefore(p);
                commentsBefore(ep);
                out_ += "[[" + name + "]]" + trailing(ep) + "\n";
                body(e, ep, name);
                endComments(ep);
                ++i;
            }
            if (i > 0) {
                auto it = c_.after.find(p);
                // The array's trailing comment has no closing line in TOML, so it is written as
                // its own line after the last element.
                if (it != c_.after.end() && !it->second.empty()) out_ += "# " + it->second + "\n";
            }
            endComments(p);
        }
    }
};

}  // namespace

util::Result<JsonConfig> decodeWranglerJson(const std::string& text, const std::string& fileName) {
    JsonConfig out;
    Scanner scanner(text, out);
    scanner.run();
    // Reported before parsing, with a position in the original text.
    if (scanner.tooDeep) {
        return util::fail(fileName + ":" + lineColumn(text, scanner.stoppedAt) + ": nesting deeper than " +
                          std::to_string(project::kMaxTomlNesting) + " levels");
    }
    try {
        // The two trailing arguments keep exceptions on and have nlohmann skip comments; the
        // trailing commas are already gone from clean.
        out.doc = Json::parse(scanner.clean, nullptr, true, true);
    } catch (const nlohmann::json::parse_error& e) {
        return util::fail(parseErrorText(fileName, e.what()));
    }
    if (!out.doc.is_object()) return util::fail(fileName + ": the configuration is not a JSON object");
    // The scanner stops at the first thing it cannot follow; the decoded
    // document is bounded too before anything recurses into it.
    if (nestsDeeper(out.doc, project::kMaxTomlNesting)) {
        return util::fail(fileName + ": nesting deeper than " + std::to_string(project::kMaxTomlNesting) + " levels");
    }
    return out;
}

util::Result<toml::table> jsonToToml(const nlohmann::ordered_json& doc, const std::string& fileName) {
    toml::table out;
    std::string error;
    // Top-level nulls are left out, and the first failing member ends the conversion with its
    // message.
    for (const auto& [k, v] : doc.items()) {
        if (!insertValue(out, k, v, error)) return util::fail(fileName + ": " + error);
    }
    return out;
}

std::string jsonConfigTomlText(const JsonConfig& config, std::vector<std::string>& notCarried) {
    // Each call builds a fresh writer, so output does not carry over between calls, while
    // notCarried keeps what it already held.
    return TomlWriter(config, notCarried).write();
}

}  // namespace wrangler
