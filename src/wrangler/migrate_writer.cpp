/*
 * Builds oakhollow.toml text from a main wrangler configuration and those of its services by
 * editing the source lines rather than re-serialising, so comments and layout carry over. Each
 * source becomes TOML text (JSON via jsonConfigTomlText), which toml++ parses for meaning and
 * Lexer splits into items that carry line spans and key paths. Document records every edit in
 * per-line maps (commented lines, reason notes, replacements, insertions) and text() applies them
 * all in one pass. writeMigratedProject calls decode, commentOutUnknown and rebase on each
 * document, then writeOmits for the main worker or nestUnderServices for a service, and finally
 * parses the joined text again, failing if it no longer reads.
 */
#include "wrangler/migrate_writer.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "project/toml_text.hpp"

#include "project/config.hpp"
#include "project/config_wrangler_keys.hpp"
#include "util/strings.hpp"
#include "wrangler/wrangler_json.hpp"

namespace wrangler {
namespace {

using Path = std::vector<std::string>;

constexpr const char* kUnknownReason = "unknown to wrangler and oakhollow";
constexpr const char* kServiceEnvReason =
    "a service's own environments are not read: the project's [env.X] blocks apply to every worker";

// One header line or one `key = value` (which may run over several lines)
// of a TOML text.
struct Item {
    // True for both "[x]" and "[[x]]" lines; arrayHeader then tells the two apart.
    bool header = false;
    bool arrayHeader = false;
    std::size_t first = 0;  // 0-based lines, both included
    std::size_t last = 0;
    Path path;              // the header's key, or the table's key + the value's key
    std::size_t rest = 0;   // header: where the line goes on after its closing bracket
    // Under "[build]", "cwd = ..." gets path {"build","cwd"} and table 1; "env.staging.name = ..."
    // before any header gets path {"env","staging","name"} and table 0.
    std::size_t table = 0;  // key-value: how many leading segments of path name its table
};

// Splits a TOML text (already known to decode) into its items.
class Lexer {
public:
    // Only a reference is kept, so the text must outlive the lexer; Document builds one and calls
    // items() on its own member at once.
    explicit Lexer(const std::string& text) : t_(text) {}

    // Walks the text once, character by character; table remembers the last header's path so each
    // following key-value is prefixed with it. It relies on the text already decoding, so quotes
    // and brackets balance.
    std::vector<Item> items() {
        std::vector<Item> out;
        Path table;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i_;
            } else if (c == '\n') {
                newline();
            } else if (c == '#') {
                toLineEnd();
            } else if (c == '[') {
                Item item;
                item.header = true;
                item.first = line_;
                item.arrayHeader = i_ + 1 < t_.size() && t_[i_ + 1] == '[';
                i_ += item.arrayHeader ? 2 : 1;
                // key stops at the first ']'; the following skip passes over the one or two
                // closing brackets, and rest is the column just after them, which
                // nestUnderServices uses to keep a trailing comment when it rewrites the header.
                item.path = key(']');
                i_ += item.arrayHeader ? 2 : 1;
                item.rest = i_ - lineStart_;
                toLineEnd();
                item.last = line_;
                table = item.path;
                out.push_back(std::move(item));
            } else {
                Item item;
                item.first = line_;
                item.path = table;
                item.table = table.size();
                // Dotted segments extend the table path: "a.b = 1" under "[x]" gives
                // {"x","a","b"}.
                for (auto& segment : key('=')) item.path.push_back(std::move(segment));
                if (i_ < t_.size() && t_[i_] == '=') ++i_;
                // A value may run over several lines, so last is taken only after it has been
                // consumed.
                value();
                toLineEnd();
                item.last = line_;
                out.push_back(std::move(item));
            }
        }
        return out;
    }

private:
    const std::string& t_;
    std::size_t i_ = 0;
    std::size_t line_ = 0;
    std::size_t lineStart_ = 0;

    void newline() {
        ++i_;
        ++line_;
        lineStart_ = i_;
    }
    void toLineEnd() {
        while (i_ < t_.size() && t_[i_] != '\n') ++i_;
    }

