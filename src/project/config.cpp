/*
 * Reads oakhollow.toml into an OakhollowConfig and renders values back as TOML text for generated
 * files. parseOakhollowText decodes the text with parseTomlText and hands the table to a Reader.
 * The Reader walks the top-level keys in file order, fills typed records for bindings, services,
 * environments and vars, keeps other known keys as pre-rendered TomlEntry text, and remembers only
 * the first error. After that pass it derives per-environment D1 database names and the entry
 * point. tomlQuote, tomlKey, renderInline and the toEntries/inline helpers produce TOML text.
 * checkTomlNesting is a separate raw-text scan that refuses input toml++ would assert on, or input
 * that nests too deep.
 */
#include "project/config.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>

#include "project/toml_text.hpp"

#include "project/config_wrangler_keys.hpp"
#include "project/names.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace project {

// Inline TOML text of a decoded value (strings re-quoted with tomlQuote).
std::string renderInline(const toml::node& node);

namespace {

// wrangler takes `triggers` as one table; an older form of the project file
// writes `[[triggers]]` entries. Their crons are joined into the one table.
std::string renderTriggers(const toml::node& node) {
    // Worked example: two [[triggers]] entries with crons ["a"] and ["b"] become one table whose
    // crons is ["a", "b"]. For any other key only the first entry's value is kept. Input that is
    // not a non-empty array of tables is rendered unchanged. When no entry has crons, an empty
    // crons array is still added.
    const auto* entries = node.as_array();
    if (!entries || entries->empty() || !entries->is_array_of_tables()) return renderInline(node);
    toml::table joined;
    toml::array crons;
    for (const toml::node& entry : *entries) {
        // as_table() cannot be null here, because is_array_of_tables was checked above.
        for (const auto& [k, v] : *entry.as_table()) {
            if (k == "crons" && v.is_array()) {
                for (const toml::node& cron : *v.as_array()) crons.push_back(cron);
            } else if (!joined.contains(k)) {
                joined.insert(k, v);
            }
        }
    }
    joined.insert("crons", std::move(crons));
    return renderInline(joined);
}

// Generated wrangler.toml files name the bundle dist/worker.js; when the
// project has a source entry, prefer it so the bundler has something to read.
std::string resolveEntryPoint(const std::string& main) {
    // Examples: "src/worker.ts" is kept as it is. "dist/worker.js" becomes src/index.ts or
    // src/index.js when one of them exists, and otherwise stays. An empty main becomes
    // src/index.js if only that exists, else src/index.ts. The paths are checked relative to the
    // current directory.
    if (!main.empty() && main != "dist/worker.js") return main;
    if (util::pathExists("src/index.ts")) return "src/index.ts";
    if (util::pathExists("src/index.js")) return "src/index.js";
    return main.empty() ? "src/index.ts" : main;
}

// Phrases a node's type for the "must be X, not Y" messages; any other type reads "nothing".
const char* typeName(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a float";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        case toml::node_type::array: return "an array";
        case toml::node_type::table: return "a table";
        default: break;
    }
    return "nothing";
}

// A table's members in file order (toml++ keeps them sorted by key).
std::vector<std::pair<std::string, const toml::node*>> ordered(const toml::table& t) {
    // Every member is collected first, then stable-sorted by source line and column. This is why
    // the readers and renderers in this file follow the order the file wrote, not toml++'s key
    // order.
    std::vector<std::pair<std::string, const toml::node*>> out;
    out.reserve(t.size());
    for (const auto& [k, v] : t) out.emplace_back(std::string(k.str()), &v);
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        const auto& x = a.second->source().begin;
        const auto& y = b.second->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return out;
}

// One decoded key as the generators carry it: inline text, plus the keys of
// a table value or of each table of an array of tables.
TomlEntry entryOf(const std::string& key, const toml::node& node) {
    // Value always holds the whole inline rendering. On top of that, a table keeps its members as
    // nested entries, and an array of tables keeps one entry list per table, both built
    // recursively. triggers gets neither, because its rendering already joins the entries.
    TomlEntry e{tomlKey(key), key == "triggers" ? renderTriggers(node) : renderInline(node), {}, {}};
    if (key == "triggers") return e;  // joined into one table above
    if (const auto* t = node.as_table()) {
        for (const auto& [k, v] : ordered(*t)) e.Members.push_back(entryOf(k, *v));
    } else if (const auto* a = node.as_array(); a && !a->empty() && a->is_array_of_tables()) {
        for (const toml::node& item : *a) {
            TomlEntries table;
            for (const auto& [k, v] : ordered(*item.as_table())) table.push_back(entryOf(k, *v));
            e.Tables.push_back(std::move(table));
        }
    }
    return e;
}

