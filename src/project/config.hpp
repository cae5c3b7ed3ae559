#pragma once
// The project configuration, oakhollow.toml, as the rest of the tool sees it.
//
// The file is decoded as TOML first (a syntax error or a modelled key of the
// wrong type fails with file, line and column); the record is then built
// from the decoded document. Keys wrangler accepts but this tool does not
// model are kept as written (inline TOML text) and carried into every
// generated wrangler.toml; keys unknown to both get one warning each.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace project {

/// One key this tool does not model, kept as written: the key (bare or
/// quoted as TOML needs) and its value as inline TOML text, which may follow
/// any table header in a generated file. When the value is a table, Members
/// holds its keys the same way; when it is an array of tables, Tables holds
/// each table's keys, so entries of two workers can be merged.
struct TomlEntry {
    std::string Key;
    std::string Value;
    std::vector<std::vector<TomlEntry>> Tables;
    std::vector<TomlEntry> Members;
    bool operator==(const TomlEntry& o) const { return Key == o.Key && Value == o.Value; }
};
using TomlEntries = std::vector<TomlEntry>;

/// Whether a top-level key of oakhollow.toml is a resource every worker of
/// the project is given (bindings such as d1_databases, kv_namespaces,
/// r2_buckets, vars, compatibility settings). Every other key belongs to the
/// worker that declares it (durable_objects, migrations, triggers, assets,
/// routes, queue consumers, ...). `queues` is split: its producers are
/// shared, its consumers are not.
bool isSharedKey(std::string_view key);

/// One Cloudflare D1 binding. An empty DatabaseID means the project declared
/// none (wrangler provisions it); callers that need one for local runs fill
/// it in memory.
struct D1Database {
    std::string Binding;
    std::string DatabaseName;
    std::string DatabaseID;
    /// wrangler's `migrations_dir`: where this database's migration files
    /// live, relative to the project root; empty means "migrations".
    std::string MigrationsDir;
    /// wrangler's `migrations_table`: the table that records applied
    /// migrations; empty means wrangler's default "d1_migrations".
    std::string MigrationsTable;
    /// Other keys of the block (preview_database_id, ...), as written.
    TomlEntries Extra;
};

/// One Postgres database reached through a Hyperdrive binding.
struct PostgresDatabase {
    std::string Binding;
    std::string ConnectionString;
    std::string Schema;
    int64_t PoolSize = 0;
};

/// One Workers KV binding.
struct KVNamespace {
    std::string Binding;
    std::string ID;
    std::string PreviewID;
    TomlEntries Extra;
};

/// One queue producer binding; Name is the queue's name (key `queue`).
struct Queue {
    std::string Binding;
    std::string Name;
    TomlEntries Extra;
};

/// An extra worker of the project; Main is its entry source file, relative
/// to the project root.
struct Service {
    std::string Name;
    std::string Main;
    /// A path pattern ("/auth/*", "/health") whose requests to the main
    /// worker are handed to this worker; empty when it has none.
    std::string Route;
    /// The name it is deployed under when not "<project>-<name>"
    /// (`worker_name`, as a migrated monorepo keeps each worker's own).
    std::string WorkerName;
    /// The worker's own keys (any key wrangler accepts in a worker: its
    /// triggers, queue consumers, Durable Objects, bindings of its own ...),
    /// in file order; paths in them are relative to the project root.
    TomlEntries Own;
};

/// One `[vars]` entry as the Worker sees it: its name, its value written as
/// TOML text (a string stands quoted, as in the file) and the value's kind.
struct Var {
    enum class Kind { String, Number, Boolean, Json };
    std::string Name;
    std::string Value;
    Kind Type = Kind::String;
};

/// One `[env.X]` the file declares. Declares* tell whether the environment
/// gives its own list (wrangler then takes it instead of the top level's).
struct Environment {
    std::string Name;
    /// The environment's own worker name; empty when it gives none.
    std::string WorkerName;
    std::vector<D1Database> D1Databases;
    bool DeclaresD1 = false;
    std::vector<Var> Vars;
    bool DeclaresVars = false;
    /// Every other key of [env.X] (kv_namespaces, routes, triggers, ...).
    TomlEntries Extra;
    /// Keys wrangler does not inherit into an environment that this one
    /// leaves out instead of repeating the top level's (`omit = [...]`).
    std::vector<std::string> Omit;
};

