// oakhollow db: migrations for D1 and Postgres, Neon databases, and the
// `db pull` alias of `generate types`.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include <algorithm>

#include "commands/commands.hpp"
#include "commands/generate.hpp"
#include "db/connection_string.hpp"
#include "db/migrations.hpp"
#include "db/neon.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/output.hpp"
#include "util/process.hpp"
#include "util/strings.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

// Formats the local wall-clock time as fourteen fixed-width digits: year, then month, day, hour,
// minute and second. Being fixed-width, it works as a file-name prefix that sorts in creation
// order. The 16-byte buffer holds those 14 digits plus the terminator.
std::string localTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &local);
    return buf;
}

/// The folder of a D1 database's migrations, relative to the project root.
std::string d1Dir(const project::D1Database& db) {
    // An empty MigrationsDir means the database names no folder of its own, so the shared default
    // folder applies.
    return db.MigrationsDir.empty() ? db::kD1MigrationsDir : db.MigrationsDir;
}

/// The folder `db migrate new` writes a D1 migration to: the named
/// database's, else the one folder every D1 database of the project shares
/// ("migrations" without a project file).
util::Result<std::string> d1DirForNew(const std::string& binding) {
    // With no binding and no project file there is nothing to look up, so the default folder is
    // used without parsing. A non-empty binding always needs the file parsed to be resolved.
    if (binding.empty() && !util::pathExists("oakhollow.toml")) return std::string(db::kD1MigrationsDir);
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    std::vector<std::string> dirs;
    // Collects the distinct folders of the matching databases in first-seen order. Two databases
    // that share a folder count once, so they do not cause a conflict.
    for (const auto& db : cfg->D1Databases) {
        if (!binding.empty() && db.Binding != binding) continue;
        if (std::find(dirs.begin(), dirs.end(), d1Dir(db)) == dirs.end()) dirs.push_back(d1Dir(db));
    }
    // A binding that matched no database is an error, not a fallback to the default folder.
    if (!binding.empty() && dirs.empty()) {
        return util::fail(
            util::format("no D1 database with binding %s in oakhollow.toml", util::quote(binding).c_str()));
    }
    // More than one distinct folder leaves no single place to write to. For example, one database
    // in "migrations" and another in "db/b" produce this error, which lists both.
    if (dirs.size() > 1) {
        return util::fail(
            util::format("the D1 databases keep their migrations in different folders (%s); pass "
                         "--database <binding> to choose one",
                         util::join(dirs, ", ").c_str()));
    }
    // A project with no D1 databases at all falls back to the default folder.
    return dirs.empty() ? std::string(db::kD1MigrationsDir) : dirs.front();
}

/// Creates an empty, timestamped migration file in the D1 database's folder
/// (or migrations_postgres/). The file is created exclusively: a second
/// `new` within the same second must not empty a file the user may have
/// filled.
util::Result<void> createMigration(const std::string& name, bool postgres, const std::string& binding) {
    // Postgres migrations always go to the one fixed folder; the binding is consulted only for D1.
    std::string dir = db::kPostgresMigrationsDir;
    if (!postgres) {
        auto d1 = d1DirForNew(binding);
        if (!d1) return util::fail(d1.error());
        dir = *d1;
    }
    // The name is inserted as given. For example, "add_users" in folder "migrations" becomes
    // "migrations/<14 digits>_add_users.sql".
    std::string path = util::format("%s/%s_%s.sql", dir.c_str(), localTimestamp().c_str(), name.c_str());
    // One rule for every folder the project names: a migrations_dir of
    // "../elsewhere" is outside the project like a link that leads there.
    auto inside = util::resolveConfinedTo(path, ".");
    // The confinement check comes before mkdirAll, so a rejected path creates no folders at all.
    if (!inside) return util::wrapErr(util::format("failed to create migration file %s", path.c_str()), inside.error());
    // Creates the folder and any missing parents with mode 0755. A folder that already exists is
    // reused.
    if (auto made = util::mkdirAll(dir, 0755); !made) {
        return util::wrapErr("failed to create migrations directory", made.error());
    }
    // O_EXCL makes the call fail rather than truncate an existing file, and O_NOFOLLOW refuses a
    // symbolic link as the final component. The resolved path is opened, while messages show the
    // relative one. Mode 0666 is narrowed by the process umask.
    int fd = ::open(inside->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        // errno is saved at once because the formatting calls below may overwrite it.
        int err = errno;
        // EEXIST gets its own plain message because it is the expected case: the same name used
        // twice within one second.
        if (err == EEXIST) return util::fail(util::format("migration file %s already exists", path.c_str()));
        return util::wrapErr(util::format("failed to create migration file %s", path.c_str()),
                             util::Error(util::osError("open", path, err)));
    }
    // The descriptor exists only to create the file; it is closed without any write, leaving the
    // new file empty.
    util::say(util::format("✅ Created migration file: %s\n", path.c_str()));
    ::close(fd);
    return util::ok();
}