// Levenshtein distance kept in a single row: diag holds the previous row's value at j-1 before it
// is overwritten. Worked example: "bindng" against "binding" gives 1, for one insertion. Time is
// |a|·|b| and memory is |b|+1.
size_t editDistance(std::string_view a, std::string_view b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Reads one decoded document into the record, collecting the first hard
// error (wrong type) and warning about keys nobody knows.
class Reader {
public:
    // A Reader reads one document. error_ holds the first hard error, and every check that sets it
    // returns early once it is set, so a later error never replaces the first.
    Reader(std::string fileName, UnknownKeys unknown) : file_(std::move(fileName)), unknown_(unknown) {}

    util::Result<OakhollowConfig> read(const toml::table& doc);

private:
    std::string file_;
    UnknownKeys unknown_;
    std::optional<util::Error> error_;

    std::string where(const toml::node& node) const {
        const auto& at = node.source().begin;
        return file_ + ":" + std::to_string(at.line) + ":" + std::to_string(at.column);
    }

    void typeError(const toml::node& node, const std::string& key, const char* wanted) {
        if (error_) return;
        error_ = util::Error(where(node) + ": " + key + " must be " + wanted + ", not " + typeName(node));
    }

    // Where a key stands inside one entry of a block, a typo would drop or
    // change a binding without a word: it is an error there, a warning at
    // the top level (where wrangler may know keys this tool does not).
    enum class Severity { Warning, Error };

    // Quiet mode suppresses warnings and errors alike. The suggestion is the candidate at the
    // smallest distance, the first one winning a tie, offered only within max(2, size/3). Worked
    // example: "compatibilty_date" (17 characters) allows distance 5, and "compatibility_date" is
    // 1 away, so it is suggested.
    template <size_t N>
    void unknownKey(const toml::node& node, const std::string& key, const std::string& inTable,
                    std::initializer_list<const std::array<std::string_view, N>*> lists,
                    std::initializer_list<std::string_view> more = {}, Severity severity = Severity::Warning) {
        // Once an error is recorded, nothing more is warned or recorded, so only the first problem
        // is reported.
        if (unknown_ == UnknownKeys::Quiet || error_) return;
        std::string best;
        size_t bestDistance = std::string::npos;
        auto consider = [&](std::string_view candidate) {
            const size_t d = editDistance(key, candidate);
            if (d < bestDistance) bestDistance = d, best = std::string(candidate);
        };
        for (const auto* list : lists) {
            for (std::string_view candidate : *list) consider(candidate);
        }
        for (std::string_view candidate : more) consider(candidate);
        std::string text = where(node) + ": unknown key " + util::quote(key) + inTable;
        if (!best.empty() && bestDistance <= std::max<size_t>(2, key.size() / 3)) {
            text += "; did you mean " + util::quote(best) + "?";
        }
        if (severity == Severity::Error) {
            error_ = util::Error(text);
        } else {
            util::warn(text);
        }
    }

    // Records the first broken name (see names.hpp).
    void checkNamed(NameKind kind, const std::string& value, const toml::node& at) {
        // Quiet mode skips name checks too, so a quiet parse accepts names that a normal parse
        // would refuse.
        if (error_ || unknown_ == UnknownKeys::Quiet) return;
        if (auto ok = checkName(kind, value, where(at)); !ok) error_ = ok.error();
    }

    // An entry of a binding block without its binding would vanish from
    // every generated file: refused where it stands.
    bool needBinding(const toml::table& t, const std::string& binding, const std::string& block) {
        // When binding is non-empty the binding node exists; the table's own position is the
        // fallback. A false return makes the caller drop the entry, which in Quiet mode happens
        // without any error.
        if (!binding.empty()) {
            checkNamed(NameKind::Binding, binding,
                       t.get("binding") ? *t.get("binding") : static_cast<const toml::node&>(t));
            return true;
        }
        if (unknown_ != UnknownKeys::Quiet && !error_) {
            error_ = util::Error(where(t) + ": an entry of [[" + block + "]] needs a binding");
        }
        return false;
    }

    // A missing key and an empty string both read as "". A wrong type records an error named by
    // path, for example "d1_databases.binding", and also reads as "".
    std::string str(const toml::table& t, const char* key, const std::string& path) {
        const toml::node* node = t.get(key);
        if (!node) return "";
        if (const auto* s = node->as_string()) return s->get();
        typeError(*node, path.empty() ? key : path + "." + key, "a string");
        return "";
    }

    // The whole array is refused at its first item that is not a table, and nullptr tells the
    // caller to skip the key.
    const toml::array* arrayOfTables(const toml::node& node, const std::string& key) {
        const auto* array = node.as_array();
        if (!array) {
            typeError(node, key, "an array of tables");
            return nullptr;
        }
        for (const toml::node& item : *array) {
            if (!item.is_table()) {
                typeError(item, key, "an array of tables");
                return nullptr;
            }
        }
        return array;
    }

    // Empty strings are dropped without a word. At the first item that is not a string an error is
    // recorded, and the strings collected so far are returned.
    std::vector<std::string> stringList(const toml::node& node, const std::string& key) {
        std::vector<std::string> out;
        const auto* array = node.as_array();
        if (!array) {
            typeError(node, key, "an array of strings");
            return out;
        }
        for (const toml::node& item : *array) {
            const auto* s = item.as_string();
            if (!s) {
                typeError(item, key, "an array of strings");
                return out;
            }
            if (!s->get().empty()) out.push_back(s->get());
        }
        return out;
    }

    // Keys listed in modelled are handled by the caller and skipped. An unknown key is a hard
    // error whose suggestions come from known and modelled alike. It is still appended, but the
    // recorded error stops the read before the result is used.
    template <size_t N>
    TomlEntries others(const toml::table& t, std::initializer_list<std::string_view> modelled,
                       const std::array<std::string_view, N>& known, const std::string& inTable) {
        TomlEntries out;
        for (const auto& [key_, node_] : ordered(t)) {
            const std::string_view k = key_;
            const toml::node& v = *node_;
            const std::string key(k);
            if (std::find(modelled.begin(), modelled.end(), key) != modelled.end()) continue;
            if (std::find(known.begin(), known.end(), key) == known.end()) {
                unknownKey<N>(v, key, inTable, {&known}, modelled, Severity::Error);
            }
            out.push_back(entryOf(key, v));
        }
        return out;
    }

    // The binding is checked after others() has read the other keys, so an unknown key is reported
    // before a missing binding. Top-level entries without a database_name get "local-db".
    // Environment entries are left empty for read() to name.
    std::vector<D1Database> d1List(const toml::node& node, const std::string& key, bool topLevel) {
        std::vector<D1Database> out;
        const auto* array = arrayOfTables(node, key);
        if (!array) return out;
        for (const toml::node& item : *array) {
            const toml::table& t = *item.as_table();
            D1Database db;
            db.Binding = str(t, "binding", key);
            db.DatabaseName = str(t, "database_name", key);
            db.DatabaseID = str(t, "database_id", key);
            db.MigrationsDir = str(t, "migrations_dir", key);
            db.MigrationsTable = str(t, "migrations_table", key);
            db.Extra = others(t, {"binding", "database_name", "database_id", "migrations_dir", "migrations_table"},
                              wrangler_keys::kD1Keys, " in [[" + key + "]]");
            if (!needBinding(t, db.Binding, key)) continue;
            if (topLevel && db.DatabaseName.empty()) db.DatabaseName = "local-db";
            out.push_back(std::move(db));
        }
        return out;
    }

    // Value is the value's TOML text. Strings, numbers and booleans get their own kind, and
    // arrays, tables and dates all count as Json.
    std::vector<Var> vars(const toml::node& node, const std::string& key) {
        std::vector<Var> out;
        const auto* table = node.as_table();
        if (!table) {
            typeError(node, key, "a table");
            return out;
        }
        for (const auto& [key_, node_] : ordered(*table)) {
            const std::string_view k = key_;
            const toml::node& v = *node_;
            Var var;
            var.Name = std::string(k);
            var.Value = renderInline(v);
            if (v.is_string()) {
                var.Type = Var::Kind::String;
            } else if (v.is_integer() || v.is_floating_point()) {
                var.Type = Var::Kind::Number;
            } else if (v.is_boolean()) {
                var.Type = Var::Kind::Boolean;
            } else {
                var.Type = Var::Kind::Json;
            }
            out.push_back(std::move(var));
        }
        return out;
    }

    void readEnvironment(const std::string& name, const toml::node& node, OakhollowConfig& cfg);
    void readTopLevel(const std::string& key, const toml::node& node, OakhollowConfig& cfg);
};

// Unlike the top level, unknown keys here only warn, and they are still kept in Extra. The
// Declares flags record that a key was written even as an empty list, which keeps "declared empty"
// apart from "inherited".
void Reader::readEnvironment(const std::string& name, const toml::node& node, OakhollowConfig& cfg) {
    const auto* t = node.as_table();
    if (!t) {
        typeError(node, "env." + name, "a table");
        return;
    }
    Environment env;
    env.Name = name;
    checkNamed(NameKind::Environment, name, node);
    const std::string prefix = "env." + name;
    for (const auto& [key_, node_] : ordered(*t)) {
        const std::string_view k = key_;
        const toml::node& v = *node_;
        const std::string key(k);
        if (key == "name") {
            env.WorkerName = str(*t, "name", prefix);
            checkNamed(NameKind::Worker, env.WorkerName, v);
        } else if (key == "omit") {
            // Only keys that environments do not inherit may be omitted. The first key that does
            // not qualify records an error and abandons the environment before it is added.
            for (const std::string& omitted : stringList(v, prefix + ".omit")) {
                const auto& keys = wrangler_keys::kNonInheritedKeys;
                if (std::find(keys.begin(), keys.end(), omitted) == keys.end()) {
                    if (!error_) {
                        error_ = util::Error(where(v) + ": omit in [" + prefix + "] lists " + util::quote(omitted) +
                                             ", which environments inherit from the top level; only keys they do "
                                             "not inherit (such as \"vars\" or \"r2_buckets\") can be left out");
                    }
                    return;
                }
                env.Omit.push_back(omitted);
            }
        } else if (key == "d1_databases") {
            env.D1Databases = d1List(v, prefix + ".d1_databases", false);
            env.DeclaresD1 = true;
        } else if (key == "vars") {
            env.Vars = vars(v, prefix + ".vars");
            env.DeclaresVars = true;
        } else {
            if (std::find(wrangler_keys::kEnvironmentKeys.begin(), wrangler_keys::kEnvironmentKeys.end(), key) ==
                wrangler_keys::kEnvironmentKeys.end()) {
                unknownKey<wrangler_keys::kEnvironmentKeys.size()>(v, key, " in [" + prefix + "]",
                                                                   {&wrangler_keys::kEnvironmentKeys});
            }
            env.Extra.push_back(entryOf(key, v));
        }
    }
    cfg.Environments.push_back(std::move(env));
}

// Keys this tool reads at the top level itself, beside wrangler's own.
constexpr std::array<std::string_view, 6> kOwnTopLevelKeys = {"project_slug", "slug",      "api_key",
                                                              "commands",     "functions", "postgres_databases"};

// Handles one top-level key. Keys not handled by a branch of their own are kept in Extra when
// wrangler knows them, ignored when they are this tool's own, and warned about and dropped
// otherwise.
void Reader::readTopLevel(const std::string& key, const toml::node& node, OakhollowConfig& cfg) {
    if (key == "name" || key == "main" || key == "compatibility_date" || key == "project_slug" || key == "slug") {
        // A [main] table with `path` is an older layout and is passed over.
        if (key == "main" && node.is_table()) return;
        if (!node.is_string()) {
            typeError(node, key, "a string");
            return;
        }
        const std::string& value = node.as_string()->get();
        if (key == "name" && !value.empty()) checkNamed(NameKind::Worker, value, node);
        if (key == "name") cfg.Name = value;
        if (key == "main") cfg.Main = value;
        // An empty compatibility_date leaves the record's default date in place.
        if (key == "compatibility_date" && !value.empty()) cfg.CompatibilityDate = value;
        if (key == "project_slug") cfg.ProjectSlug = value;
        // Since keys arrive in file order, project_slug overrides slug whichever of the two comes
        // first. slug is only used while ProjectSlug is still empty.
        if (key == "slug" && cfg.ProjectSlug.empty()) cfg.ProjectSlug = value;
    } else if (key == "compatibility_flags") {
        cfg.CompatibilityFlags = stringList(node, key);
    } else if (key == "d1_databases") {
        cfg.D1Databases = d1List(node, key, true);
    } else if (key == "postgres_databases") {
        const auto* array = arrayOfTables(node, key);
        if (!array) return;
        for (const toml::node& item : *array) {
            const toml::table& t = *item.as_table();
            PostgresDatabase db;
            db.Binding = str(t, "binding", key);
            db.ConnectionString = str(t, "connection_string", key);
            db.Schema = str(t, "schema", key);
            // A pool_size of the wrong type records an error, and PoolSize keeps its default.
            if (const toml::node* pool = t.get("pool_size")) {
                if (const auto* n = pool->as_integer()) {
                    db.PoolSize = n->get();
                } else {
                    typeError(*pool, key + ".pool_size", "an integer");
                }
            }
            static constexpr std::array<std::string_view, 4> kKeys = {"binding", "connection_string", "schema",
                                                                      "pool_size"};
            for (const auto& [key_, node_] : ordered(t)) {
                const std::string_view k = key_;
                const toml::node& v = *node_;
                if (std::find(kKeys.begin(), kKeys.end(), k) == kKeys.end()) {
                    unknownKey<4>(v, std::string(k), " in [[postgres_databases]]", {&kKeys}, {}, Severity::Error);
                }
            }
            // An entry that has a binding but no connection_string is refused where it stands,
            // rather than being generated without one.
            if (!needBinding(t, db.Binding, key)) continue;
            if (db.ConnectionString.empty()) {
                if (unknown_ != UnknownKeys::Quiet && !error_) {
                    error_ = util::Error(where(t) + ": [[postgres_databases]] " + util::quote(db.Binding) +
                                         " needs a connection_string");
                }
                continue;
            }
            // A PoolSize of zero or below becomes 10; for example, pool_size = 0 gives 10.
            if (db.PoolSize <= 0) db.PoolSize = 10;
            cfg.PostgresDatabases.push_back(std::move(db));
        }
    } else if (key == "services") {
        const auto* array = arrayOfTables(node, key);
        if (!array) return;
        for (const toml::node& item : *array) {
            const toml::table& t = *item.as_table();
            // An entry with service or binding binds another worker: it is kept as raw entries,
            // with no key or name checks. All other entries are services of this project.
            if (t.contains("service") || t.contains("binding")) {
                TomlEntries binding;
                for (const auto& [k, v] : ordered(t)) binding.push_back({tomlKey(k), renderInline(*v)});
                cfg.ServiceBindings.push_back(std::move(binding));
                continue;
            }
            Service svc{str(t, "name", key), str(t, "main", key), str(t, "route", key), "", {}};
            svc.WorkerName = str(t, "worker_name", key);
            // t.get("worker_name") cannot be null here, because the value read from it is not
            // empty.
            if (!svc.WorkerName.empty()) checkNamed(NameKind::Worker, svc.WorkerName, *t.get("worker_name"));
            // Any key wrangler takes in a worker is the service's own.
            const auto& workerKeys = wrangler_keys::kEnvironmentKeys;
            for (const auto& [k, v] : ordered(t)) {
                if (k == "name" || k == "main" || k == "route" || k == "worker_name") continue;
                if (std::find(workerKeys.begin(), workerKeys.end(), k) == workerKeys.end()) {
                    unknownKey<workerKeys.size()>(*v, k, " in [[services]]", {&workerKeys},
                                                  {"name", "main", "route", "worker_name"}, Severity::Error);
                    continue;
                }
                svc.Own.push_back(entryOf(k, *v));
            }
            // A service needs both name and main. Missing either is an error outside Quiet mode;
            // in Quiet mode the entry is just skipped.
            if (svc.Name.empty() || svc.Main.empty()) {
                if (unknown_ != UnknownKeys::Quiet && !error_) {
                    error_ = util::Error(where(t) + ": a [[services]] entry needs both name and main");
                }
                continue;
            }
            checkNamed(NameKind::Service, svc.Name, *t.get("name"));
            if (!svc.Route.empty() && svc.Route[0] != '/') {
                if (!error_) {
                    error_ =
                        util::Error(where(*t.get("route")) + ": route of service " + util::quote(svc.Name) +
                                    " must be a path such as \"/" + svc.Name + "/*\", not " + util::quote(svc.Route));
                }
                return;
            }
            cfg.Services.push_back(std::move(svc));
        }
    } else if (key == "kv_namespaces") {
        const auto* array = arrayOfTables(node, key);
        if (!array) return;
        for (const toml::node& item : *array) {
            const toml::table& t = *item.as_table();
            KVNamespace kv{str(t, "binding", key), str(t, "id", key), str(t, "preview_id", key), {}};
            kv.Extra = others(t, {"binding", "id", "preview_id"}, wrangler_keys::kKVKeys, " in [[kv_namespaces]]");
            if (!needBinding(t, kv.Binding, key)) continue;
            cfg.KVNamespaces.push_back(std::move(kv));
        }
    } else if (key == "queues") {
        // Keys under [queues] other than producers are checked against the known list and kept as
        // raw entries. producers must be an array of tables, and each producer needs both a
        // binding and a queue.
        const auto* table = node.as_table();
        if (!table) {
            typeError(node, key, "a table");
            return;
        }
        for (const auto& [key_, node_] : ordered(*table)) {
            const std::string_view k = key_;
            const toml::node& v = *node_;
            if (k != "producers") {
                if (std::find(wrangler_keys::kQueuesKeys.begin(), wrangler_keys::kQueuesKeys.end(), k) ==
                    wrangler_keys::kQueuesKeys.end()) {
                    unknownKey<2>(v, std::string(k), " in [queues]", {&wrangler_keys::kQueuesKeys}, {},
                                  Severity::Error);
                }
                cfg.QueuesExtra.push_back(entryOf(std::string(k), v));
                continue;
            }
            const auto* array = arrayOfTables(v, "queues.producers");
            if (!array) return;
            for (const toml::node& item : *array) {
                const toml::table& t = *item.as_table();
                Queue q{str(t, "binding", "queues.producers"), str(t, "queue", "queues.producers"), {}};
                q.Extra =
                    others(t, {"binding", "queue"}, wrangler_keys::kQueueProducerKeys, " in [[queues.producers]]");
                if (!needBinding(t, q.Binding, "queues.producers")) continue;
                if (q.Name.empty()) {
                    if (unknown_ != UnknownKeys::Quiet && !error_) {
                        error_ = util::Error(where(t) + ": [[queues.producers]] " + util::quote(q.Binding) +
                                             " needs a queue");
                    }
                    continue;
                }
                cfg.Queues.push_back(std::move(q));
            }
        }
    } else if (key == "hyperdrive") {
        // hyperdrive entries are kept as raw key/value text, with no checks of their keys.
        const auto* array = arrayOfTables(node, key);
        if (!array) return;
        for (const toml::node& item : *array) {
            TomlEntries binding;
            for (const auto& [k, v] : ordered(*item.as_table())) binding.push_back({tomlKey(k), renderInline(*v)});
            cfg.HyperdriveBindings.push_back(std::move(binding));
        }
    } else if (key == "vars") {
        cfg.Vars = vars(node, key);
    } else if (key == "build") {
        const auto* table = node.as_table();
        if (!table) {
            typeError(node, key, "a table");
            return;
        }
        for (const auto& [k, v] : ordered(*table)) cfg.Build.push_back({tomlKey(k), renderInline(*v)});
    } else if (key == "env") {
        const auto* table = node.as_table();
        if (!table) {
            typeError(node, key, "a table");
            return;
        }
        for (const auto& [k, v] : ordered(*table)) readEnvironment(k, *v, cfg);
    } else if (std::find(kOwnTopLevelKeys.begin(), kOwnTopLevelKeys.end(), key) != kOwnTopLevelKeys.end()) {
        // Read by other parts of the tool (the key lookup, migrate's record).
    } else {
        const auto& env = wrangler_keys::kEnvironmentKeys;
        const auto& top = wrangler_keys::kTopLevelOnlyKeys;
        if (std::find(env.begin(), env.end(), key) == env.end() &&
            std::find(top.begin(), top.end(), key) == top.end()) {
            // A top-level key that wrangler does not know only warns, and the key is dropped, so
            // it never reaches the generated files.
            unknownKey<env.size()>(node, key, "", {&env},
                                   {"project_slug", "postgres_databases", "kv_namespaces", "d1_databases"});
            return;
        }
        cfg.Extra.push_back(entryOf(key, node));
    }
}

// Reading stops at the first top-level key that records an error. Worked example for the naming
// step: with a top-level binding DB named "app-db", an env "staging" entry for DB without a name
// becomes "app-db-staging". An entry whose binding is unmatched becomes "local-db-staging". If two
// top-level entries share a binding, the later one wins.
util::Result<OakhollowConfig> Reader::read(const toml::table& doc) {
    OakhollowConfig cfg;
    for (const auto& [key_, node_] : ordered(doc)) {
        const std::string_view k = key_;
        const toml::node& v = *node_;
        readTopLevel(std::string(k), v, cfg);
        if (error_) return util::fail(*error_);
    }
    for (Environment& env : cfg.Environments) {
        for (D1Database& db : env.D1Databases) {
            if (!db.DatabaseName.empty()) continue;
            // Never the production database's name: the environment's own.
            std::string base = "local-db";
            for (const D1Database& top : cfg.D1Databases) {
                if (top.Binding == db.Binding) base = top.DatabaseName;
            }
            db.DatabaseName = base + "-" + env.Name;
        }
    }
    cfg.Main = resolveEntryPoint(cfg.Main);
    if (error_) return util::fail(*error_);
    return cfg;
}

}  // namespace

