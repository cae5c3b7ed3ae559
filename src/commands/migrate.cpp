// `oakhollow migrate`: turns a Wrangler project into an Oakhollow project and
// has the agent check the entry file when a model is available.
#include <sys/stat.h>

#include "agent/agent.hpp"
#include "assist/migration/refactor.hpp"
#include "commands/commands.hpp"
#include "index/store.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "wrangler/migrate.hpp"

namespace commands {

namespace {

// An existing oakhollow.toml that the new text would change is kept beside
// it first, so a migration never loses a hand-written configuration.
util::Result<void> keepPrevious(const std::string& path, const std::string& newText) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return util::ok();
    auto previous = util::readFile(path);
    if (!previous) return util::fail(previous.error());
    if (*previous == newText) return util::ok();
    const std::string backup = path + ".bak";
    if (auto kept = util::writeFileAtomic(backup, *previous, st.st_mode & 0777); !kept) return kept;
    util::say("💾 Kept the previous oakhollow.toml as " + backup + "\n");
    return util::ok();
}

util::Result<void> runMigrate(cli::Context&) {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());

    util::say("🔍 Looking for Cloudflare Worker project...\n");
    auto wrangler = wrangler::DetectWranglerToml(*cwd);
    if (!wrangler) return util::wrapErr("detection failed", wrangler.error());
    util::say("✅ Detected Wrangler project: " + wrangler->Name + "\n");

    util::say("⚙️  Generating Oakhollow configuration...\n");
    const auto cfg = wrangler::ConvertWranglerToOakhollow(*wrangler);
    const std::string target = util::joinPath(*cwd, "oakhollow.toml");
    if (auto kept = keepPrevious(target, wrangler::oakhollowTomlText(cfg)); !kept) {
        return util::wrapErr("failed to write oakhollow.toml", kept.error());
    }
    if (auto written = wrangler::GenerateOakhollowToml(cfg, target); !written) {
        return util::wrapErr("failed to write oakhollow.toml", written.error());
    }
    util::say("✅ Created oakhollow.toml\n");
    util::say("🧠 Initializing AI for code compatibility check...\n");

    // The AI check is a bonus: without a store or a model the migration is
    // still complete.
    auto store = codeindex::NewStore(*cwd);
    if (!store) {
        util::say("⚠️  Warning: Could not init PKG store: " + store.error().message() + ". AI features limited.\n");
    }
    std::optional<agent::Agent> ai;
    if (store) {
        auto made = agent::NewAgent(**store, false);
        if (made) {
            ai.emplace(std::move(*made));
        } else {
            util::say("⚠️  Skipping AI check (no API key): " + made.error().message() + "\n");
        }
    }
    if (ai) {
        const std::string entry = wrangler->Main.empty() ? "src/index.ts" : wrangler->Main;
        if (auto checked = assist::migration::NewRefactorAI(*ai).CheckCompatibility(entry); !checked) {
            util::say("⚠️  AI check failed: " + checked.error().message() + "\n");
        }
    } else {
        util::say("ℹ️  Skipping AI check (Agent not available).\n");
    }

    util::say("\n🎉 Migration setup complete! Run 'oakhollow dev' to test your project.\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewMigrateCommand() {
    auto cmd = cli::makeCommand("migrate", "Migrate a Cloudflare Worker project to Oakhollow",
                                "Automatically detects a wrangler.toml file, generates an oakhollow.toml config,\n"
                                "and uses AI to suggest code updates for compatibility.");
    cmd->run = runMigrate;
    return cmd;
}

}  // namespace commands
