// oakhollow generate types: TypeScript interfaces from the live schemas of
// the project's databases and the platform project's metadata.

#include "commands/generate.hpp"

#include <cstdlib>
#include <optional>

#include "commands/commands.hpp"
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

}  // namespace

util::Result<void> generateTypes(const std::string& outputPath) {
    util::say("📊 Starting deep introspection...\n");
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    auto root = util::currentDir();
    if (!root) return util::wrapErr("failed to get project root", root.error());

    std::optional<platform::ProjectMetadata> metadata = fetchMetadata(cfg->ProjectSlug);
    project::EnsureDefaultD1(*cfg);

    // A wrangler.toml the user keeps is read as it is: wrangler finds the
    // databases there, and rewriting it would drop the user's changes.
    std::string wranglerToml = util::joinPath(*root, "wrangler.toml");
    if (!util::pathExists(wranglerToml)) {
        if (auto written = wrangler::GenerateWranglerToml(*cfg, wranglerToml); !written) {
            return util::wrapErr("failed to generate wrangler.toml for D1 introspection", written.error());
        }
        util::say("📄 Generated wrangler.toml for D1 introspection\n");
    }

    std::vector<db::TableSchema> tables;
    for (const auto& db : cfg->D1Databases) {
        util::say(util::format("🔍 Introspecting D1 %s (%s)...\n", db.Binding.c_str(), db.DatabaseName.c_str()));
        auto found = db::IntrospectD1Local(db.DatabaseName, *root, db.Binding);
        if (!found) {
            util::warn("D1 introspection warning: " + found.error().message());
            continue;
        }
        tables.insert(tables.end(), found->begin(), found->end());
    }
    for (const auto& db : cfg->PostgresDatabases) {
        if (util::contains(db.ConnectionString, "$")) {
            return util::fail(
                util::format("Postgres binding %s: connection string has unresolved env vars. Set the "
                             "required env var (e.g. in .env) and try again",
                             util::quote(db.Binding).c_str()));
        }
        util::say(util::format("🔍 Introspecting Postgres (%s)...\n", db.Binding.c_str()));
        auto found = db::IntrospectPostgres(db.ConnectionString, db.Binding);
        if (!found) {
            util::warn("Postgres introspection warning: " + found.error().message());
            continue;
        }
        tables.insert(tables.end(), found->begin(), found->end());
    }

    if (tables.empty() && !metadata) {
        return util::fail("no resources found to generate types from (no databases and no metadata)");
    }
    std::string text = db::GenerateTypeScript(tables, metadata ? &*metadata : nullptr);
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
                                     "Generate TypeScript types, database clients, and other project artifacts.");
    auto types = cli::makeCommand("types", "Generate TypeScript types from database schema",
                                  "Introspects all connected databases (D1 and Postgres) and generates \n"
                                  "TypeScript interfaces and a type-safe database client.\n\n"
                                  "Example:\n"
                                  "  oakhollow generate types --output src/db/types.ts");
    types->flags = {{"output", 'o', cli::FlagType::String, kDefaultTypesPath, "File path for generated types", false}};
    types->run = [](cli::Context& ctx) { return generateTypes(ctx.getString("output")); };
    generate->addCommand(std::move(types));
    return generate;
}

}  // namespace commands