std::string tomlQuote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += util::format("\\u%04X", u);
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

// A key stays bare only when it is non-empty and made of letters, digits, '_' and '-'. Otherwise
// it is quoted: "my.key" comes out quoted, so it stays one key rather than becoming a dotted path,
// and an empty key becomes "".
std::string tomlKey(std::string_view key) {
    const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
    return bare ? std::string(key) : tomlQuote(key);
}

// Arrays render as "[a, b]", or "[]" when empty. Tables render as "{ k = v }" in file order, or
// "{}" when empty. Numbers, booleans, dates and times use toml++'s own stream output, so an
// integer 3 gives "3".
std::string renderInline(const toml::node& node) {
    if (const auto* s = node.as_string()) return tomlQuote(s->get());
    if (const auto* a = node.as_array()) {
        std::vector<std::string> items;
        for (const toml::node& item : *a) items.push_back(renderInline(item));
        return "[" + util::join(items, ", ") + "]";
    }
    if (const auto* t = node.as_table()) {
        std::vector<std::string> items;
        for (const auto& [k, v] : ordered(*t)) items.push_back(tomlKey(k) + " = " + renderInline(*v));
        return items.empty() ? "{}" : "{ " + util::join(items, ", ") + " }";
    }
    std::ostringstream out;
    node.visit([&out](const auto& value) {
        // Only leaf values reach this point; the if constexpr keeps the table and array cases of
        // visit from being compiled into the stream output.
        if constexpr (toml::is_value<decltype(value)>) out << value;
    });
    return out.str();
}