    // A dotted key up to stop (not consumed).
    Path key(char stop) {
        Path out;
        std::string segment;
        // Stopping at a newline as well keeps a malformed line from swallowing the next one.
        while (i_ < t_.size() && t_[i_] != stop && t_[i_] != '\n') {
            const char c = t_[i_];
            // Quotes are dropped from a quoted segment; in a basic string the backslash is skipped
            // and the character after it is kept as written, which is enough for comparing keys.
            if (c == '"' || c == '\'') {
                ++i_;
                while (i_ < t_.size() && t_[i_] != c && t_[i_] != '\n') {
                    if (c == '"' && t_[i_] == '\\' && i_ + 1 < t_.size()) ++i_;
                    segment += t_[i_++];
                }
                ++i_;
            } else if (c == '.') {
                out.push_back(std::move(segment));
                segment.clear();
                ++i_;
            } else if (c == ' ' || c == '\t') {
                ++i_;
            } else {
                segment += c;
                ++i_;
            }
        }
        // The last segment is pushed even when empty, so a key always yields at least one segment.
        out.push_back(std::move(segment));
        return out;
    }

    void string() {
        const char q = t_[i_];
        // Three quotes in a row open a multi-line string, which closes only at three quotes of the
        // same kind.
        const bool multi = t_.compare(i_, 3, std::string(3, q)) == 0;
        const std::string close = multi ? std::string(3, q) : std::string(1, q);
        i_ += close.size();
        while (i_ < t_.size() && t_.compare(i_, close.size(), close) != 0) {
            // In a basic string the backslash is skipped together with the character after it, so
            // an escaped quote cannot close the string.
            if (q == '"' && t_[i_] == '\\') ++i_;
            if (i_ < t_.size() && t_[i_] == '\n') {
                // Newlines inside multi-line strings still advance line_ and lineStart_, so later
                // items keep correct line numbers.
                newline();
            } else {
                ++i_;
            }
        }
        i_ += close.size();
        // A multi-line string may end with up to two more quotes of its kind.
        while (multi && i_ < t_.size() && t_[i_] == q) ++i_;
    }

    // A value: to the end of its line once every bracket it opens is closed.
    void value() {
        // depth counts open brackets and braces, so an array or inline table spread over several
        // lines stays one item; strings and comments are skipped whole so a bracket inside them
        // does not count.
        int depth = 0;
        while (i_ < t_.size()) {
            const char c = t_[i_];
            if (c == '"' || c == '\'') {
                string();
            } else if (c == '[' || c == '{') {
                ++depth;
                ++i_;
            } else if (c == ']' || c == '}') {
                --depth;
                ++i_;
            } else if (c == '#') {
                toLineEnd();
            } else if (c == '\n') {
                if (depth <= 0) return;
                newline();
            } else {
                ++i_;
            }
        }
    }
};

bool listed(const std::string& key, const std::string_view* begin, const std::string_view* end) {
    return std::find(begin, end, key) != end;
}

bool environmentKey(const std::string& key) {
    const auto& keys = project::wrangler_keys::kEnvironmentKeys;
    return listed(key, keys.data(), keys.data() + keys.size());
}

// Environment keys are also valid at top level, where they act as the defaults.
bool topLevelKey(const std::string& key) {
    const auto& keys = project::wrangler_keys::kTopLevelOnlyKeys;
    return key == "env" || environmentKey(key) || listed(key, keys.data(), keys.data() + keys.size());
}

// How many leading segments of path name the key that is unknown, or 0
// when every key of it is known.
std::size_t unknownDepth(const Path& path) {
    // Worked cases: {"foo","x"} with foo unknown gives 1, so the whole "foo" table is reported;
    // {"env","staging","foo"} with foo not an environment key gives 3; {"env"} and
    // {"env","staging"} give 0 because only an environment's own keys are judged.
    if (path.empty()) return 0;
    if (path[0] != "env") return topLevelKey(path[0]) ? 0 : 1;
    if (path.size() < 3) return 0;
    return environmentKey(path[2]) ? 0 : 3;
}

// Each segment goes through project::tomlKey before the segments are joined with "."; n limits how
// many leading segments are used.
std::string dotted(const Path& path, std::size_t n = std::string::npos) {
    std::string out;
    for (std::size_t i = 0; i < path.size() && i < n; ++i) {
        if (!out.empty()) out += ".";
        out += project::tomlKey(path[i]);
    }
    return out;
}

// With dir "api": "./src/index.ts" becomes "api/src/index.ts", "/abs/x" stays "/abs/x", and "./"
// or "." becomes "api"; an empty dir leaves path unchanged.
std::string joinDir(const std::string& dir, const std::string& path) {
    if (dir.empty() || path.empty() || path[0] == '/') return path;
    std::string rest = path;
    while (util::startsWith(rest, "./")) rest.erase(0, 2);
    return rest.empty() || rest == "." ? dir : dir + "/" + rest;
}

// Paths wrangler reads relative to its configuration file, as table path +
// key (an environment's own are matched without its "env.X").
const std::vector<Path>& pathKeys() {
    static const std::vector<Path> keys = {
        {"main"},           {"tsconfig"},     {"base_dir"},           {"assets", "directory"},
        {"site", "bucket"}, {"build", "cwd"}, {"build", "watch_dir"}, {"d1_databases", "migrations_dir"}};
    return keys;
}