/// The parsed project configuration. A plain value: commands fill defaults
/// in memory and write it back only through the editor.
struct OakhollowConfig {
    /// The main worker's name; empty when the file gives none (nothing is
    /// made up: commands that need it fail).
    std::string Name;
    std::string ProjectSlug;
    std::string Main;
    std::string CompatibilityDate;
    std::vector<std::string> CompatibilityFlags;
    std::vector<D1Database> D1Databases;
    std::vector<PostgresDatabase> PostgresDatabases;
    std::vector<Service> Services;
    std::vector<KVNamespace> KVNamespaces;
    std::vector<Queue> Queues;
    /// The project's `[vars]`, in file order.
    std::vector<Var> Vars;
    /// The declared `[env.X]` tables, in file order.
    std::vector<Environment> Environments;
    /// Top-level keys and tables wrangler accepts that are not modelled,
    /// in file order (routes, triggers, r2_buckets, [assets] as inline ...);
    /// isSharedKey tells which of them every worker gets.
    TomlEntries Extra;
    /// Entries of modelled arrays that take wrangler's own form: service
    /// bindings (`binding` + `service`) and `[[hyperdrive]]` entries with an
    /// id, each as its keys in order.
    std::vector<TomlEntries> ServiceBindings;
    std::vector<TomlEntries> HyperdriveBindings;
    /// Other keys of the `queues` table (consumers, ...), as written: the
    /// main worker's own.
    TomlEntries QueuesExtra;
    /// The project's own `[build]` table (custom build), when it has one.
    TomlEntries Build;

    /// The environment named name, or nullptr when the file declares none.
    const Environment* environment(const std::string& name) const;
    Environment* environment(const std::string& name);
};

/// A value of TOML text that the reader decodes back to s: a basic string
/// with quote, backslash and control characters escaped as TOML escapes.
std::string tomlQuote(std::string_view s);

/// key as TOML needs it: bare when it is made of letters, digits, '_' and
/// '-' only, else quoted.
std::string tomlKey(std::string_view key);

/// The name service svc of cfg is deployed under: its worker_name, else
/// "<project name>-<service name>".
std::string serviceWorkerName(const OakhollowConfig& cfg, const Service& svc);

/// The binding name under which the project's other workers reach the
/// service named serviceName: upper case, every character that is not a
/// letter or digit written as "_" ("user-auth" -> "USER_AUTH").
std::string serviceBindingName(const std::string& serviceName);

/// The keys of one binding as written into a TOML file, modelled keys first
/// in their usual order, then the entry's other keys as read. An empty id
/// is left out (wrangler provisions the resource).
TomlEntries toEntries(const D1Database& db);
TomlEntries toEntries(const KVNamespace& kv);
TomlEntries toEntries(const Queue& q);
TomlEntries toEntries(const std::vector<Var>& vars);

/// "{ k = v, ... }" and "[{...}, ...]": inline TOML that may follow any
/// table header.
std::string inlineTable(const TomlEntries& entries);
std::string inlineArray(const std::vector<TomlEntries>& tables);

/// Reads the configuration file at path (oakhollow.toml, or wrangler.toml as
/// a fallback). An unreadable file fails with "failed to read
/// oakhollow.toml: <cause>"; a syntax error, nesting deeper than
/// kMaxTomlNesting or a modelled key of the wrong type fails with
/// "<file>:<line>:<column>: <what>". Unknown keys are warned about.
util::Result<OakhollowConfig> ParseOakhollowToml(const std::string& path);

/// Whether parseOakhollowText warns about keys it does not know.
enum class UnknownKeys { Warn, Quiet };

/// The reading rules applied to text already in memory; fileName names the
/// file in messages (the entry-point rule still looks at src/ in the working
/// directory).
util::Result<OakhollowConfig> parseOakhollowText(const std::string& content,
                                                 const std::string& fileName = "oakhollow.toml",
                                                 UnknownKeys unknown = UnknownKeys::Warn);

/// Deepest nesting of tables, arrays and dotted keys the decoders accept.
constexpr int kMaxTomlNesting = 64;

/// Fails with "<file>:<line>:<column>: nesting deeper than 64 levels" when
/// text nests deeper than kMaxTomlNesting; looked at before a TOML decoder
/// recurses into it.
util::Result<void> checkTomlNesting(std::string_view text, const std::string& fileName);

/// The environment named name, added (empty: it repeats the top level's
/// bindings when generated) when the file declares none.
Environment& ensureEnvironment(OakhollowConfig& cfg, const std::string& name);

/// The D1 list environment env declares itself, or nullptr when it gives
/// none and so repeats or omits the top level's.
const std::vector<D1Database>* ownD1(const Environment& env);

/// The D1 databases environment env deploys with, as wrangler reads its
/// section of the generated file: its own list, else none when it omits
/// d1_databases, else the top level's.
std::vector<D1Database> environmentD1(const OakhollowConfig& cfg, const Environment& env);

/// Succeeds when env is empty (the top-level worker) or an environment the
/// file declares; otherwise fails with "environment <q> is not declared in
/// oakhollow.toml (declared: a, b)" or "... (it declares none)".
util::Result<void> checkEnvironment(const OakhollowConfig& cfg, const std::string& env);

/// Fails with "oakhollow.toml has no name: ..." when the main worker has no
/// name; commands that write wrangler's configuration or deploy call it.
util::Result<void> requireName(const OakhollowConfig& cfg);

}  // namespace project