namespace {

// Whether the table header opening at text[at] goes on, on its line, with
// what can start a key (or a bracket or a quote toml++ reports on itself).
bool tableHeaderNamed(std::string_view text, size_t at) {
    // Examples: "[ services]" and "[[ services]]" pass. "[]" passes because toml++ reports an
    // empty name itself. "[ [x]]" passes at once, also for toml++ to report. "[=" and a '[' at the
    // end of the text fail.
    auto blanks = [&](size_t j) {
        while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
        return j;
    };
    size_t j = blanks(at + 1);
    if (j < text.size() && text[j] == '[') {
        if (j != at + 1) return true;  // "[ [": reported by toml++
        j = blanks(j + 1);
    }
    if (j >= text.size()) return false;
    const auto c = static_cast<unsigned char>(text[j]);
    return std::isalnum(c) != 0 || c == '_' || c == '-' || c == '"' || c == '\'' || c == ']';
}

bool isBlankOrLineEnd(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Whether a bare value has a date's shape as toml++ first sees it: ten
// characters (underscores aside), a digit first, '-' fifth and eighth.
bool looksLikeDate(std::string_view run) {
    // Only the length, the first digit and the two dashes are checked, so any ten characters of
    // that shape count, digits or not.
    std::string chars;
    for (char c : run) {
        if (c != '_') chars += c;
    }
    return chars.size() == 10 && std::isdigit(static_cast<unsigned char>(chars[0])) != 0 && chars[4] == '-' &&
           chars[7] == '-';
}

// Whether c ends a bare value, as toml++ reads one.
bool endsBareValue(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ']' || c == '}' || c == ',' || c == '#';
}

}  // namespace

// Runs in two passes. The first checks every byte for raw control characters and invalid UTF-8.
// The second tracks the brackets and braces left open plus the dots of the current key, and
// refuses once their sum exceeds kMaxTomlNesting. Worked example: a.b.c = [[1]] reaches 2 dots
// plus 2 open brackets, which is 4.
util::Result<void> checkTomlNesting(std::string_view text, const std::string& fileName) {
    // A cheap scan that over-counts rather than under-counts: brackets and
    // braces outside strings and comments, plus the dots of a key or header.
    std::string open;     // the brackets and braces still open, innermost last
    bool header = false;  // the open brackets are a table header's
    int dots = 0;
    bool inKey = true;
    size_t line = 1;
    size_t lineStart = 0;
    // The column is 1-based from lineStart, so line and lineStart must describe the line that
    // holds at.
    auto refuse = [&](size_t at, const std::string& what) {
        return util::fail(fileName + ":" + std::to_string(line) + ":" + std::to_string(at - lineStart + 1) + ": " +
                          what);
    };
    // TOML is UTF-8 without raw control characters (tab and line ends
    // aside), and text beyond ASCII stands only in strings and comments.
    // toml++ asserts on some of these instead of reporting them, so they are
    // refused here first.
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b == '\n') ++line, lineStart = i + 1;
        if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7f) {
            return refuse(i, "control character in the file");
        }
        char32_t cp = 0;
        // decodeUtf8 gives the length of the sequence in bytes, and 0 when the bytes are not valid
        // UTF-8.
        const size_t n = b < 0x80 ? 1 : util::decodeUtf8(text, i, cp);
        if (n == 0) return refuse(i, "invalid UTF-8");
        i += n;
    }
    // Line counting restarts for the second pass, which reports its own positions.
    line = 1, lineStart = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            // The dots of a key end with its line. A new line starts a key only when nothing is
            // open, so the value of an array that spans several lines stays a value.
            ++line, lineStart = i + 1, dots = 0;
            inKey = open.empty();
            continue;
        }
        if (static_cast<unsigned char>(c) >= 0x80) return refuse(i, "text beyond ASCII outside a string or comment");
        // The comment is skipped up to, but not including, its line break, so the next turn of the
        // loop counts the line.
        if (c == '#') {
            while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
            continue;
        }
        const bool inArray = !header && !open.empty() && open.back() == '[';
        // Worked example: in `x = 1"2` the run 1"2 is skimmed as one bare value, so its quote
        // opens no string. Inside a value array this applies even while inKey is set.
        if ((!inKey || inArray) && !endsBareValue(c) && c != '"' && c != '\'' && c != '[' && c != '{' && c != '=') {
            // A bare value (number, date, boolean): toml++ reads ahead to
            // the next blank, bracket, comma or comment to tell which, so a
            // quote in it opens no string.
            size_t j = i;
            for (; j < text.size() && !endsBareValue(text[j]); ++j) {
                if (static_cast<unsigned char>(text[j]) >= 0x80) {
                    return refuse(j, "text beyond ASCII outside a string or comment");
                }
            }
            // A date and a time may stand apart by a blank; toml++ asserts
            // when what follows the blank is one digit alone.
            if (looksLikeDate(text.substr(i, j - i)) && j + 2 < text.size() && text[j] == ' ' &&
                std::isdigit(static_cast<unsigned char>(text[j + 1])) != 0 && endsBareValue(text[j + 2])) {
                return refuse(j + 1, "expected a time (HH:MM:SS) after the date");
            }
            // Leaves i just before the character that ended the run, so the loop's ++i processes
            // it; a ']' there still closes its bracket.
            i = j - 1;
            continue;
        }
        if (c == '"' || c == '\'') {
            // Three equal quotes open a multi-line string, and the string ends at the next three;
            // otherwise it ends at the next single quote of the same kind.
            const bool multi = text.substr(i, 3) == std::string(3, c);
            const std::string_view close = multi ? text.substr(i, 3) : text.substr(i, 1);
            size_t j = i + close.size();
            while (j < text.size() && text.substr(j, close.size()) != close) {
                // Only basic (double-quoted) strings have escapes. Skipping the escaped character
                // keeps \" from closing the string.
                if (c == '"' && text[j] == '\\' && j + 1 < text.size()) {
                    ++j;
                    if (multi) {
                        // toml++ 3.3 looks for a line-ending backslash by
                        // skipping the blanks after any backslash with a check
                        // that has no answer for some text beyond ASCII (an
                        // unreachable branch).
                        size_t k = j;
                        size_t atLine = line;
                        size_t atStart = lineStart;
                        for (; k < text.size() && isBlankOrLineEnd(text[k]); ++k) {
                            if (text[k] == '\n') ++atLine, atStart = k + 1;
                        }
                        if (k < text.size() && static_cast<unsigned char>(text[k]) >= 0x80) {
                            line = atLine, lineStart = atStart;
                            return refuse(k,
                                          "text beyond ASCII right after a backslash in a multi-line string: "
                                          "put an ASCII character before it");
                        }
                    }
                }
                if (text[j] == '\n') {
                    if (!multi) break;  // toml++ reports a line break in a one-line string
                    ++line, lineStart = j + 1;
                }
                ++j;
            }
            // A one-line string broken by a line end resumes the scan at the line break, so the
            // loop counts the line and toml++ reports the string.
            if (!multi && j < text.size() && text[j] == '\n') {
                i = j - 1;  // the line break is counted by the loop
                continue;
            }
            size_t end = j + close.size();
            // Up to two more quotes right before the closing three are the
            // string's own (a string ending in a quote).
            for (int more = 0; multi && more < 2 && end < text.size() && text[end] == c; ++more) ++end;
            // An unterminated string leaves end past the text; the min clamps i to the last byte,
            // so the scan ends.
            i = std::min(text.size(), end) - 1;
            continue;
        }
        // A '[' where a key could start, with nothing open, begins a table header.
        if (c == '[' && open.empty() && inKey) {
            // toml++ asserts instead of reporting this one.
            if (!tableHeaderNamed(text, i)) return refuse(i, "expected a table name after '['");
            header = true;
        }
        if (c == '}' && !open.empty() && open.back() == '[') {
            // "[}" and "[1, }": toml++ asserts on these as well.
            return refuse(i, "expected a value or ']', saw '}'");
        }
        if (c == '[' || c == '{') open += c;
        if ((c == ']' || c == '}') && !open.empty()) open.pop_back();
        // The header flag lasts only while some bracket is still open.
        header = header && !open.empty();
        // Inside an inline table, a key follows its brace and each comma.
        if (c == '{' || (c == ',' && !open.empty() && open.back() == '{')) inKey = true;
        if (c == '=') inKey = false;
        // Only dots in a key or header count, because dots in values and strings are skipped
        // above. Worked example: a.b.c counts 2.
        if (c == '.' && inKey) ++dots;
        if (static_cast<int>(open.size()) + dots > kMaxTomlNesting) {
            return refuse(i, "nesting deeper than " + std::to_string(kMaxTomlNesting) + " levels");
        }
    }
    return util::ok();
}