std::string sourceName(const MigrationSource& s) {
    return s.dir.empty() ? s.file : s.dir + "/" + s.file;
}

// The text of one worker's configuration being turned into part of
// oakhollow.toml.
class Document {
public:
    // source_ is only a reference, so the MigrationSource must outlive the document; shownName
    // prefixes every reported key ("" for the main worker, "<dir>: " for a service).
    Document(const MigrationSource& source, std::string text, std::string shownName)
        : source_(source), text_(std::move(text)), shown_(std::move(shownName)) {}

    util::Result<void> decode() {
        const std::string name = source_.dir.empty() ? source_.file : source_.dir + "/" + source_.file;
        auto doc = project::parseTomlText(text_, name);
        if (!doc) return util::fail(doc.error());
        doc_ = std::move(*doc);
        // A trailing newline leaves an empty last piece; dropping it stops text() from adding a
        // blank line, and lines_ indices match the Lexer's line numbers since both count '\n'.
        lines_ = util::split(text_, "\n");
        if (!lines_.empty() && lines_.back().empty()) lines_.pop_back();
        items_ = Lexer(text_).items();
        return util::ok();
    }

    const toml::table& doc() const { return doc_; }

    // reported removes duplicates: an unknown "[foo]" and its three keys all map to "foo" and are
    // listed once. For a service, every item under env is commented at depth min(size, 2), so
    // "[env.staging]" and each key in it report "env.staging", and a bare "[env]" reports "env".
    void commentOutUnknown(std::vector<std::string>& notCarried, bool service) {
        std::set<std::string> reported;
        for (const Item& item : items_) {
            std::size_t depth = unknownDepth(item.path);
            std::string reason = kUnknownReason;
            if (service && !item.path.empty() && item.path[0] == "env") {
                depth = std::min<std::size_t>(item.path.size(), 2);
                reason = kServiceEnvReason;
            }
            if (depth == 0) continue;
            commentOut(item, reason);
            const std::string key = shown_ + dotted(item.path, depth);
            if (reported.insert(key).second) notCarried.push_back(key + " (" + reason + ")");
        }
    }

    // Paths made relative to the project root, and the defaults that
    // depended on the configuration's folder written out.
    void rebase() {
        if (source_.dir.empty()) return;
        for (const Item& item : items_) {
            if (item.header || item.first != item.last || commented_.count(item.first)) continue;
            Path path = item.path;
            if (path.size() > 2 && path[0] == "env") path.erase(path.begin(), path.begin() + 2);
            if (std::find(pathKeys().begin(), pathKeys().end(), path) == pathKeys().end()) continue;
            rebaseLine(item.first);
        }
        // wrangler takes a D1 database's migrations from "migrations" beside
        // its configuration and runs a custom build there.
        for (std::size_t n = 0; n < items_.size(); ++n) {
            const Item& item = items_[n];
            if (!item.header) continue;
            Path path = item.path;
            if (path.size() > 2 && path[0] == "env") path.erase(path.begin(), path.begin() + 2);
            std::string key, value;
            // Each "[[d1_databases]]" (top level or in an environment) without its own
            // migrations_dir gets one pointing at the worker's "migrations" folder; a "[build]"
            // without cwd gets the worker's folder.
            if (path == Path{"d1_databases"} && item.arrayHeader) {
                key = "migrations_dir";
                value = joinDir(source_.dir, "migrations");
            } else if (path == Path{"build"} && !item.arrayHeader) {
                key = "cwd";
                value = source_.dir;
            } else {
                continue;
            }
            bool has = false;
            // Only keys written directly under this header count, since the scan stops at the next
            // header; the new key goes right after the header line, so it becomes the table's
            // first key.
            for (std::size_t m = n + 1; m < items_.size() && !items_[m].header; ++m) {
                if (items_[m].path.size() == item.path.size() + 1 && items_[m].path.back() == key) has = true;
            }
            if (!has) insertAfter_[item.first].push_back(key + " = " + project::tomlQuote(value));
        }
    }

