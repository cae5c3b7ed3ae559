// oakhollow db: migrations for D1 and Postgres, Neon databases, and the
// `db pull` alias of `generate types`.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "commands/commands.hpp"
#include "commands/generate.hpp"
#include "db/migrations.hpp"
#include "db/neon.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return buf;
}

/// Creates an empty, timestamped migration file in migrations/ (or
/// migrations_postgres/). The file is created exclusively: a second `new`
/// within the same second must not empty a file the user may have filled.
util::Result<void> createMigration(const std::string& name, bool postgres) {
    std::string dir = postgres ? db::kPostgresMigrationsDir : db::kD1MigrationsDir;
    std::string path = util::format("%s/%s_%s.sql", dir.c_str(), localTimestamp().c_str(), name.c_str());
    if (auto made = util::mkdirAll(dir, 0755); !made) {
        return util::wrapErr("failed to create migrations directory", made.error());
    }
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        int err = errno;
        if (err == EEXIST) return util::fail(util::format("migration file %s already exists", path.c_str()));
        return util::wrapErr(util::format("failed to create migration file %s", path.c_str()),
                             util::Error(util::osError("open", path, err)));
    }
    util::say(util::format("✅ Created migration file: %s\n", path.c_str()));
    ::close(fd);
    return util::ok();
}

/// Applies pending migrations: D1 through wrangler (locally, or remotely
/// when remote names an environment), Postgres here, local runs only.
util::Result<void> applyMigrations(const std::string& remote) {
    util::say(util::format("Applying migrations to %s environment...\n", remote.empty() ? "local" : remote.c_str()));
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    auto root = util::currentDir();
    if (!root) return util::wrapErr("failed to get project root", root.error());
    project::EnsureDefaultD1(*cfg);
    if (auto written = wrangler::GenerateWranglerToml(*cfg, util::joinPath(*root, "wrangler.toml")); !written) {
        return util::wrapErr("failed to generate wrangler.toml", written.error());
    }

    bool hasD1Migrations = util::pathExists(util::joinPath(*root, db::kD1MigrationsDir));
    if (hasD1Migrations) {
        // An environment with D1 entries of its own must get its own
        // databases: applying to the top-level ones would migrate whatever
        // they point at (often production) instead. wrangler resolves them
        // from that environment's section of the generated file.
        std::vector<project::D1Database> databases = cfg->D1Databases;
        std::string env;
        if (!remote.empty()) {
            auto it = cfg->EnvOverrides.find(remote);
            if (it != cfg->EnvOverrides.end() && !it->second.empty()) {
                databases = it->second;
                env = remote;
            }
        }
        for (const auto& db : databases) {
            util::say(
                util::format("📦 Applying migrations to D1 %s (%s)...\n", db.Binding.c_str(), db.DatabaseName.c_str()));
            auto invocation = db::d1MigrationsApplyInvocation(db.DatabaseName, !remote.empty(), env, *root);
            if (auto applied = util::runToSuccess(invocation); !applied) {
                return util::wrapErr(util::format("D1 migrations failed for %s", db.DatabaseName.c_str()),
                                     applied.error());
            }
        }
    }

    if (remote.empty()) {
        for (const auto& db : cfg->PostgresDatabases) {
            if (util::contains(db.ConnectionString, "$")) {
                util::warn(util::format("Skipping Postgres %s: connection string has unresolved env vars",
                                        db.Binding.c_str()));
                continue;
            }
            util::say(util::format("📦 Applying Postgres migrations to %s...\n", db.Binding.c_str()));
            auto run = db::ApplyPostgresMigrations(db.ConnectionString, db.Binding);
            if (!run.result) {
                return util::wrapErr(util::format("Postgres migrations failed for %s", db.Binding.c_str()),
                                     run.result.error());
            }
            if (run.applied > 0) util::say(util::format("   ✓ Applied %d migration(s)\n", run.applied));
        }
    }

    if (hasD1Migrations || (remote.empty() && !cfg->PostgresDatabases.empty())) {
        util::say("✅ Migrations applied\n");
    } else {
        util::say(
            "No migrations directory found. Run 'oakhollow db migrate new <name>' for D1 or 'oakhollow db migrate "
            "new <name> --postgres' for Postgres.\n");
    }
    return util::ok();
}

void showManualConfigInstructions(const std::string& name, const std::string& envVarName) {
    std::string binding = db::neon::BindingName(name);
    util::say("\n📝 Next steps:\n");
    util::say(util::format("   1. Add %s to your .env file\n", envVarName.c_str()));
    util::say("   2. Use in your code:\n");
    util::say(util::format("      const db = env.%s // TypeScript\n", binding.empty() ? "<BINDING>" : binding.c_str()));
    util::say("   3. Run 'oakhollow dev' to start local development\n");
}