util::Result<OakhollowConfig> parseOakhollowText(const std::string& content, const std::string& fileName,
                                                 UnknownKeys unknown) {
    auto doc = parseTomlText(content, fileName);
    if (!doc) return util::fail(doc.error());
    return Reader(fileName, unknown).read(*doc);
}

// The file's base name prefixes every message, for example "oakhollow.toml:3:1: ...", whatever
// directory the path names.
util::Result<OakhollowConfig> ParseOakhollowToml(const std::string& path) {
    auto content = util::readFile(path);
    if (!content) return util::wrapErr("failed to read oakhollow.toml", content.error());
    return parseOakhollowText(*content, util::baseName(path));
}

// A linear search that returns the first environment with that name, or nullptr when there is
// none. The pointer points into Environments and stops being valid once the vector grows.
const Environment* OakhollowConfig::environment(const std::string& name) const {
    for (const Environment& env : Environments) {
        if (env.Name == name) return &env;
    }
    return nullptr;
}

Environment* OakhollowConfig::environment(const std::string& name) {
    for (Environment& env : Environments) {
        if (env.Name == name) return &env;
    }
    return nullptr;
}

// binding and database_name are always written; the other three only when they are not empty.
// Extra follows, in file order.
TomlEntries toEntries(const D1Database& db) {
    TomlEntries t{{"binding", tomlQuote(db.Binding)}, {"database_name", tomlQuote(db.DatabaseName)}};
    if (!db.DatabaseID.empty()) t.push_back({"database_id", tomlQuote(db.DatabaseID)});
    if (!db.MigrationsDir.empty()) t.push_back({"migrations_dir", tomlQuote(db.MigrationsDir)});
    if (!db.MigrationsTable.empty()) t.push_back({"migrations_table", tomlQuote(db.MigrationsTable)});
    t.insert(t.end(), db.Extra.begin(), db.Extra.end());
    return t;
}

