#include "project/config.hpp"

#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <re2/re2.h>

#include "project/toml_pattern.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace project {
namespace {

// Decodes the UTF-8 rune starting at s[i]; invalid sequences give
// (U+FFFD, 1), as Go's decoder does.
std::pair<char32_t, size_t> decodeRune(const std::string& s, size_t i) {
    char32_t cp = 0;
    const size_t len = util::decodeUtf8(s, i, cp);
    return len == 0 ? std::pair<char32_t, size_t>{0xFFFD, 1} : std::pair<char32_t, size_t>{cp, len};
}

bool isUnicodeSpace(char32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return r >= 0x2000 && r <= 0x200A;
    }
}

// Strips leading and trailing white space, Unicode spaces included, so list
// items written with non-breaking spaces around them still come out clean.
std::string trimSpace(const std::string& s) {
    size_t begin = 0;
    while (begin < s.size()) {
        auto [r, n] = decodeRune(s, begin);
        if (!isUnicodeSpace(r)) break;
        begin += n;
    }
    size_t end = s.size();
    while (end > begin) {
        // Find the last rune: step back over at most three continuation bytes.
        size_t n = 1;
        char32_t r = 0xFFFD;
        for (size_t k = 1; k <= 4 && k <= end - begin; ++k) {
            const auto c = static_cast<unsigned char>(s[end - k]);
            if ((c & 0xC0) != 0x80) {
                auto [cp, len] = decodeRune(s, end - k);
                if (len == k) r = cp, n = k;
                break;
            }
        }
        if (!isUnicodeSpace(r)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

std::string trimQuotes(const std::string& s) {
    const size_t begin = s.find_first_not_of('"');
    if (begin == std::string::npos) return "";
    const size_t end = s.find_last_not_of('"');
    return s.substr(begin, end - begin + 1);
}

// The first line-start `key = "value"` in content; empty when none.
std::string extractTomlString(const std::string& content, const std::string& key) {
    const RE2& re = cachedPattern("(?m)^" + RE2::QuoteMeta(key) + R"re(\s*=\s*"([^"]*)")re");
    std::string value;
    if (!RE2::PartialMatch(content, re, &value)) return "";
    return value;
}

// The first line-start `key = [a, "b", ...]`: items split at commas, trimmed
// of white space and surrounding quotes, empty items dropped.
std::vector<std::string> extractTomlStringList(const std::string& content, const std::string& key) {
    const RE2& re = cachedPattern("(?m)^" + RE2::QuoteMeta(key) + R"re(\s*=\s*\[([^\]]*)\])re");
    std::string inner;
    std::vector<std::string> items;
    if (!RE2::PartialMatch(content, re, &inner)) return items;
    for (const std::string& piece : util::split(inner, ",")) {
        std::string item = trimQuotes(trimSpace(piece));
        if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
}

// The first line-start `key = <digits>`; 0 when none or when the number does
// not fit in 64 bits.
int64_t extractTomlInt(const std::string& content, const std::string& key) {
    const RE2& re = cachedPattern("(?m)^" + RE2::QuoteMeta(key) + R"re(\s*=\s*(\d+))re");
    std::string digits;
    if (!RE2::PartialMatch(content, re, &digits)) return 0;
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
    return value;
}

// Bodies of every block whose header matches headerPattern, in file order.
// A body starts after the header's line break and ends before the first
// line break that is followed by '[' (or at the end of the text). The next
// search starts where the body ended, so back-to-back blocks are all found.
std::vector<std::string> findBlocks(const std::string& content, const std::string& headerPattern) {
    const RE2& re = cachedPattern("(?s)" + headerPattern + R"re(\s*\n(.*?)(?:\n\[|$))re");
    std::vector<std::string> bodies;
    re2::StringPiece text(content);
    re2::StringPiece sub[2];
    size_t pos = 0;
    while (pos <= content.size() && re.Match(text, pos, content.size(), RE2::UNANCHORED, sub, 2)) {
        bodies.emplace_back(sub[1].data(), sub[1].size());
        pos = static_cast<size_t>(sub[1].data() - content.data()) + sub[1].size();
    }
    return bodies;
}

std::string headerPattern(const std::string& header) {
    return RE2::QuoteMeta(header);
}

std::string getenvOrEmpty(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

// Replaces every match of re (group 1 = variable name) with the variable's
// value when it is set and non-empty; leaves the match otherwise.
std::string replaceEnvRefs(const std::string& text, const RE2& re) {
    std::string out;
    re2::StringPiece input(text);
    re2::StringPiece sub[2];
    size_t pos = 0;
    while (pos < text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, sub, 2)) {
        const size_t start = static_cast<size_t>(sub[0].data() - text.data());
        out.append(text, pos, start - pos);
        const std::string value = getenvOrEmpty(std::string(sub[1].data(), sub[1].size()));
        if (value.empty()) {
            out.append(sub[0].data(), sub[0].size());
        } else {
            out += value;
        }
        pos = start + sub[0].size();
    }
    out.append(text, pos, std::string::npos);
    return out;
}

// Expands ${NAME} and then $NAME references to upper-case environment
// variables; unset or empty variables leave the reference as written.
std::string interpolateEnvVars(const std::string& s) {
    const RE2& braced = cachedPattern(R"re(\$\{([A-Z_][A-Z0-9_]*)\})re");
    const RE2& bare = cachedPattern(R"re(\$([A-Z_][A-Z0-9_]*))re");
    return replaceEnvRefs(replaceEnvRefs(s, braced), bare);
}

std::vector<D1Database> parseD1Databases(const std::string& content) {
    std::vector<D1Database> out;
    for (const std::string& body : findBlocks(content, headerPattern("[[d1_databases]]"))) {
        D1Database db{extractTomlString(body, "binding"), extractTomlString(body, "database_name"),
                      extractTomlString(body, "database_id")};
        if (db.Binding.empty()) continue;
        if (db.DatabaseName.empty()) db.DatabaseName = "local-db";
        if (db.DatabaseID.empty()) db.DatabaseID = "oakhollow-local";
        out.push_back(std::move(db));
    }
    return out;
}

// D1 blocks of one deployment environment, e.g. [[env.staging.d1_databases]].
// Unlike the top-level blocks, these need an explicit database_id.
std::vector<D1Database> parseEnvD1Databases(const std::string& content, const std::string& envPrefix) {
    std::vector<D1Database> out;
    const std::string header = R"re(\[\[)re" + RE2::QuoteMeta(envPrefix) + R"re(\.d1_databases\]\])re";
    for (const std::string& body : findBlocks(content, header)) {
        D1Database db{extractTomlString(body, "binding"), extractTomlString(body, "database_name"),
                      extractTomlString(body, "database_id")};
        if (db.Binding.empty() || db.DatabaseID.empty()) continue;
        if (db.DatabaseName.empty()) db.DatabaseName = "local-db";
        out.push_back(std::move(db));
    }
    return out;
}

std::vector<PostgresDatabase> parsePostgresDatabases(const std::string& content) {
    std::vector<PostgresDatabase> out;
    for (const std::string& body : findBlocks(content, headerPattern("[[postgres_databases]]"))) {
        PostgresDatabase db;
        db.Binding = extractTomlString(body, "binding");
        db.ConnectionString = extractTomlString(body, "connection_string");
        db.Schema = extractTomlString(body, "schema");
        db.PoolSize = extractTomlInt(body, "pool_size");
        if (db.Binding.empty() || db.ConnectionString.empty()) continue;
        if (db.PoolSize == 0) db.PoolSize = 10;
        db.ConnectionString = interpolateEnvVars(db.ConnectionString);
        out.push_back(std::move(db));
    }
    return out;
}

std::vector<Service> parseServices(const std::string& content) {
    std::vector<Service> out;
    for (const std::string& body : findBlocks(content, headerPattern("[[services]]"))) {
        Service svc{extractTomlString(body, "name"), extractTomlString(body, "main")};
        if (svc.Name.empty() || svc.Main.empty()) continue;
        out.push_back(std::move(svc));
    }
    return out;
}

std::vector<KVNamespace> parseKVNamespaces(const std::string& content) {
    std::vector<KVNamespace> out;
    for (const std::string& body : findBlocks(content, headerPattern("[[kv_namespaces]]"))) {
        KVNamespace kv{extractTomlString(body, "binding"), extractTomlString(body, "id"),
                       extractTomlString(body, "preview_id")};
        if (kv.Binding.empty()) continue;
        if (kv.ID.empty()) kv.ID = "local-kv";
        out.push_back(std::move(kv));
    }
    return out;
}

std::vector<Queue> parseQueues(const std::string& content) {
    std::vector<Queue> out;
    for (const std::string& body : findBlocks(content, headerPattern("[[queues.producers]]"))) {
        Queue q{extractTomlString(body, "binding"), extractTomlString(body, "queue")};
        if (q.Binding.empty() || q.Name.empty()) continue;
        out.push_back(std::move(q));
    }
    return out;
}

// Generated wrangler.toml files name the bundle dist/worker.js; when the
// project has a source entry, prefer it so the bundler has something to read.
std::string resolveEntryPoint(const std::string& main) {
    if (!main.empty() && main != "dist/worker.js") return main;
    if (util::pathExists("src/index.ts")) return "src/index.ts";
    if (util::pathExists("src/index.js")) return "src/index.js";
    return main.empty() ? "src/index.ts" : main;
}

}  // namespace

OakhollowConfig parseOakhollowText(const std::string& content) {
    OakhollowConfig cfg;
    cfg.CompatibilityDate = "2024-01-01";
    cfg.EnvOverrides["staging"] = parseEnvD1Databases(content, "env.staging");
    cfg.EnvOverrides["production"] = parseEnvD1Databases(content, "env.production");

    cfg.Name = extractTomlString(content, "name");
    cfg.ProjectSlug = extractTomlString(content, "project_slug");
    if (cfg.ProjectSlug.empty()) cfg.ProjectSlug = extractTomlString(content, "slug");
    cfg.Main = extractTomlString(content, "main");
    std::string date = extractTomlString(content, "compatibility_date");
    if (!date.empty()) cfg.CompatibilityDate = std::move(date);
    cfg.CompatibilityFlags = extractTomlStringList(content, "compatibility_flags");

    cfg.D1Databases = parseD1Databases(content);
    cfg.PostgresDatabases = parsePostgresDatabases(content);
    cfg.Services = parseServices(content);
    cfg.KVNamespaces = parseKVNamespaces(content);
    cfg.Queues = parseQueues(content);

    cfg.Main = resolveEntryPoint(cfg.Main);
    if (cfg.Name.empty()) cfg.Name = "oakhollow-app";
    return cfg;
}

util::Result<OakhollowConfig> ParseOakhollowToml(const std::string& path) {
    auto content = util::readFile(path);
    if (!content) return util::wrapErr("failed to read oakhollow.toml", content.error());
    return parseOakhollowText(*content);
}

std::string serviceBindingName(const std::string& serviceName) {
    std::string name;
    name.reserve(serviceName.size());
    for (const char c : serviceName) {
        const auto u = static_cast<unsigned char>(c);
        name += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
    }
    return name;
}

void EnsureDefaultD1(OakhollowConfig& cfg) {
    if (!cfg.D1Databases.empty()) return;
    cfg.D1Databases.push_back(D1Database{"DB", "local-db", "oakhollow-local"});
}

void EnsureDefaultKV(OakhollowConfig& cfg) {
    for (const KVNamespace& kv : cfg.KVNamespaces) {
        if (kv.Binding == "CACHE") return;
    }
    cfg.KVNamespaces.push_back(KVNamespace{"CACHE", "local-kv", ""});
}

void EnsureDefaultQueues(OakhollowConfig& cfg) {
    for (const Queue& q : cfg.Queues) {
        if (q.Binding == "QUEUE") return;
    }
    cfg.Queues.push_back(Queue{"QUEUE", "local-queue"});
}

}  // namespace project