    // `omit` in every [env.X] that needs one; returns the [env.X] blocks the
    // text has no header for, to be added after it. An environment written
    // as an inline table cannot take another key.
    util::Result<std::string> writeOmits() {
        std::string appended;
        const toml::table* envs = doc_["env"].as_table();
        if (!envs) return appended;
        std::vector<std::string> top;
        for (const auto& [k, v] : doc_) {
            if (k.str() != "env") top.emplace_back(k.str());
        }
        for (const auto& [name, body] : *envs) {
            const toml::table* env = body.as_table();
            if (!env) continue;
            std::vector<std::string> own;
            for (const auto& [k, v] : *env) own.emplace_back(k.str());
            const auto omit = omittedKeys(top, own);
            if (omit.empty()) continue;
            // Failing, instead of skipping, keeps an environment from silently inheriting keys
            // that wrangler would not give it.
            if (envs->is_inline() || env->is_inline()) {
                return util::fail(sourceName(source_) + ": environment " + util::quote(std::string(name.str())) +
                                  " is an inline table, which cannot take omit = [...]; write it as an [env." +
                                  std::string(name.str()) + "] table and migrate again");
            }
            std::vector<std::string> quoted;
            quoted.reserve(omit.size());
            for (const auto& k : omit) quoted.push_back(project::tomlQuote(k));
            const std::string line = "omit = [" + util::join(quoted, ", ") + "]";
            const Path header = {"env", std::string(name.str())};
            auto it = std::find_if(items_.begin(), items_.end(),
                                   [&](const Item& i) { return i.header && !i.arrayHeader && i.path == header; });
            // An environment given with dotted keys ("env.staging.name = ...",
            // or "staging.name" under [env]) gets its omit the same way.
            auto dottedKey = std::find_if(items_.begin(), items_.end(), [&](const Item& i) {
                // table < 2 means the key sits at top level ("env.staging.name", table 0) or under
                // "[env]" ("staging.name", table 1); the segments from table to 2 then give
                // "env.staging.omit = [...]" or "staging.omit = [...]", which stays in the same
                // table.
                return !i.header && i.table < 2 && i.path.size() > 2 && i.path[0] == header[0] &&
                       i.path[1] == header[1];
            });
            if (it != items_.end()) {
                insertAfter_[it->first].push_back(line);
            } else if (dottedKey != items_.end()) {
                const Path key(dottedKey->path.begin() + dottedKey->table, dottedKey->path.begin() + 2);
                insertAfter_[dottedKey->last].push_back(dotted(key) + "." + line);
            } else {
                appended += "\n[" + dotted(header) + "]\n" + line + "\n";
            }
        }
        return appended;
    }

    // Every header moved under the worker's [[services]] entry.
    void nestUnderServices() {
        for (const Item& item : items_) {
            if (!item.header || commented_.count(item.first)) continue;
            const std::string open = item.arrayHeader ? "[[" : "[";
            const std::string close = item.arrayHeader ? "]]" : "]";
            replaced_[item.first] =
                open + "services." + dotted(item.path) + close + lines_[item.first].substr(item.rest);
        }
    }

    // For each line: its reason note, then the line or its replacement (prefixed "# " when
    // commented out), then anything inserted after it, in insertion order.
    std::string text() const {
        std::string out;
        for (std::size_t n = 0; n < lines_.size(); ++n) {
            auto reason = reasons_.find(n);
            if (reason != reasons_.end()) out += "# (not carried: " + reason->second + ")\n";
            auto line = replaced_.find(n);
            const std::string& text = line != replaced_.end() ? line->second : lines_[n];
            out += commented_.count(n) ? "# " + text + "\n" : text + "\n";
            auto after = insertAfter_.find(n);
            if (after != insertAfter_.end()) {
                for (const auto& added : after->second) out += added + "\n";
            }
        }
        return out;
    }

private:
    const MigrationSource& source_;
    std::string text_;
    std::string shown_;
    toml::table doc_;
    std::vector<std::string> lines_;
    std::vector<Item> items_;
    std::set<std::size_t> commented_;
    std::map<std::size_t, std::string> reasons_;
    std::map<std::size_t, std::string> replaced_;
    std::map<std::size_t, std::vector<std::string>> insertAfter_;

    void commentOut(const Item& item, const std::string& reason) {
        // The note is written only when the line above is not already commented, so a run such as
        // an unknown table followed by its keys shows a single reason.
        if (item.first == 0 || !commented_.count(item.first - 1)) reasons_[item.first] = reason;
        for (std::size_t n = item.first; n <= item.last && n < lines_.size(); ++n) commented_.insert(n);
    }