TomlEntries toEntries(const KVNamespace& kv) {
    TomlEntries t{{"binding", tomlQuote(kv.Binding)}};
    if (!kv.ID.empty()) t.push_back({"id", tomlQuote(kv.ID)});
    if (!kv.PreviewID.empty()) t.push_back({"preview_id", tomlQuote(kv.PreviewID)});
    t.insert(t.end(), kv.Extra.begin(), kv.Extra.end());
    return t;
}

TomlEntries toEntries(const Queue& q) {
    TomlEntries t{{"binding", tomlQuote(q.Binding)}, {"queue", tomlQuote(q.Name)}};
    t.insert(t.end(), q.Extra.begin(), q.Extra.end());
    return t;
}

// Each Value is already TOML text (see vars), so it is used as it is, while the name goes through
// tomlKey.
TomlEntries toEntries(const std::vector<Var>& vars) {
    TomlEntries t;
    t.reserve(vars.size());
    for (const Var& v : vars) t.push_back({tomlKey(v.Name), v.Value});
    return t;
}

// Worked example: one entry binding = "\"DB\"" gives { binding = "DB" }. Each value goes in as it
// stands, so it must already be TOML text.
std::string inlineTable(const TomlEntries& entries) {
    if (entries.empty()) return "{}";
    std::vector<std::string> items;
    items.reserve(entries.size());
    for (const auto& e : entries) items.push_back(e.Key + " = " + e.Value);
    return "{ " + util::join(items, ", ") + " }";
}

