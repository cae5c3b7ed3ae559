/*
 * Reads a wrangler configuration in any of its three forms and yields both the project record and
 * a migration's view of what the file declared. JSON text is decoded, stripped of "$schema",
 * converted to a toml table and written back out as TOML text, so the oakhollow reader only ever
 * parses TOML; TOML text is parsed once for its table and handed to the reader unchanged.
 * decodeWranglerConfig then sorts every top-level key and every env.X key into Declared or
 * NotCarried by the shared wrangler key lists. DetectWranglerConfig picks the file in a folder,
 * ParseWranglerConfig serves one given path, and keepAside moves a file to a name not yet taken.
 */
#include "wrangler/migrate.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#include "project/config_wrangler_keys.hpp"
#include "project/toml_text.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"
#include "wrangler/wrangler_json.hpp"

namespace wrangler {

namespace {

// An environment key is known at either level; "env" itself and the top-level-only keys count only
// when topLevel is true, so a top-level-only key written inside env.X lands in NotCarried.
bool known(const std::string& key, bool topLevel) {
    const auto& env = project::wrangler_keys::kEnvironmentKeys;
    const auto& top = project::wrangler_keys::kTopLevelOnlyKeys;
    if (std::find(env.begin(), env.end(), key) != env.end()) return true;
    return topLevel && (key == "env" || std::find(top.begin(), top.end(), key) != top.end());
}

bool isJson(const std::string& fileName) {
    return util::endsWith(fileName, ".json") || util::endsWith(fileName, ".jsonc");
}

// The decoded document and the text the reader reads: the file itself for
// TOML, the document written by toml++ for JSON.
struct Decoded {
    toml::table doc;
    std::string readerText;
};

// doc is what the migration inspects; readerText is what parseOakhollowText reads. For JSON,
// readerText is the toml_formatter output of the converted table, so any position the reader
// reports points into that written text, not into the JSON file.
util::Result<Decoded> decodeDocument(const std::string& text, const std::string& fileName) {
    Decoded out;
    if (isJson(fileName)) {
        auto json = decodeWranglerJson(text, fileName);
        if (!json) return util::fail(json.error());
        // "$schema" points an editor at wrangler's schema; it configures nothing.
        json->doc.erase("$schema");
        auto table = jsonToToml(json->doc, fileName);
        if (!table) return util::fail(table.error());
        out.doc = std::move(*table);
        std::ostringstream written;
        written << toml::toml_formatter(out.doc);
        out.readerText = written.str();
        return out;
    }
    auto doc = project::parseTomlText(text, fileName);
    if (!doc) return util::fail(doc.error());
    out.doc = std::move(*doc);
    out.readerText = text;
    return out;
}

}  // namespace

// Existence is the only test: the first name in kWranglerConfigFiles order whose lstat succeeds
// wins, so with both wrangler.json and wrangler.toml present the JSON file is chosen.
std::string wranglerConfigIn(const std::string& dir) {
    for (const char* name : kWranglerConfigFiles) {
        struct stat st {};
        if (::lstat(util::joinPath(dir, name).c_str(), &st) == 0) return name;
    }
    return "";
}

// The text is decoded into a table for the key listing and also parsed by the project reader; a
// failure in either step fails the whole decode.
util::Result<WranglerConfig> decodeWranglerConfig(const std::string& text, const std::string& fileName) {
    auto decoded = decodeDocument(text, fileName);
    if (!decoded) return util::fail(decoded.error());
    // The reader's positions would name the written TOML, not the JSON file:
    // for JSON, unknown keys are reported by the migration alone.
    auto cfg = project::parseOakhollowText(decoded->readerText, fileName,
                                           isJson(fileName) ? project::UnknownKeys::Quiet : project::UnknownKeys::Warn);
    if (!cfg) return util::fail(cfg.error());
    WranglerConfig out;
    out.File = fileName;
    const toml::table& doc = decoded->doc;
    // The record's own pass applied the entry-point and name defaults; the
    // migration names what the file said.
    out.Name = doc["name"].value_or(std::string());
    out.Main = doc["main"].value_or(std::string());
    for (const auto& [k, v] : doc) {
        const std::string key(k.str());
        // An "env" that is not a table falls through to the top-level branch; an environment body
        // that is not a table is skipped and appears in neither list.
        if (key == "env" && v.is_table()) {
            for (const auto& [e, body] : *v.as_table()) {
                if (!body.is_table()) continue;
                for (const auto& [ek, ev] : *body.as_table()) {
                    const std::string path = "env." + std::string(e.str()) + "." + std::string(ek.str());
                    (known(std::string(ek.str()), false) ? out.Declared : out.NotCarried).push_back(path);
                }
            }
            continue;
        }
        (known(key, true) ? out.Declared : out.NotCarried).push_back(key);
    }
    out.Config = std::move(*cfg);
    // The reader filled in a default entry point; clearing it when the file gave none keeps the
    // record as empty as the file, and mainBundleArgs then falls back to "src/index.ts".
    if (out.Main.empty()) out.Config.Main = "";
    return out;
}

util::Result<WranglerConfig> decodeWranglerToml(const std::string& text) {
    return decodeWranglerConfig(text, "wrangler.toml");
}

util::Result<WranglerConfig> DetectWranglerConfig(const std::string& dir) {
    const std::string file = wranglerConfigIn(dir);
    if (file.empty()) {
        return util::fail("no wrangler configuration (wrangler.json, wrangler.jsonc or wrangler.toml) found in " + dir);
    }
    auto content = util::readFile(util::joinPath(dir, file));
    if (!content) return util::wrapErr("failed to read " + file, content.error());
    auto cfg = decodeWranglerConfig(*content, file);
    if (!cfg) return util::wrapErr("failed to parse " + file, cfg.error());
    return cfg;
}

// Dispatch is by base name: TOML goes straight to ParseOakhollowToml with the full path, while
// JSON is decoded and read Quiet because positions would name the written TOML; no Declared or
// NotCarried lists are built here.
util::Result<project::OakhollowConfig> ParseWranglerConfig(const std::string& path) {
    const std::string file = util::baseName(path);
    if (!isJson(file)) return project::ParseOakhollowToml(path);
    auto content = util::readFile(path);
    if (!content) return util::wrapErr("failed to read " + file, content.error());
    auto decoded = decodeDocument(*content, file);
    if (!decoded) return util::fail(decoded.error());
    return project::parseOakhollowText(decoded->readerText, file, project::UnknownKeys::Quiet);
}

// With path "wrangler.toml" and suffix ".bak" the names tried are "wrangler.toml.bak", then
// "wrangler.toml.bak.1", ".bak.2" and so on; a failed rename reports errno through osError.
util::Result<std::string> keepAside(const std::string& path, const std::string& suffix) {
    std::string aside = path + suffix;
    for (int n = 1; util::pathExists(aside); ++n) aside = path + suffix + "." + std::to_string(n);
    if (std::rename(path.c_str(), aside.c_str()) != 0) return util::fail(util::osError("rename", path, errno));
    return aside;
}

}  // namespace wrangler
