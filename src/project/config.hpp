#pragma once
// The project configuration, oakhollow.toml, as the rest of the tool sees it.
//
// The reader is deliberately not a TOML parser: it runs line-anchored pattern
// searches over the whole text (first occurrence wins, keys must start a
// line, values must be double-quoted). Content never makes it fail; only an
// unreadable file does.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace project {

/// One Cloudflare D1 binding.
struct D1Database {
    std::string Binding;
    std::string DatabaseName;
    std::string DatabaseID;
    /// wrangler's `migrations_dir`: where this database's migration files
    /// live, relative to the project root; empty means "migrations".
    std::string MigrationsDir;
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
};

/// One queue producer binding; Name is the queue's name (key `queue`).
struct Queue {
    std::string Binding;
    std::string Name;
};

/// An extra worker of the project; Main is its entry source file, relative
/// to the project root.
struct Service {
    std::string Name;
    std::string Main;
};

/// The parsed project configuration. A plain value: commands fill defaults
/// in memory and never write it back.
/// One `[vars]` entry as the Worker sees it: its name, its value written as
/// TOML text (a string stands quoted, as in the file) and the value's kind.
struct Var {
    enum class Kind { String, Number, Boolean, Json };
    std::string Name;
    std::string Value;
    Kind Type = Kind::String;
};

struct OakhollowConfig {
    std::string Name;
    std::string ProjectSlug;
    std::string Main;
    std::string CompatibilityDate;
    std::vector<std::string> CompatibilityFlags;
    std::string BuildCommand;
    std::string DevCommand;
    std::string DeployCommand;
    std::vector<D1Database> D1Databases;
    std::vector<PostgresDatabase> PostgresDatabases;
    /// Always holds the keys "staging" and "production" after parsing.
    std::map<std::string, std::vector<D1Database>> EnvOverrides;
    std::vector<Service> Services;
    std::vector<KVNamespace> KVNamespaces;
    std::vector<Queue> Queues;
    /// The project's `[vars]`, in file order.
    std::vector<Var> Vars;
};

/// The binding name under which the project's other workers reach the
/// service named serviceName: upper case, every character that is not a
/// letter or digit written as "_" ("user-auth" -> "USER_AUTH").
std::string serviceBindingName(const std::string& serviceName);

/// Reads the configuration file at path (oakhollow.toml, or wrangler.toml as
/// a fallback). Fails only when the file cannot be read, with
/// "failed to read oakhollow.toml: <cause>" whatever path was given.
util::Result<OakhollowConfig> ParseOakhollowToml(const std::string& path);

/// The reading rules applied to text already in memory (the entry-point rule
/// still looks at src/ in the working directory). Never fails.
OakhollowConfig parseOakhollowText(const std::string& content);

/// When there is no D1 database, adds binding "DB" / "local-db" /
/// "oakhollow-local"; otherwise changes nothing.
void EnsureDefaultD1(OakhollowConfig& cfg);

/// Adds the KV namespace "CACHE" (id "local-kv") unless one has that binding.
void EnsureDefaultKV(OakhollowConfig& cfg);

/// Adds the queue producer "QUEUE" (queue "local-queue") unless one has that
/// binding.
void EnsureDefaultQueues(OakhollowConfig& cfg);

}  // namespace project