// Each table becomes an inline table; an empty list gives "[]".
std::string inlineArray(const std::vector<TomlEntries>& tables) {
    std::vector<std::string> items;
    items.reserve(tables.size());
    for (const auto& t : tables) items.push_back(inlineTable(t));
    return "[" + util::join(items, ", ") + "]";
}

// Worked example: cfg.Name "shop" and service "api" give "shop-api", unless worker_name set a name
// of its own.
std::string serviceWorkerName(const OakhollowConfig& cfg, const Service& svc) {
    return svc.WorkerName.empty() ? cfg.Name + "-" + svc.Name : svc.WorkerName;
}

// Worked example: "user-api" gives "USER_API". Letters are upper-cased, digits are kept, and each
// other byte, including every byte of a non-ASCII character, becomes '_'.
std::string serviceBindingName(const std::string& serviceName) {
    std::string name;
    name.reserve(serviceName.size());
    for (const char c : serviceName) {
        const auto u = static_cast<unsigned char>(c);
        name += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : '_';
    }
    return name;
}

// The reference points into Environments. Adding an environment may move the vector, so references
// and pointers taken earlier must not be used afterwards.
Environment& ensureEnvironment(OakhollowConfig& cfg, const std::string& name) {
    if (Environment* env = cfg.environment(name)) return *env;
    Environment env;
    env.Name = name;
    cfg.Environments.push_back(std::move(env));
    return cfg.Environments.back();
}

