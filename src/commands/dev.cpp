// `oakhollow dev`: generate wrangler's configuration from oakhollow.toml and
// run one local `wrangler dev` server per worker until Ctrl+C.

#include <pthread.h>
#include <sys/stat.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "devserver/config.hpp"
#include "devserver/dev_servers.hpp"
#include "devserver/postgres_url.hpp"
#include "devserver/process_tree.hpp"
#include "devserver/toolchain.hpp"
#include "devserver/wrangler_toml.hpp"
#include "util/files.hpp"
#include "util/signals.hpp"
#include "util/strings.hpp"

namespace commands {
namespace {

using util::Result;

constexpr const char* kProjectConfig = "oakhollow.toml";
constexpr const char* kWranglerConfig = "wrangler.toml";
constexpr const char* kStateDir = ".oakhollow";
// Where the main worker's generated configuration goes when the project has
// only a hand-written wrangler.toml, which must survive untouched. It stays
// in the project root so that wrangler keeps using the project's own
// .wrangler/state, .dev.vars and relative paths (main = "dist/worker.js").
constexpr const char* kFallbackMainConfig = ".oakhollow-wrangler.toml";
// Where the extra workers' servers keep their local state, one directory
// each (the main worker keeps wrangler's default, .wrangler/state).
constexpr const char* kServerStateRoot = ".oakhollow/.wrangler";
// How often the process tree of the servers is recorded while serving.
constexpr int kRefreshMs = 5000;

constexpr const char* kLongHelp =
    "Start the Oakhollow local development server with D1, KV, and full local fidelity.\n\n"
    "What Oakhollow dev gives you (vs raw npx wrangler dev):\n"
    "  \u2022 oakhollow.toml as single config \u2014 no wrangler.toml to maintain\n"
    "  \u2022 Auto D1 binding \u2014 blank projects get env.DB by default\n"
    "  \u2022 --remote staging \u2014 debug with real staging data\n"
    "  \u2022 Same stack as deploy \u2014 init, dev, deploy share one config\n\n"
    "Requires Node.js 18+.\n\n"
    "Example:\n"
    "  oakhollow dev                    # Start local dev server\n"
    "  oakhollow dev --port 8787        # Use custom port\n"
    "  oakhollow dev --remote           # Use real Cloudflare bindings";

// Progress goes to standard output, flushed at once so it stays in order
// with what the servers print.
void say(const std::string& text) {
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

// SIGINT and SIGTERM (blocked by util::SignalWaiter) and SIGHUP end a dev
// session. SIGHUP is added so that closing the terminal does not leave the
// servers, which run in process groups of their own, holding their ports.
sigset_t sessionSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Blocks SIGHUP for its lifetime so it can be taken synchronously.
class HangupBlock {
public:
    HangupBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGHUP);
        ::pthread_sigmask(SIG_BLOCK, &set, &m_old);
    }
    ~HangupBlock() { ::pthread_sigmask(SIG_SETMASK, &m_old, nullptr); }
    HangupBlock(const HangupBlock&) = delete;
    HangupBlock& operator=(const HangupBlock&) = delete;

private:
    sigset_t m_old{};
};

// Waits up to timeoutMs for a session signal; returns it, or 0 when none came.
int pollSignal(int timeoutMs) {
    sigset_t set = sessionSignals();
    timespec ts{timeoutMs / 1000, static_cast<long>(timeoutMs % 1000) * 1000000L};
    int sig = ::sigtimedwait(&set, nullptr, &ts);
    return sig > 0 ? sig : 0;
}

// oakhollow.toml, or wrangler.toml when only that exists.
Result<std::string> chooseConfigFile(bool& fallback) {
    fallback = false;
    struct stat st {};
    if (::stat(kProjectConfig, &st) != 0 && errno == ENOENT) {
        if (!util::pathExists(kWranglerConfig)) {
            return util::fail("oakhollow.toml not found. Run 'oakhollow init' first");
        }
        say("\u26a0\ufe0f  oakhollow.toml not found. Falling back to wrangler.toml\n");
        fallback = true;
        return std::string(kWranglerConfig);
    }
    return std::string(kProjectConfig);
}

std::string summary(const devserver::OakhollowConfig& cfg) {
    std::string text = "D1: " + std::to_string(cfg.D1Databases.size());
    if (!cfg.PostgresDatabases.empty()) text += ", Postgres: " + std::to_string(cfg.PostgresDatabases.size());
    if (!cfg.Services.empty()) text += ", Services: " + std::to_string(cfg.Services.size() + 1);
    return text;
}

Result<void> startDevServer(int port, const std::string& remote) {
    const std::string frame = repeat("\u2500", 57);
    say("\u250c" + frame + "\u2510\n");
    say("\u2502  Oakhollow dev  \u2014  One config, D1 included, ready to go  \u2502\n");
    say("\u2514" + frame + "\u2518\n");
    say("\n\U0001f527 Starting on http://localhost:" + std::to_string(port) + "\n");

    bool fallback = false;
    auto configFile = chooseConfigFile(fallback);
    if (!configFile) return util::fail(configFile.error());

    auto version = devserver::CheckNode();
    if (!version) return util::fail(version.error());
    say("\u2713 Node.js " + *version + "\n");

    auto parsed = devserver::ParseOakhollowToml(*configFile);
    if (!parsed) return util::wrapErr("failed to parse " + *configFile, parsed.error());
    devserver::OakhollowConfig cfg = std::move(*parsed);
    devserver::EnsureDefaultD1(cfg);
    devserver::EnsureDefaultKV(cfg);
    devserver::EnsureDefaultQueues(cfg);

    for (const auto& db : cfg.PostgresDatabases) {
        auto valid = devserver::ValidatePostgresConnectionString(db.ConnectionString);
        if (!valid) {
            return util::wrapErr("invalid Postgres connection for binding '" + db.Binding + "'", valid.error());
        }
    }

    auto made = util::mkdirAll(kStateDir, 0755);
    if (!made) return util::wrapErr("failed to create .oakhollow directory", made.error());

    const std::string mainConfig = fallback ? kFallbackMainConfig : kWranglerConfig;
    auto written = devserver::GenerateWranglerToml(cfg, mainConfig);
    if (!written) return util::wrapErr("failed to generate wrangler config", written.error());

    std::vector<devserver::WorkerConfig> workers{{"main", mainConfig}};
    for (const auto& service : cfg.Services) {
        std::string path = util::joinPath(kStateDir, "wrangler-" + service.Name + ".toml");
        auto ok = devserver::GenerateWranglerTomlForService(cfg, service, path);
        if (!ok) return util::wrapErr("failed to generate wrangler config for " + service.Name, ok.error());
        workers.push_back({service.Name, path});
    }

    say("\U0001f4c4 Generated " + mainConfig + " (" + summary(cfg) + ")\n");
    if (util::pathExists(".dev.vars")) say("\U0001f510 Loading .dev.vars for local secrets\n");
    if (!remote.empty()) say("\U0001f310 Connected to remote environment: " + remote + "\n");

    std::map<std::string, std::string> hyperdrive;
    if (remote.empty()) {
        for (const auto& db : cfg.PostgresDatabases) {
            hyperdrive[devserver::kHyperdriveEnvPrefix + db.Binding] = db.ConnectionString;
        }
    }

    // From here on Ctrl+C, SIGTERM or a closed terminal ends the servers
    // instead of orphaning them; one that arrives while they start is taken
    // as soon as all have started.
    util::SignalWaiter signals;
    HangupBlock hangups;
    devserver::ServerProcesses servers;
    auto started = devserver::startServers(
        workers, port, kServerStateRoot, servers,
        [&](const std::string& config, int serverPort, const devserver::WranglerDevOptions& options) {
            return devserver::RunWranglerDev(config, serverPort, remote, hyperdrive, options);
        },
        [](const devserver::WorkerConfig& worker, int serverPort) {
            say("   [" + worker.name + "] http://localhost:" + std::to_string(serverPort) + "\n");
        });
    if (!started) return util::fail(started.error());

    say("\n\u2705 Dev server ready!\n");
    say("   Press Ctrl+C to stop\n");

    int sig = 0;
    while ((sig = pollSignal(kRefreshMs)) == 0) servers.refresh();
    say("\n\U0001f44b Received " + util::signalDescription(sig) + ". Shutting down dev server...\n");
    servers.killAll();
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewDevCommand() {
    auto cmd = cli::makeCommand("dev", "Start local development server", kLongHelp);
    cmd->args = cli::ArgRule::any();
    cmd->flags = {
        {"port", 'p', cli::FlagType::Int, "8787", "Port for the dev server"},
        {"remote", 0, cli::FlagType::String, "", "Connect to remote environment (staging/production)"},
    };
    cmd->run = [](cli::Context& ctx) -> Result<void> {
        return startDevServer(static_cast<int>(ctx.getInt("port")), ctx.getString("remote"));
    };
    return cmd;
}

}  // namespace commands