    // `key = "path"` with the path joined to the worker's folder.
    void rebaseLine(std::size_t n) {
        const std::string& line = lines_[n];
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return;
        std::size_t at = line.find_first_not_of(" \t", eq + 1);
        if (at == std::string::npos || (line[at] != '"' && line[at] != '\'')) return;
        const char q = line[at];
        std::size_t end = at + 1;
        while (end < line.size() && line[end] != q) end += (q == '"' && line[end] == '\\') ? 2 : 1;
        if (end >= line.size()) return;
        try {
            const toml::table one = toml::parse("v = " + line.substr(at, end + 1 - at));
            const std::string value = one["v"].value_or(std::string());
            replaced_[n] = line.substr(0, at) + project::tomlQuote(joinDir(source_.dir, value)) + line.substr(end + 1);
        } catch (const toml::parse_error&) {
        }
    }
};

// The source as TOML text: a JSON file written as TOML first.
util::Result<std::string> tomlTextOf(const MigrationSource& s, std::vector<std::string>& notCarried,
                                     const std::string& shown) {
    // TOML text is returned unchanged. A JSON null has no TOML form, so each key it drops is
    // reported with the worker's prefix.
    if (!util::endsWith(s.file, ".json") && !util::endsWith(s.file, ".jsonc")) return s.text;
    auto decoded = decodeWranglerJson(s.text, sourceName(s));
    if (!decoded) return util::fail(decoded.error());
    std::vector<std::string> nulls;
    std::string text = jsonConfigTomlText(*decoded, nulls);
    for (const auto& key : nulls) notCarried.push_back(shown + key + " (TOML has no null)");
    return text;
}

}  // namespace

// The result follows the order of kNonInheritedKeys, not of the inputs: with top keys
// {"name","vars"} and env keys {"name"}, it is {"vars"} when "vars" is in that list, and empty
// otherwise.
std::vector<std::string> omittedKeys(const std::vector<std::string>& topKeys, const std::vector<std::string>& envKeys) {
    std::vector<std::string> out;
    for (std::string_view key : project::wrangler_keys::kNonInheritedKeys) {
        const std::string k(key);
        const bool top = std::find(topKeys.begin(), topKeys.end(), k) != topKeys.end();
        const bool own = std::find(envKeys.begin(), envKeys.end(), k) != envKeys.end();
        if (top && !own) out.push_back(k);
    }
    return out;
}

// The main worker is written first and the services after it in the given order; a service without
// a string name fails the whole migration.
util::Result<WrittenProject> writeMigratedProject(const MigrationSource& main,
                                                  const std::vector<MigrationSource>& services) {
    WrittenProject out;
    auto mainText = tomlTextOf(main, out.notCarried, "");
    if (!mainText) return util::fail(mainText.error());
    Document top(main, *mainText, "");
    if (auto decoded = top.decode(); !decoded) return util::fail(decoded.error());
    top.commentOutUnknown(out.notCarried, false);
    top.rebase();
    const auto appended = top.writeOmits();
    if (!appended) return util::fail(appended.error());

    const std::string name = sourceName(main);
    if (!top.doc()["name"].is_string()) {
        out.notes.push_back(name + " has no top-level name: oakhollow.toml has none either (set one before deploying)");
    }
    if (!top.doc()["compatibility_date"]) {
        out.notes.push_back("No compatibility_date in " + name +
                            ": left out, so wrangler takes the newest its runtime supports, as before");
    }

    // The new "[env.X]" blocks go after the main text and before the first "[[services]]", so they
    // cannot be read as part of a service entry.
    out.text = "# Migrated by oakhollow from " + name + ".\n" + top.text() + *appended;
    for (const MigrationSource& service : services) {
        const std::string shown = service.dir + ": ";
        std::vector<std::string> notCarried;
        auto text = tomlTextOf(service, notCarried, shown);
        if (!text) return util::fail(text.error());
        Document doc(service, *text, shown);
        if (auto decoded = doc.decode(); !decoded) return util::fail(decoded.error());
        if (!doc.doc()["name"].is_string()) {
            return util::fail(sourceName(service) + " has no name: a service of the project needs one");
        }
        doc.commentOutUnknown(notCarried, true);
        doc.rebase();
        doc.nestUnderServices();
        // The worker keeps the name it is deployed under.
        const std::string workerName = doc.doc()["name"].value_or(std::string());
        out.text += "\n# The worker in " + service.dir + " (from its " + service.file +
                    ")\n[[services]]\nworker_name = " + project::tomlQuote(workerName) + "\n" + doc.text();
        out.notCarried.insert(out.notCarried.end(), notCarried.begin(), notCarried.end());
    }
    // The joined text is parsed again so a combination of edits that breaks TOML is reported here
    // rather than written.
    if (auto back = project::parseTomlText(out.text, "oakhollow.toml"); !back) {
        return util::fail("the written oakhollow.toml would not read back (" + back.error().message() +
                          "): this shape of " + name + " is not supported yet");
    }
    return out;
}

}  // namespace wrangler