// Tells whether key is one of the twenty keys in the fixed list below.
bool isSharedKey(std::string_view key) {
    static constexpr std::array<std::string_view, 20> kShared = {
        "compatibility_date",
        "compatibility_flags",
        "vars",
        "d1_databases",
        "kv_namespaces",
        "r2_buckets",
        "hyperdrive",
        "postgres_databases",
        "services",
        "ai",
        "vectorize",
        "analytics_engine_datasets",
        "browser",
        "send_email",
        "mtls_certificates",
        "dispatch_namespaces",
        "images",
        "version_metadata",
        "secrets_store_secrets",
        "pipelines",
    };
    return std::find(kShared.begin(), kShared.end(), key) != kShared.end();
}

// nullptr means the environment did not write d1_databases at all. A declaration of an empty list
// still gives a pointer.
const std::vector<D1Database>* ownD1(const Environment& env) {
    return env.DeclaresD1 ? &env.D1Databases : nullptr;
}

// The environment's own list wins, even when it is empty. If d1_databases is omitted, the
// environment gets none. Otherwise it inherits the top-level databases with their production
// names.
std::vector<D1Database> environmentD1(const OakhollowConfig& cfg, const Environment& env) {
    if (const auto* own = ownD1(env)) return *own;
    if (std::find(env.Omit.begin(), env.Omit.end(), "d1_databases") != env.Omit.end()) return {};
    return cfg.D1Databases;
}

// An empty name, meaning no --env, always passes. Otherwise the message lists the declared
// environments, or says how to declare one when there are none.
util::Result<void> checkEnvironment(const OakhollowConfig& cfg, const std::string& env) {
    if (env.empty() || cfg.environment(env)) return util::ok();
    std::vector<std::string> names;
    names.reserve(cfg.Environments.size());
    for (const Environment& e : cfg.Environments) names.push_back(e.Name);
    return util::fail("environment " + util::quote(env) + " is not declared in oakhollow.toml" +
                      (names.empty() ? " (it declares none; add [env." + tomlKey(env) + "] or leave out --env)"
                                     : " (declared: " + util::join(names, ", ") + ")"));
}

util::Result<void> requireName(const OakhollowConfig& cfg) {
    if (!cfg.Name.empty()) return util::ok();
    return util::fail(
        "oakhollow.toml has no name: add name = \"<worker-name>\" at the top, the worker's name on "
        "Cloudflare");
}

}  // namespace project
