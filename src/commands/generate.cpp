// oakhollow generate types: TypeScript interfaces from the live schemas of
// the project's databases and the platform project's metadata.

#include "commands/generate.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "commands/commands.hpp"
#include "db/connection_string.hpp"
#include "db/env_types.hpp"
#include "db/introspect.hpp"
#include "db/typegen.hpp"
#include "platform/client.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

// The platform part is fetched only with a key in the environment: type
// generation runs in CI and editors, where a stored login should not be used.
std::optional<platform::ProjectMetadata> fetchMetadata(const std::string& projectSlug) {
    const char* key = std::getenv("OAKHOLLOW_API_KEY");
    if (!key || !*key) {
        util::say(
            "ℹ️  OAKHOLLOW_API_KEY not set. Skipping deep resource introspection (collections, hooks, etc.)\n");
        return std::nullopt;
    }
    util::say("🛰️  Fetching project metadata from Oakhollow API...\n");
    auto metadata = platform::GetProjectMetadata(key, projectSlug);
    if (!metadata) {
        util::warn("Metadata fetch warning: " + metadata.error().message());
        return std::nullopt;
    }
    util::say(util::format("✅ Metadata fetched: %zu collections, %zu hooks\n", metadata->Collections.size(),
                           metadata->Hooks.size()));
    return std::move(*metadata);
}

// "3 lines added, 1 removed": lines of after not matched in before, and the
// other way round, counted as multisets (a moved line is not a change).
std::string lineChangeSummary(const std::string& before, const std::string& after) {
    auto lines = [](const std::string& text) {
        std::map<std::string, long> counts;
        for (const auto& line : util::split(text, "\n")) ++counts[line];
        return counts;
    };
    auto a = lines(before);
    auto b = lines(after);
    long added = 0;
    long removed = 0;
    for (const auto& [line, n] : b) added += std::max(0L, n - (a.count(line) ? a[line] : 0));
    for (const auto& [line, n] : a) removed += std::max(0L, n - (b.count(line) ? b[line] : 0));
    return util::format("%ld %s added, %ld removed", added, added == 1 ? "line" : "lines", removed);
}

// The names the local secrets file defines: wrangler gives each worker
// these as strings. A file that cannot be read defines none.
std::vector<std::string> localSecretNames(const std::string& root) {
    std::string path = util::joinPath(root, ".dev.vars");
    if (!util::isRegularFile(path)) return {};
    auto text = util::readFile(path);
    if (!text) return {};
    return db::dotEnvNames(*text);
}

// The output path as seen from the project root ("shared/types.ts").
std::string typesPathInProject(const std::string& root, const std::string& outputPath) {
    if (util::startsWith(outputPath, root + "/")) return outputPath.substr(root.size() + 1);
    return outputPath;
}

}  // namespace