/// What a migrate command works on: every D1 database of the chosen
/// environment and, for local runs, every Postgres database.
struct MigrationTargets {
    // Working directory at the time of the call; every migrations folder and wrangler invocation
    // is resolved against it.
    std::string root;
    std::string env;  ///< wrangler environment of the D1 databases, when they are the environment's own
    // For a remote run this is the environment's resolved list, not the top-level one.
    std::vector<project::D1Database> d1;
    // Filled only for local runs; a remote run leaves it empty, so Postgres is never migrated or
    // listed remotely.
    std::vector<project::PostgresDatabase> postgres;
};

// Parses the project file, regenerates wrangler.toml in the working directory, then picks the
// databases. A parse error returns before anything is written. An empty remote means the local
// run.
util::Result<MigrationTargets> migrationTargets(const std::string& remote) {
    auto cfg = project::ParseOakhollowToml("oakhollow.toml");
    if (!cfg) return util::wrapErr("failed to parse config", cfg.error());
    auto root = util::currentDir();
    if (!root) return util::wrapErr("failed to get project root", root.error());
    // Only what the project declares: an implied database would be listed
    // and migrated although no worker has it.
    if (auto written = wrangler::GenerateWranglerToml(*cfg, util::joinPath(*root, "wrangler.toml")); !written) {
        return util::wrapErr("failed to generate wrangler.toml", written.error());
    }
    MigrationTargets targets;
    targets.root = *root;
    targets.d1 = cfg->D1Databases;
    // An environment with D1 entries of its own must get its own databases:
    // applying to the top-level ones would migrate whatever they point at
    // (often production) instead. wrangler resolves them from that
    // environment's section of the generated file.
    if (!remote.empty()) {
        // The environment's databases as wrangler reads them from its section:
        // its own list, else the top level's repeated, or none when it omits
        // them.
        if (auto declared = project::checkEnvironment(*cfg, remote); !declared) return util::fail(declared.error());
        // checkEnvironment has already succeeded here, which is why environment(remote) is
        // dereferenced without its own check.
        targets.d1 = project::environmentD1(*cfg, *cfg->environment(remote));
        targets.env = remote;
    } else {
        targets.postgres = cfg->PostgresDatabases;
    }
    return targets;
}

