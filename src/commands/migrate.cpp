// `oakhollow migrate`: turns a Wrangler project (one worker, or a folder of
// several) into an Oakhollow project and has the agent check the entry file
// when a model is available.
#include <sys/stat.h>

#include <algorithm>

#include "agent/agent.hpp"
#include "assist/migration/refactor.hpp"
#include "commands/commands.hpp"
#include "index/store.hpp"
#include "selfheal/failure_report.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"
#include "util/terminal.hpp"
#include "wrangler/migrate.hpp"
#include "wrangler/migrate_writer.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {

namespace {

// How deep below the folder migrate looks for workers, and how many folders
// it looks at in all (a project folder is untrusted and may be huge).
constexpr int kWorkerSearchDepth = 3;
constexpr std::size_t kWorkerSearchFolders = 2000;

// One worker found in or below the folder migrate runs in.
struct FoundWorker {
    std::string dir;  // relative; "" for the folder itself
    std::string file;
    std::string text;
};

bool realDirectory(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool generatedByUs(const std::string& text) {
    return util::startsWith(text, wrangler::kGeneratedMarker);
}

// Folders below root holding a wrangler configuration of their own, in name
// order; generated files, dependencies and hidden folders are not looked at,
// and links are not followed.
void findWorkers(const std::string& root, const std::string& rel, int depth, std::size_t& seen,
                 std::vector<FoundWorker>& out) {
    if (depth > kWorkerSearchDepth || seen >= kWorkerSearchFolders) return;
    auto names = util::readDirNames(rel.empty() ? root : util::joinPath(root, rel));
    if (!names) return;
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        if (name.empty() || name[0] == '.' || name == "node_modules" || name == "dist") continue;
        const std::string child = rel.empty() ? name : rel + "/" + name;
        const std::string path = util::joinPath(root, child);
        if (!realDirectory(path) || ++seen > kWorkerSearchFolders) continue;
        const std::string file = wrangler::wranglerConfigIn(path);
        if (!file.empty()) {
            auto text = util::readFile(util::joinPath(path, file));
            if (text && !generatedByUs(*text)) {
                out.push_back({child, file, *text});
                continue;
            }
        }
        findWorkers(root, child, depth + 1, seen, out);
    }
}

// The original a previous migrate kept in dir ("wrangler.jsonc.orig"), or
// empty text.
std::string keptOriginal(const std::string& dir) {
    for (const char* name : wrangler::kWranglerConfigFiles) {
        if (util::pathExists(util::joinPath(dir, std::string(name) + ".orig"))) return std::string(name) + ".orig";
    }
    return "";
}

std::string againHint(const std::string& kept) {
    const std::string original = kept.substr(0, kept.size() - 5);
    return "the original is kept as " + kept + "; to migrate it again: mv " + kept + " " + original +
           " && oakhollow migrate";
}

// An existing oakhollow.toml that the new text would change is kept beside
// it first, under a name no earlier backup holds, so a migration never loses
// a hand-written configuration.
util::Result<void> keepPrevious(const std::string& path, const std::string& newText) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return util::ok();
    auto previous = util::readFile(path);
    if (!previous) return util::fail(previous.error());
    if (*previous == newText) return util::ok();
    auto kept = wrangler::keepAside(path, ".bak");
    if (!kept) return util::fail(kept.error());
    util::say("💾 Kept the previous oakhollow.toml as " + util::baseName(*kept) + "\n");
    return util::ok();
}

std::string shownPath(const FoundWorker& w) {
    return w.dir.empty() ? w.file : w.dir + "/" + w.file;
}

std::string workerName(const FoundWorker& w) {
    auto decoded = wrangler::decodeWranglerConfig(w.text, w.file);
    if (!decoded || decoded->Name.empty()) return "";
    return decoded->Name;
}

std::string normalDir(std::string dir) {
    while (util::startsWith(dir, "./")) dir.erase(0, 2);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    return dir == "." ? "" : dir;
}