/// Creates a Neon project, prints its connection string for .env and, when
/// asked, adds a [[postgres_databases]] entry that reads it from there.
util::Result<void> createNeonDatabase(const std::string& name, const std::string& region, bool addToConfig) {
    // Checked before any request: a name that cannot become a variable would
    // leave a Neon project behind and a binding that never resolves.
    if (auto valid = db::neon::CheckDatabaseName(name); !valid) return valid;
    if (auto valid = db::neon::CheckRegion(region); !valid) return valid;
    util::say("🚀 Creating Neon Postgres database...\n");
    auto key = db::neon::GetAPIKeyFromEnv();
    if (!key) return util::fail(key.error());
    auto created = db::neon::Client(*key).CreateProject(name, region);
    if (!created) return util::wrapErr("failed to create Neon project", created.error());
    std::string connectionString = created->GetConnectionString();
    if (connectionString.empty()) {
        return util::fail("Neon API did not return a connection URI. Check your API key and try again");
    }
    if (auto safe = db::neon::CheckConnectionString(connectionString); !safe) return safe;
    util::say("✅ Neon database created successfully!\n");
    util::say(util::format("   Project ID: %s\n", util::printable(created->project.ID).c_str()));
    util::say(util::format("   Region: %s\n", util::printable(created->project.RegionID).c_str()));
    util::say("\n");

    std::string envVarName = db::neon::EnvVarName(name);
    util::say("📋 Connection String (save to .env):\n");
    util::say(util::format("   %s=\"%s\"\n", envVarName.c_str(), connectionString.c_str()));
    util::say("\n");

    if (addToConfig) {
        if (auto added = db::neon::addPostgresToConfig(name, envVarName); !added) {
            util::warn("Failed to update oakhollow.toml: " + added.error().message());
            util::say("   Please add manually:\n");
        } else {
            util::say("✅ Added to oakhollow.toml\n");
        }
    }
    showManualConfigInstructions(name, envVarName);
    return util::ok();
}

std::unique_ptr<cli::Command> newNeonCommand() {
    auto neonCmd = cli::makeCommand("neon", "Manage Neon Postgres databases");
    auto create = cli::makeCommand("create <name>", "Create a new Neon Postgres database",
                                   std::string("Create a new managed Postgres database on Neon.\n\n"
                                               "Requires NEON_API_KEY environment variable. Get your API key from:\n"
                                               "  ") +
                                       db::neon::kAPIKeysURL +
                                       "\n\n"
                                       "Example:\n"
                                       "  export NEON_API_KEY=your-api-key\n"
                                       "  oakhollow db neon create my-database --region us-west-2 --add-to-config");
    create->args = cli::ArgRule::exact(1);
    create->flags = {
        {"region", 0, cli::FlagType::String, db::neon::kDefaultRegion,
         "Neon region (aws-us-west-2, aws-us-east-1, aws-eu-central-1, etc.)", false},
        {"add-to-config", 0, cli::FlagType::Bool, "true", "Automatically add to oakhollow.toml", false},
    };
    create->run = [](cli::Context& ctx) {
        return createNeonDatabase(ctx.args.at(0), ctx.getString("region"), ctx.getBool("add-to-config"));
    };
    neonCmd->addCommand(std::move(create));
    return neonCmd;
}

std::unique_ptr<cli::Command> newMigrateCommand() {
    auto migrate = cli::makeCommand("migrate", "Manage database migrations");
    auto create = cli::makeCommand("new <name>", "Create a new migration file",
                                   "Creates migrations/ for D1 (default) or migrations_postgres/ with --postgres");
    create->args = cli::ArgRule::exact(1);
    create->flags = {
        {"postgres", 0, cli::FlagType::Bool, "false", "Create migration in migrations_postgres/ for Postgres", false}};
    create->run = [](cli::Context& ctx) { return createMigration(ctx.args.at(0), ctx.getBool("postgres")); };
    migrate->addCommand(std::move(create));

    auto apply = cli::makeCommand("apply", "Apply pending migrations");
    apply->flags = {
        {"remote", 0, cli::FlagType::String, "", "Apply to remote environment (staging/production)", false}};
    apply->run = [](cli::Context& ctx) { return applyMigrations(ctx.getString("remote")); };
    migrate->addCommand(std::move(apply));
    return migrate;
}

std::unique_ptr<cli::Command> newPullCommand() {
    auto pull = cli::makeCommand("pull", "Pull schema and generate TypeScript types (alias for generate types)",
                                 "Introspects all connected databases (D1 and Postgres) and generates TypeScript "
                                 "interfaces. Same as 'oakhollow generate types'.");
    pull->flags = {{"output", 'o', cli::FlagType::String, kDefaultTypesPath, "Output path for generated types", false}};
    pull->run = [](cli::Context& ctx) { return generateTypes(ctx.getString("output")); };
    return pull;
}

}  // namespace

std::unique_ptr<cli::Command> NewDbCommand() {
    auto db = cli::makeCommand("db", "Manage databases",
                               "Manage D1 and external Postgres databases.\n\n"
                               "Commands:\n"
                               "  oakhollow db neon create <name>  Create a new Neon Postgres database\n"
                               "  oakhollow db migrate new <name>  Create a new migration file\n"
                               "  oakhollow db migrate apply       Apply pending migrations");
    db->addCommand(newNeonCommand());
    db->addCommand(newMigrateCommand());
    db->addCommand(newPullCommand());
    return db;
}

}  // namespace commands