/// The plan of one D1 database: wrangler's record against its folder.
util::Result<db::MigrationPlan> d1Plan(const MigrationTargets& targets, const project::D1Database& d1, bool remote) {
    // Refuses a migrations folder that resolves outside the project root, such as a migrations_dir
    // of "../shared", before any file in it is read.
    if (auto inside = util::resolveConfinedTo(util::joinPath(targets.root, d1Dir(d1)), targets.root); !inside) {
        return util::wrapErr(util::format("failed to read %s", d1Dir(d1).c_str()), inside.error());
    }
    // Checksums are computed so that an applied file edited since shows as changed in the plan.
    auto files = db::readMigrationFiles(util::joinPath(targets.root, d1Dir(d1)), db::Checksums::Compute);
    if (!files) return util::wrapErr(util::format("failed to read %s", d1Dir(d1).c_str()), files.error());
    // Asks wrangler for this database's applied-migration record, locally or remotely, in the
    // chosen environment and table.
    auto ran = util::runProcess(
        db::d1AppliedMigrationsInvocation(d1.DatabaseName, remote, targets.env, targets.root, d1.MigrationsTable));
    // Applied before checksums were kept: every file matches its record.
    if (ran && db::missingD1ChecksumTable(*ran)) {
        // The retry's outcome replaces the first attempt's; if the retry also fails, it is
        // reported below like any other failure.
        ran = util::runProcess(db::d1AppliedMigrationsInvocation(d1.DatabaseName, remote, targets.env, targets.root,
                                                                 d1.MigrationsTable, db::D1Checksums::Skip));
    }
    if (!ran) return util::wrapErr("failed to read the migration record", ran.error());
    // The record is parsed for the same table that was queried, so a custom MigrationsTable is
    // read consistently.
    auto record = db::parseD1AppliedMigrations(*ran, d1.MigrationsTable);
    if (!record) return util::wrapErr("failed to read the migration record", record.error());
    // The plan pairs each file on disk with its record entry and gives every migration a state.
    return db::planMigrations(*files, *record);
}

// Prints one line per entry: the state name left-aligned in 12 columns, then the file name. With
// onlyToDo, applied entries are hidden, but changed, missing and out-of-order ones still show.
void listPlan(const db::MigrationPlan& plan, bool onlyToDo) {
    for (const auto& e : plan.entries) {
        if (onlyToDo && e.state == db::MigrationState::Applied) continue;
        std::string line = util::format("   %-12s %s", db::migrationStateName(e.state), e.name.c_str());
        // Applied time and recorded name are appended only when known, so a pending entry prints
        // just its state and name.
        if (!e.appliedAt.empty()) line += "  (applied " + e.appliedAt + ")";
        if (!e.recordedName.empty()) line += "  (applied as " + e.recordedName + ")";
        util::say(line + "\n");
    }
}

// Counts what an apply would run: pending plus out-of-order entries. For example, 2 pending and 1
// out of order give 3; changed and missing entries are not counted.
int toDo(const db::MigrationPlan& plan) {
    return plan.count(db::MigrationState::Pending) + plan.count(db::MigrationState::OutOfOrder);
}

/// Options of `db migrate apply`.
struct ApplyOptions {
    std::string remote;
    // Defaults are a real apply that refuses drift; the command-line flags only ever loosen these.
    db::ApplyMode mode = db::ApplyMode::Apply;
    db::DriftPolicy drift = db::DriftPolicy::Refuse;
};