// Which of several workers is the main one: --main, else the answer to a
// question on a terminal. Without either, the workers found and how to
// migrate them are listed and the command fails.
util::Result<std::size_t> chooseMain(const std::vector<FoundWorker>& workers, const std::string& flag,
                                     const std::string& cwd) {
    std::vector<std::string> dirs;
    dirs.reserve(workers.size());
    for (const auto& w : workers) dirs.push_back(w.dir);
    if (!flag.empty()) {
        const std::string want = normalDir(flag);
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (workers[i].dir == want) return i;
        }
        return util::fail("--main " + flag + ": no worker there; the workers found are in " + util::join(dirs, ", "));
    }
    std::string list;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const std::string name = workerName(workers[i]);
        list += "   " + std::to_string(i + 1) + ". " + shownPath(workers[i]) +
                (name.empty() ? " (no name)" : " (worker " + util::quote(name) + ")") + "\n";
    }
    util::say("Found " + std::to_string(workers.size()) + " wrangler configurations below " + cwd + ":\n" + list);
    if (util::isTerminal(0) && util::isTerminal(1)) {
        util::say("Which one is the main worker (the others become its services)? [1-" +
                  std::to_string(workers.size()) + "]: ");
        auto answer = util::readLine();
        if (!answer) return util::fail("no main worker chosen");
        const std::string text = util::trim(*answer);
        for (std::size_t i = 0; i < workers.size(); ++i) {
            if (text == std::to_string(i + 1) || normalDir(text) == workers[i].dir) return i;
        }
        return util::fail("no main worker chosen: " + util::quote(text) + " is not one of 1-" +
                          std::to_string(workers.size()));
    }
    util::say(
        "To migrate them as one project (one main worker, the others its services):\n"
        "   oakhollow migrate --main <dir>      (<dir> one of: " +
        util::join(dirs, ", ") +
        ")\n"
        "To migrate one worker as a project of its own: cd <dir> && oakhollow migrate\n");
    return util::fail(util::Error::verdict("several workers found: choose the main one with --main <dir>"));
}

void aiCheck(cli::Context& ctx, const std::string& cwd, const std::string& entry) {
    if (ctx.getBool("no-ai") || selfheal::aiSwitchedOff()) {
        util::say("ℹ️  AI check is off (--no-ai or OAKHOLLOW_NO_AI=1): the code was not checked.\n");
        return;
    }
    util::say("🧠 Initializing AI for code compatibility check...\n");
    // The AI check is a bonus: without a store or a model the migration is
    // still complete.
    auto store = codeindex::NewStore(cwd);
    if (!store) {
        util::say("⚠️  Warning: Could not init PKG store: " + store.error().message() + ". AI features limited.\n");
        return;
    }
    auto made = agent::NewAgent(**store, false);
    if (!made) {
        util::say("⚠️  Skipping AI check (no API key): " + made.error().message() + "\n");
        return;
    }
    agent::Agent ai = std::move(*made);
    if (auto checked = assist::migration::NewRefactorAI(ai).CheckCompatibility(entry); !checked) {
        util::say("⚠️  AI check failed: " + checked.error().message() + "\n");
    }
}