util::Result<void> generateTypes(const std::string& outputPath, TypesMode mode) {
    util::say("📊 Starting deep introspection...\n");
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    auto root = util::currentDir();
    if (!root) return util::wrapErr("failed to get project root", root.error());

    // Checked before anything slow runs: the command cannot succeed without
    // every connection string.
    std::vector<std::string> connections;
    for (const auto& db : cfg->PostgresDatabases) {
        auto conn = db::clientConnectionString(db, *root);
        if (!conn) return util::fail(conn.error());
        connections.push_back(*conn);
    }

    std::optional<platform::ProjectMetadata> metadata = fetchMetadata(cfg->ProjectSlug);

    // Only the databases the project declares are read: an implied local D1
    // database would cost a wrangler run and describe nothing the worker has.
    // wrangler reads the databases from wrangler.toml, so it is generated
    // afresh from oakhollow.toml first: a stale one would describe an older
    // project.
    std::string wranglerToml = util::joinPath(*root, "wrangler.toml");
    if (!cfg->D1Databases.empty()) {
        if (auto written = wrangler::GenerateWranglerToml(*cfg, wranglerToml); !written) {
            return util::wrapErr("failed to generate wrangler.toml for D1 introspection", written.error());
        }
    }

    // A database that cannot be read fails the command: types written from
    // part of the project would silently drop the rest.
    std::vector<db::TableSchema> tables;
    for (const auto& db : cfg->D1Databases) {
        util::say(util::format("🔍 Introspecting D1 %s (%s)...\n", db.Binding.c_str(), db.DatabaseName.c_str()));
        auto found = db::IntrospectD1Local(db.DatabaseName, *root, db.Binding, db.MigrationsTable);
        if (!found) {
            return util::wrapErr(util::format("cannot read D1 %s (%s)", db.Binding.c_str(), db.DatabaseName.c_str()),
                                 found.error());
        }
        tables.insert(tables.end(), found->begin(), found->end());
    }
    for (std::size_t i = 0; i < cfg->PostgresDatabases.size(); ++i) {
        const auto& db = cfg->PostgresDatabases[i];
        util::say(util::format("🔍 Introspecting Postgres (%s)...\n", db.Binding.c_str()));
        auto found = db::IntrospectPostgres(connections[i], db.Binding, util::trim(db.Schema));
        if (!found) return util::wrapErr("cannot read Postgres " + db.Binding, found.error());
        tables.insert(tables.end(), found->begin(), found->end());
    }

    bool declaresAnything = !cfg->D1Databases.empty() || !cfg->PostgresDatabases.empty() ||
                            !cfg->KVNamespaces.empty() || !cfg->Queues.empty() || !cfg->Services.empty() ||
                            !cfg->Vars.empty();
    if (!declaresAnything && !metadata) {
        return util::fail("no resources found to generate types from (no databases and no metadata)");
    }
    auto env = db::GenerateEnvTypes(*cfg, localSecretNames(*root), typesPathInProject(*root, outputPath));
    if (!env) return util::wrapErr("cannot type the workers' bindings", env.error());
    const platform::ProjectMetadata* meta = metadata ? &*metadata : nullptr;
    if (auto names = db::checkTableInterfaceNames(tables, db::reservedTypeNames(meta, &*env)); !names) {
        return util::fail(names.error());
    }
    std::string text = db::GenerateTypeScript(tables, meta, &*env);
    std::optional<std::string> current;
    if (util::isRegularFile(outputPath)) {
        auto read = util::readFile(outputPath);
        if (!read) return util::wrapErr("failed to read types file", read.error());
        current = std::move(*read);
    }

    if (mode == TypesMode::Check) {
        if (!current) {
            return util::fail(util::Error::verdict(outputPath + " does not exist; run 'oakhollow generate types'"));
        }
        if (*current != text) {
            return util::fail(util::Error::verdict(outputPath + " is out of date (" +
                                                   lineChangeSummary(*current, text) +
                                                   "); run 'oakhollow generate types'"));
        }
        util::say(util::format("✅ %s is up to date (%zu tables)\n", outputPath.c_str(), tables.size()));
        return util::ok();
    }

    if (current && *current == text) {
        util::say(
            util::format("✨ IntelliSense types are up to date (%zu tables) → %s\n", tables.size(), outputPath.c_str()));
        return util::ok();
    }
    if (auto made = util::mkdirAll(util::dirName(outputPath), 0755); !made) {
        return util::wrapErr("failed to create directory for types", made.error());
    }
    if (auto written = util::writeFileAtomic(outputPath, text, 0644); !written) {
        return util::wrapErr("failed to write types file", written.error());
    }
    util::say(util::format("✨ Generated IntelliSense types (%zu tables) → %s\n", tables.size(), outputPath.c_str()));
    return util::ok();
}

std::unique_ptr<cli::Command> NewGenerateCommand() {
    auto generate = cli::makeCommand("generate", "Generate code and types",
                                     "Generate TypeScript types for the project's databases and worker bindings.");
    auto types = cli::makeCommand("types", "Generate TypeScript types from database schema",
                                  "Introspects the databases the project declares (D1 and Postgres) and writes \n"
                                  "TypeScript interfaces: a row, an insert and an update interface per table, a row\n"
                                  "interface per view, and the Env interface of each of the project's workers\n"
                                  "(every binding of its generated wrangler configuration, as `wrangler types`\n"
                                  "types it, and the secrets of .dev.vars).\n"
                                  "With --check nothing is written; the command fails when the file is out of date.\n\n"
                                  "Example:\n"
                                  "  oakhollow generate types --output src/db/types.ts");
    types->flags = {{"output", 'o', cli::FlagType::String, kDefaultTypesPath, "File path for generated types", false},
                    {"check", 0, cli::FlagType::Bool, "false",
                     "Fail when the file is missing or out of date instead of writing it", false}};
    types->run = [](cli::Context& ctx) {
        return generateTypes(ctx.getString("output"), ctx.getBool("check") ? TypesMode::Check : TypesMode::Write);
    };
    generate->addCommand(std::move(types));
    return generate;
}

}  // namespace commands