/// Applies pending migrations: D1 through wrangler (locally, or remotely
/// when remote names an environment), Postgres here, local runs only. Every
/// database is tried; any that could not be migrated fails the command
/// afterwards with one line each.
util::Result<void> applyMigrations(const ApplyOptions& options) {
    // Only the dry-run mode changes behaviour below; any other mode applies.
    const bool dryRun = options.mode == db::ApplyMode::DryRun;
    const std::string& remote = options.remote;
    util::say(util::format("%s migrations to %s environment...\n", dryRun ? "Checking" : "Applying",
                           remote.empty() ? "local" : remote.c_str()));
    // Targets come first because they also rewrite wrangler.toml, which every wrangler invocation
    // below reads.
    auto targets = migrationTargets(remote);
    if (!targets) return util::fail(targets.error());

    // Failures are collected rather than returned, so one broken database does not stop the others
    // from being migrated.
    std::vector<std::string> failures;
    int applied = 0;
    int pending = 0;
    // Set when any D1 folder exists or any Postgres database is declared; false at the end means
    // nothing to migrate was found, which gets a hint instead of a success line.
    bool anyFolder = false;

    for (const auto& d1 : targets->d1) {
        // A D1 database whose folder does not exist is skipped silently, not counted as a failure.
        if (!util::isDirectory(util::joinPath(targets->root, d1Dir(d1)))) continue;
        anyFolder = true;
        util::say(util::format("📦 %s migrations to D1 %s (%s)...\n", dryRun ? "Checking" : "Applying",
                               d1.Binding.c_str(), d1.DatabaseName.c_str()));
        auto plan = d1Plan(*targets, d1, !remote.empty());
        if (!plan) {
            failures.push_back(util::format("D1 migrations failed for %s: %s", d1.DatabaseName.c_str(),
                                            plan.error().message().c_str()));
            continue;
        }
        // When drift is refused, the to-do list is printed and the database fails without anything
        // running. With --allow-drift, the flow falls through and applies what is pending.
        if (plan->drifted() && options.drift == db::DriftPolicy::Refuse) {
            listPlan(*plan, true);
            failures.push_back(
                util::format("D1 migrations failed for %s: the migration record disagrees with %s/: "
                             "%s; pass --allow-drift to apply what is pending anyway",
                             d1.DatabaseName.c_str(), d1Dir(d1).c_str(), plan->driftSummary().c_str()));
            continue;
        }
        int count = toDo(*plan);
        if (count == 0) {
            util::say("   ✓ Nothing to apply\n");
            continue;
        }
        // A dry run only counts and lists; nothing runs and no checksums are recorded.
        if (dryRun) {
            listPlan(*plan, true);
            pending += count;
            continue;
        }
        // wrangler applies the pending files itself. The plan here only decides whether to call it
        // and how many to count as applied.
        auto invocation =
            db::d1MigrationsApplyInvocation(d1.DatabaseName, !remote.empty(), targets->env, targets->root);
        if (auto ran = util::runToSuccess(invocation); !ran) {
            failures.push_back(util::format("D1 migrations failed for %s: %s", d1.DatabaseName.c_str(),
                                            ran.error().message().c_str()));
            continue;
        }
        // The applied count comes from the plan's to-do count, not from anything wrangler reports.
        applied += count;
        // What ran, by checksum, so that a later edit of a file shows as
        // changed; rows applied before checksums were kept get theirs now.
        std::vector<db::MigrationFile> ranFiles;
        // The folder is read again after the apply, to take the checksums of the files just run.
        auto onDisk = db::readMigrationFiles(util::joinPath(targets->root, d1Dir(d1)), db::Checksums::Compute);
        for (const auto& e : plan->entries) {
            // Missing entries have no file, and changed ones differ from their record, so neither
            // gets a checksum written. If the re-read failed, no file is collected. Applied
            // entries do pass, which gives older rows their checksum.
            if (e.state == db::MigrationState::Missing || e.state == db::MigrationState::Changed || !onDisk) continue;
            // Files are matched to plan entries by name alone.
            for (const auto& f : *onDisk) {
                if (f.name == e.name) ranFiles.push_back(f);
            }
        }
        auto recorded = util::runProcess(
            db::d1RecordChecksumsInvocation(d1.DatabaseName, !remote.empty(), targets->env, targets->root, ranFiles));
        // The migrations stay applied, but the failed record still fails the command. The reason
        // given is the trimmed stderr, or stdout when stderr is empty, or the launch error.
        if (!recorded || !recorded->success()) {
            std::string why = !recorded ? recorded.error().message()
                                        : util::trim(recorded->err.empty() ? recorded->out : recorded->err);
            failures.push_back(
                util::format("D1 migrations for %s were applied, but their checksums could not be "
                             "recorded, so a later edit will not show as changed: %s",
                             d1.DatabaseName.c_str(), why.c_str()));
        }
    }

    for (const auto& pg : targets->postgres) {
        // A declared Postgres database counts as found even when its migrations folder is absent.
        anyFolder = true;
        util::say(
            util::format("📦 %s Postgres migrations to %s...\n", dryRun ? "Checking" : "Applying", pg.Binding.c_str()));
        db::PostgresMigrationRun run;
        // A connection-string error becomes the run's result, so it is reported through the same
        // failure line as a failed run.
        if (auto conn = db::clientConnectionString(pg, targets->root); !conn) {
            run.result = util::fail(conn.error());
        } else {
            run = db::ApplyPostgresMigrations(*conn, pg.Binding, options.drift, options.mode);
        }
        if (!run.result) {
            // A partial run names its progress. For example, 2 applied then a failure gives " (2
            // applied before the failure)".
            std::string before = run.applied > 0 ? util::format(" (%d applied before the failure)", run.applied) : "";
            // The drift listing is printed only when drift was the refused reason; any other error
            // prints no list.
            if (run.plan.drifted() && options.drift == db::DriftPolicy::Refuse) listPlan(run.plan, true);
            failures.push_back(util::format("Postgres migrations failed for %s%s: %s", pg.Binding.c_str(),
                                            before.c_str(), run.result.error().message().c_str()));
            continue;
        }
        // In a dry run the count comes from the plan, since run.applied would be zero.
        if (dryRun) {
            int count = toDo(run.plan);
            if (count == 0) {
                util::say("   ✓ Nothing to apply\n");
            } else {
                listPlan(run.plan, true);
                pending += count;
            }
            continue;
        }
        applied += run.applied;
        util::say(run.applied > 0 ? util::format("   ✓ Applied %d migration(s)\n", run.applied)
                                  : std::string("   ✓ Nothing to apply\n"));
    }

    // A single failure is returned as it is. Several are joined under a count, for example
    // "migrations failed for 3 databases:" followed by one line each.
    if (!failures.empty()) {
        if (failures.size() == 1) return util::fail(failures.front());
        return util::fail(util::format("migrations failed for %zu databases:\n%s", failures.size(),
                                       util::join(failures, "\n").c_str()));
    }
    // The hint appears only when nothing failed and no folder or Postgres database was found.
    if (!anyFolder) {
        util::say(
            "No migrations directory found. Run 'oakhollow db migrate new <name>' for D1 or 'oakhollow db migrate "
            "new <name> --postgres' for Postgres.\n");
    } else if (dryRun) {
        util::say(pending > 0
                      ? util::format("Dry run: %d migration(s) would be applied; nothing was changed.\n", pending)
                      : std::string("✅ No pending migrations\n"));
    } else {
        util::say(applied > 0 ? "✅ Migrations applied\n" : "✅ No pending migrations\n");
    }
    return util::ok();
}