util::Result<void> runMigrate(cli::Context& ctx) {
    auto cwdResult = util::currentDir();
    if (!cwdResult) return util::fail(cwdResult.error());
    const std::string cwd = *cwdResult;

    util::say("🔍 Looking for Cloudflare Worker project...\n");
    std::vector<FoundWorker> workers;
    std::size_t mainIndex = 0;
    const std::string here = wrangler::wranglerConfigIn(cwd);
    if (!here.empty()) {
        auto text = util::readFile(util::joinPath(cwd, here));
        if (!text) return util::wrapErr("failed to read " + here, text.error());
        if (generatedByUs(*text)) {
            const std::string kept = keptOriginal(cwd);
            return util::fail(
                util::Error::verdict(here + " was generated by oakhollow from oakhollow.toml: nothing to migrate" +
                                     (kept.empty() ? std::string() : "; " + againHint(kept))));
        }
        workers.push_back({"", here, *text});
    } else {
        std::size_t seen = 0;
        findWorkers(cwd, "", 1, seen, workers);
        if (workers.empty()) {
            const std::string kept = keptOriginal(cwd);
            const std::string missing =
                "no wrangler configuration (wrangler.json, wrangler.jsonc or wrangler.toml) found in " + cwd;
            // Already migrated: nothing a repair could add. Otherwise the
            // failure path may still offer one.
            if (!kept.empty()) return util::fail(util::Error::verdict(missing + "; " + againHint(kept)));
            return util::fail(missing);
        }
        auto chosen = chooseMain(workers, ctx.getString("main"), cwd);
        if (!chosen) return util::fail(chosen.error());
        mainIndex = *chosen;
    }

    // Every configuration is read by the project reader first: a file it
    // refuses is named with its line and column before anything is written.
    std::vector<wrangler::WranglerConfig> decoded;
    for (const auto& w : workers) {
        auto cfg = wrangler::decodeWranglerConfig(w.text, w.file);
        if (!cfg) return util::wrapErr("failed to parse " + shownPath(w), cfg.error());
        decoded.push_back(std::move(*cfg));
    }
    const FoundWorker& main = workers[mainIndex];
    const auto& mainCfg = decoded[mainIndex];
    util::say("✅ Detected Wrangler project: " + (mainCfg.Name.empty() ? "(no name)" : mainCfg.Name) + " (" +
              shownPath(main) + ")\n");
    std::vector<wrangler::MigrationSource> services;
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (i == mainIndex) continue;
        services.push_back({workers[i].dir, workers[i].file, workers[i].text});
        util::say("   Service: " + (decoded[i].Name.empty() ? "(no name)" : decoded[i].Name) + " (" +
                  shownPath(workers[i]) + ")\n");
    }

    util::say("⚙️  Generating Oakhollow configuration...\n");
    auto written = wrangler::writeMigratedProject({main.dir, main.file, main.text}, services);
    if (!written) return util::wrapErr("failed to write oakhollow.toml", written.error());
    const std::string target = util::joinPath(cwd, "oakhollow.toml");
    if (auto kept = keepPrevious(target, written->text); !kept) {
        return util::wrapErr("failed to write oakhollow.toml", kept.error());
    }
    if (auto saved = util::writeFileAtomic(target, written->text, 0644); !saved) {
        return util::wrapErr("failed to write oakhollow.toml", saved.error());
    }
    util::say("✅ Created oakhollow.toml\n");
    for (const auto& note : written->notes) util::warn(note);

    // From now on wrangler.toml is generated; the user's own configurations
    // stay beside it under another name.
    for (const auto& w : workers) {
        const std::string path = util::joinPath(w.dir.empty() ? cwd : util::joinPath(cwd, w.dir), w.file);
        auto kept = wrangler::keepAside(path, ".orig");
        if (!kept) return util::wrapErr("failed to keep " + shownPath(w), kept.error());
        const std::string keptName = util::baseName(*kept);
        util::say("📦 Kept your " + shownPath(w) + " as " + keptName + " (to migrate again: mv " + keptName + " " +
                  w.file + " && oakhollow migrate)\n");
    }
    util::say(
        "   wrangler.toml is generated from oakhollow.toml from now on (plain wrangler commands: npx wrangler "
        "<cmd> -c wrangler.toml)\n");

    const std::string entry = mainCfg.Main.empty() ? "src/index.ts" : mainCfg.Main;
    aiCheck(ctx, cwd, main.dir.empty() ? entry : util::joinPath(main.dir, entry));

    util::say("\n📋 Carried from " + shownPath(main) + ": " + util::join(mainCfg.Declared, ", ") + "\n");
    for (std::size_t i = 0; i < workers.size(); ++i) {
        if (i == mainIndex) continue;
        util::say("📋 Carried from " + shownPath(workers[i]) +
                  " into its [[services]] entry: " + util::join(decoded[i].Declared, ", ") + "\n");
    }
    if (!written->notCarried.empty()) {
        util::warn("Not carried (kept as comments in oakhollow.toml): " + util::join(written->notCarried, "; "));
        return util::fail(util::Error::verdict(std::to_string(written->notCarried.size()) +
                                               " setting(s) not carried: see the \"# (not carried\" comments in "
                                               "oakhollow.toml, then run 'oakhollow dev'"));
    }
    util::say("   Nothing was left behind.\n");
    util::say("\n🎉 Migration setup complete! Run 'oakhollow dev' to test your project.\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewMigrateCommand() {
    auto cmd = cli::makeCommand(
        "migrate", "Migrate a Cloudflare Worker project to Oakhollow",
        "Detects the wrangler configuration (wrangler.json, wrangler.jsonc or wrangler.toml, as wrangler\n"
        "prefers them), writes an oakhollow.toml that keeps its comments and layout, and uses AI to\n"
        "suggest code updates for compatibility.\n\n"
        "Run above several workers (each folder with its own wrangler configuration) to migrate them as\n"
        "one project: one main worker, the others its services.\n\n"
        "Example:\n"
        "  oakhollow migrate\n"
        "  oakhollow migrate --main apps/web");
    cmd->flags = {
        {"main", 0, cli::FlagType::String, "", "Folder of the main worker when several workers are found", false},
    };
    cmd->run = runMigrate;
    return cmd;
}

}  // namespace commands