/// `db migrate status`: every database's migrations, as a listing or JSON.
/// Fails (exit 1) when anything is pending, drifted or unreadable, so CI
/// can gate on it.
util::Result<void> migrationStatus(const std::string& remote, bool json) {
    // In JSON mode standard output carries only the document, so every human-readable line is
    // suppressed.
    if (!json) {
        util::say(util::format("Migration status of the %s environment\n", remote.empty() ? "local" : remote.c_str()));
    }
    // The generated wrangler.toml is written here too: wrangler reads the
    // D1 databases from it.
    auto targets = migrationTargets(remote);
    if (!targets) return util::fail(targets.error());

    // ordered_json keeps keys in insertion order, so every entry prints kind, binding, database
    // and dir first.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    int pending = 0;
    int drifted = 0;
    int failed = 0;
    // Shared by D1 and Postgres. An unreadable plan counts as failed and gets state "unreadable"
    // plus the error, with no migrations list.
    auto report = [&](const std::string& kind, const std::string& binding, const std::string& database,
                      const std::string& dir, const util::Result<db::MigrationPlan>& plan) {
        nlohmann::ordered_json entry = {{"kind", kind}, {"binding", binding}, {"database", database}, {"dir", dir}};
        if (!json)
            util::say(
                util::format("\n%s %s (%s), %s/\n", kind.c_str(), binding.c_str(), database.c_str(), dir.c_str()));
        if (!plan) {
            ++failed;
            entry["state"] = "unreadable";
            entry["error"] = plan.error().message();
            if (!json) util::say("   ✗ unreadable: " + plan.error().message() + "\n");
            out.push_back(entry);
            return;
        }
        pending += toDo(*plan);
        // Out-of-order entries are counted both here and in pending. For example, one out-of-order
        // file gives 1 pending and 1 drifted.
        drifted += plan->count(db::MigrationState::Changed) + plan->count(db::MigrationState::Missing) +
                   plan->count(db::MigrationState::OutOfOrder);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& e : plan->entries) {
            nlohmann::ordered_json m = {
                {"name", e.name}, {"version", e.version}, {"state", db::migrationStateName(e.state)}};
            // applied_at is always present, as JSON null when unknown; recorded_name appears only
            // when there is one.
            m["applied_at"] = e.appliedAt.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(e.appliedAt);
            if (!e.recordedName.empty()) m["recorded_name"] = e.recordedName;
            list.push_back(m);
        }
        entry["migrations"] = list;
        out.push_back(entry);
        if (!json) {
            if (plan->entries.empty()) util::say("   (no migrations)\n");
            listPlan(*plan, false);
        }
    };
    for (const auto& d1 : targets->d1) {
        std::string dir = d1Dir(d1);
        if (!util::isDirectory(util::joinPath(targets->root, dir))) {
            // A missing folder is reported with an empty plan: it lists "(no migrations)" and
            // counts as up to date, not unreadable.
            report("D1", d1.Binding, d1.DatabaseName, dir, db::MigrationPlan{});
            continue;
        }
        report("D1", d1.Binding, d1.DatabaseName, dir, d1Plan(*targets, d1, !remote.empty()));
    }
    for (const auto& pg : targets->postgres) {
        // A connection-string failure becomes an unreadable entry rather than stopping the
        // listing.
        auto conn = db::clientConnectionString(pg, targets->root);
        // Postgres uses its binding as the database column and always the fixed folder.
        report("Postgres", pg.Binding, pg.Binding, db::kPostgresMigrationsDir,
               conn ? db::PostgresMigrationStatus(*conn) : util::Result<db::MigrationPlan>(util::fail(conn.error())));
    }
    if (json) {
        util::say(util::jsonText(out, 2) + "\n");
    } else {
        util::say("\n");
    }
    // Zero pending, drifted and unreadable is the only case that succeeds.
    if (pending + drifted + failed == 0) {
        if (!json) util::say("✅ Every database is up to date\n");
        return util::ok();
    }
    // For example, "migrations not up to date: 2 pending, 0 drifted, 1 database(s) unreadable".
    const std::string summary = util::format(
        "migrations not up to date: %d pending, %d drifted, %d database(s) unreadable", pending, drifted, failed);
    // An unreadable database is a failure; pending or drifted files are the answer asked for.
    return util::fail(failed > 0 ? util::Error(summary) : util::Error::verdict(summary));
}

void showManualConfigInstructions(const std::string& name, const std::string& envVarName) {
    // An empty binding name prints the placeholder "<BINDING>" in the usage line instead.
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
    // The region is validated before the API key is read or any request is made.
    if (auto valid = db::neon::CheckRegion(region); !valid) return valid;
    util::say("🚀 Creating Neon Postgres database...\n");
    auto key = db::neon::GetAPIKeyFromEnv();
    if (!key) return util::fail(key.error());
    auto created = db::neon::Client(*key).CreateProject(name, region);
    if (!created) return util::wrapErr("failed to create Neon project", created.error());
    // The connection string is taken from the creation response itself.
    std::string connectionString = created->GetConnectionString();
    if (connectionString.empty()) {
        return util::fail("Neon API did not return a connection URI. Check your API key and try again");
    }
    // The string is checked before it is printed or written to the config, and a failing check
    // stops the command.
    if (auto safe = db::neon::CheckConnectionString(connectionString); !safe) return safe;
    util::say("✅ Neon database created successfully!\n");
    // Values from the API are passed through printable before they reach the terminal.
    util::say(util::format("   Project ID: %s\n", util::printable(created->project.ID).c_str()));
    util::say(util::format("   Region: %s\n", util::printable(created->project.RegionID).c_str()));
    util::say("\n");

    std::string envVarName = db::neon::EnvVarName(name);
    util::say("📋 Connection String (save to .env):\n");
    // Printed quoted, in the form a .env line takes.
    util::say(util::format("   %s=\"%s\"\n", envVarName.c_str(), connectionString.c_str()));
    util::say("\n");

    if (addToConfig) {
        // A config update that fails only warns: the database already exists, and the manual steps
        // below are printed either way.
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
    // Exactly one positional argument: the database name.
    create->args = cli::ArgRule::exact(1);
    // add-to-config defaults to true, so the config is updated unless the flag is turned off.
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
                                   "Creates migrations/ for D1 (default; a database's migrations_dir when it names "
                                   "one) or migrations_postgres/ with --postgres.\n\n"
                                   "Each Postgres migration runs in one transaction with its record. A file whose "
                                   "first line is\n"
                                   "  -- oakhollow:no-transaction\n"
                                   "runs statement by statement outside a transaction instead (CREATE INDEX "
                                   "CONCURRENTLY,\n"
                                   "ALTER TYPE ... ADD VALUE, large data loads); any other spelling or place of that "
                                   "line is an error.");
    // The database flag defaults to empty, which means no binding and the folder rules of
    // d1DirForNew.
    create->args = cli::ArgRule::exact(1);
    create->flags = {
        {"postgres", 0, cli::FlagType::Bool, "false", "Create migration in migrations_postgres/ for Postgres", false},
        {"database", 0, cli::FlagType::String, "", "D1 binding whose migrations folder gets the file", false}};
    create->run = [](cli::Context& ctx) {
        return createMigration(ctx.args.at(0), ctx.getBool("postgres"), ctx.getString("database"));
    };
    migrate->addCommand(std::move(create));

    auto apply = cli::makeCommand("apply", "Apply pending migrations");
    apply->flags = {
        {"remote", 0, cli::FlagType::String, "", "Apply to a remote environment (one oakhollow.toml declares)", false},
        {"dry-run", 0, cli::FlagType::Bool, "false", "List what would be applied without changing anything", false},
        {"allow-drift", 0, cli::FlagType::Bool, "false",
         "Apply pending files even when applied ones changed or disappeared, or a new one sorts before them", false},
    };
    // The flags only switch options away from their defaults, so "remote" alone changes the
    // target, not the mode.
    apply->run = [](cli::Context& ctx) {
        ApplyOptions options;
        options.remote = ctx.getString("remote");
        if (ctx.getBool("dry-run")) options.mode = db::ApplyMode::DryRun;
        if (ctx.getBool("allow-drift")) options.drift = db::DriftPolicy::Allow;
        return applyMigrations(options);
    };
    migrate->addCommand(std::move(apply));

    auto status = cli::makeCommand("status", "Show applied, pending and drifted migrations",
                                   "Lists every D1 and Postgres database's migrations: applied (with time), pending, "
                                   "changed since applied, missing on disk, out of order. Exits 1 when anything is "
                                   "pending or drifted.");
    status->flags = {
        {"remote", 0, cli::FlagType::String, "",
         "Read the D1 record of a remote environment (one oakhollow.toml declares)", false},
        {"json", 0, cli::FlagType::Bool, "false", "Print the listing as JSON", false},
    };
    // Status exits with a failure whenever anything is pending, drifted or unreadable.
    status->run = [](cli::Context& ctx) { return migrationStatus(ctx.getString("remote"), ctx.getBool("json")); };
    migrate->addCommand(std::move(status));
    return migrate;
}

std::unique_ptr<cli::Command> newPullCommand() {
    auto pull = cli::makeCommand("pull", "Pull schema and generate TypeScript types (alias for generate types)",
                                 "Introspects all connected databases (D1 and Postgres) and generates TypeScript "
                                 "interfaces. Same as 'oakhollow generate types'.");
    pull->flags = {{"output", 'o', cli::FlagType::String, kDefaultTypesPath, "Output path for generated types", false}};
    // Same function as generate types; -o overrides the default output path.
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
    // Subcommands are registered in this order: neon, migrate, pull.
    db->addCommand(newNeonCommand());
    db->addCommand(newMigrateCommand());
    db->addCommand(newPullCommand());
    return db;
}

}  // namespace commands
