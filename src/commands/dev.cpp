// `oakhollow dev`: generate wrangler's configuration from oakhollow.toml and
// serve every worker locally until Ctrl+C: all of them in one local runtime
// where the project's wrangler is one it is tested with, otherwise one
// `wrangler dev` server per worker. Both run as one devserver::DevSession,
// driven by one loop here.

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/commands.hpp"
#include "commands/project.hpp"
#include "db/connection_string.hpp"
#include "devserver/dev_servers.hpp"
#include "devserver/process_tree.hpp"
#include "devserver/runtime.hpp"
#include "devserver/session_lock.hpp"
#include "project/config.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/signals.hpp"
#include "util/strings.hpp"
#include "wrangler/bundle.hpp"
#include "wrangler/migrate.hpp"
#include "wrangler/toolchain.hpp"
#include "wrangler/wrangler_toml.hpp"

namespace commands {
namespace {

using util::Result;

constexpr const char* kWranglerConfig = "wrangler.toml";
constexpr const char* kStateDir = ".oakhollow";
// Where the main worker's generated configuration goes when the project has
// only a hand-written wrangler.toml, which must survive untouched. It stays
// in the project root so that wrangler keeps using the project's own
// .wrangler/state, .dev.vars and relative paths (main = "dist/worker.js").
constexpr const char* kFallbackMainConfig = ".oakhollow-wrangler.toml";
// The longest the session sleeps between two looks at its servers.
constexpr int kStepMs = 1000;
// How often "still starting" is repeated while workers come up.
constexpr std::chrono::seconds kProgressEvery{10};

constexpr const char* kLongHelp =
    "Start the Oakhollow local development server with D1, KV, and full local fidelity.\n\n"
    "What Oakhollow dev gives you (vs raw npx wrangler dev):\n"
    "  \u2022 oakhollow.toml as single config \u2014 no wrangler.toml to maintain\n"
    "  \u2022 Auto D1 binding \u2014 blank projects get env.DB by default\n"
    "  \u2022 --remote staging \u2014 debug with real staging data\n"
    "  \u2022 Same stack as deploy \u2014 init, dev, deploy share one config\n\n"
    "Requires Node.js 22 or newer (what wrangler 4 needs).\n\n"
    "Example:\n"
    "  oakhollow dev                    # Start local dev server\n"
    "  oakhollow dev --port 8787        # Use custom port\n"
    "  oakhollow dev --remote staging   # Use real Cloudflare bindings";

using util::say;

std::string url(int port) {
    return "http://localhost:" + std::to_string(port);
}

// True once nobody reads standard output any more (the reader of a pipe
// has gone, the terminal has hung up): the session then ends its servers
// instead of serving on with no one to see it.
bool outputGone() {
    pollfd p{1, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

// oakhollow.toml, or the project's own wrangler configuration (the one
// wrangler itself would read) when there is none.
Result<std::string> chooseConfigFile(bool& fallback) {
    fallback = false;
    if (projectConfigMissing()) {
        const std::string own = wrangler::wranglerConfigIn(".");
        if (own.empty()) return util::fail(kNoProjectConfig);
        util::warn("oakhollow.toml not found. Falling back to " + own);
        fallback = true;
        return own;
    }
    return std::string(kProjectConfig);
}

std::string summary(const project::OakhollowConfig& cfg) {
    std::string text = "D1: " + std::to_string(cfg.D1Databases.size());
    if (!cfg.PostgresDatabases.empty()) text += ", Postgres: " + std::to_string(cfg.PostgresDatabases.size());
    if (!cfg.Services.empty()) text += ", Services: " + std::to_string(cfg.Services.size() + 1);
    return text;
}

std::string stateText(const devserver::WorkerStatus& w) {
    switch (w.state) {
        case devserver::WorkerState::Pending: return "waiting";
        case devserver::WorkerState::Starting: return "starting";
        case devserver::WorkerState::Ready: return w.why.empty() ? "ready" : "answers 503: " + w.why.front();
        case devserver::WorkerState::Exited: return "exited (" + w.exit + ")";
    }
    return "";
}

// The workers, their addresses and states as a small table.
void sayTable(const std::vector<devserver::WorkerStatus>& workers) {
    std::size_t nameWidth = 0;
    for (const auto& w : workers) nameWidth = std::max(nameWidth, w.name.size());
    std::string text = "\n";
    for (const auto& w : workers) {
        text += "   " + w.name + std::string(nameWidth - w.name.size(), ' ') + "  " + url(w.port) + "  " +
                stateText(w) + "\n";
    }
    say(text);
}

void sayExit(const devserver::WorkerStatus& w) {
    std::string text = "\u274c [" + w.name + "] " +
                       (w.answered ? "server on " + url(w.port) + " exited (" + w.exit + ")"
                                   : "server exited (" + w.exit + ") before answering on " + url(w.port));
    text += w.why.empty() ? "\n" : ":\n";
    for (const auto& line : w.why) text += "      " + line + "\n";
    say(text);
}

// The ready line, or which workers do not serve and what brings them back.
void sayReadiness(const devserver::DevSession& session) {
    if (session.allReady()) {
        say("\n\u2705 Dev server ready!\n   Press Ctrl+C to stop\n");
        return;
    }
    std::vector<std::string> exited, failing;
    for (const auto& w : session.workers()) {
        if (w.state == devserver::WorkerState::Exited) exited.push_back(w.name);
        if (w.state == devserver::WorkerState::Ready && !w.serving()) failing.push_back(w.name);
    }
    say("\n");
    if (!exited.empty()) {
        util::warn("Not every worker is up: " + util::join(exited, ", ") +
                   " exited (see above). The others keep running; a saved fix to a worker's sources starts it "
                   "again.");
    } else {
        util::warn("Not every worker is up: " + util::join(failing, ", ") +
                   (failing.size() == 1 ? " answers 503 with its error" : " answer 503 with their errors") +
                   " (see above). The others keep running; a saved fix reloads them.");
    }
    say("   Press Ctrl+C to stop\n");
}

Result<void> checkPort(std::int64_t port, std::size_t workers) {
    const std::int64_t last = 65535 - static_cast<std::int64_t>(workers) + 1;
    if (port < 1 || port > 65535) {
        return util::fail("invalid port " + std::to_string(port) + ": must be between 1 and 65535");
    }
    if (port > last) {
        return util::fail("invalid port " + std::to_string(port) + ": " + std::to_string(workers) +
                          " workers need consecutive ports, so it must be between 1 and " + std::to_string(last));
    }
    return util::ok();
}

// Every worker's entry file must exist before a server is started: wrangler
// would otherwise fail with a dump of its internal error object.
Result<void> checkEntries(const project::OakhollowConfig& cfg) {
    const std::string main = wrangler::mainEntry(cfg);
    if (!util::pathExists(main)) {
        return util::fail("the main worker's entry file " + main +
                          " does not exist: create it, or set main in oakhollow.toml");
    }
    for (const auto& service : cfg.Services) {
        if (service.Main.empty() || !util::pathExists(service.Main)) {
            return util::fail("the entry file " + (service.Main.empty() ? std::string("(none)") : service.Main) +
                              " of service '" + service.Name +
                              "' does not exist: create it, or fix main in its [[services]] entry of oakhollow.toml");
        }
    }
    return util::ok();
}

// Every worker's port must be free: a taken one would end that worker's
// server at once.
Result<void> checkPortsFree(const project::OakhollowConfig& cfg, int port) {
    std::vector<std::string> names{"main"};
    for (const auto& service : cfg.Services) names.push_back(service.Name);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const int taken = port + static_cast<int>(i);
        if (!devserver::portInUse(taken)) continue;
        std::string how = names.size() == 1
                              ? "choose another with --port (e.g. --port " + std::to_string(port + 100) + ")"
                              : "choose other ports with --port: the " + std::to_string(names.size()) +
                                    " workers use consecutive ports from it (e.g. --port " +
                                    std::to_string(port + 100) + " uses " + std::to_string(port + 100) + "-" +
                                    std::to_string(port + 100 + static_cast<int>(names.size()) - 1) + ")";
        return util::fail("port " + std::to_string(taken) + " for worker '" + names[i] +
                          "' is already in use: stop what listens there, or " + how);
    }
    return util::ok();
}

// The local secrets file wrangler reads for a configuration in the project
// root: .dev.vars.<env> then .dev.vars for a remote environment, else
// .dev.vars, else .env; "" when there is none.
std::string localSecretsFile(const std::string& remote) {
    if (!remote.empty() && util::pathExists(".dev.vars." + remote)) return ".dev.vars." + remote;
    if (util::pathExists(".dev.vars")) return ".dev.vars";
    if (util::pathExists(".env")) return ".env";
    return "";
}

// Empty while some worker runs or waits for an edit of its sources that
// could fix it; otherwise the one block that ends the session: each
// worker's name, how it ended and its most telling line.
std::string nothingLeft(const std::vector<devserver::WorkerStatus>& workers) {
    for (const auto& w : workers) {
        if (w.state != devserver::WorkerState::Exited || w.fixableByEdit) return "";
    }
    std::string text = "no worker is running and no source edit can restart one:";
    for (const auto& w : workers) {
        text += "\n  [" + w.name + "] " + w.exit + (w.why.empty() ? "" : ": " + w.why.back());
    }
    return text;
}

// Runs the session until a signal, a closed output, its own end, or until
// no worker runs and no edit can bring one back. announced turns true once
// the table and the ready (or not) line are out, which the session's event
// callbacks look at.
Result<void> runSession(devserver::DevSession& session, util::SignalCatcher& signals, bool& announced) {
    if (auto started = session.start(); !started) return util::fail(started.error());
    std::vector<pollfd> wake{{signals.fd(), POLLIN, 0}, {1, 0, 0}};
    auto lastProgress = std::chrono::steady_clock::now();
    bool readyShown = false;
    while (true) {
        if (int sig = signals.take()) {
            say("\n\U0001f44b Received " + util::signalDescription(sig) + ". Shutting down dev server...\n");
            session.stop();
            return util::ok();
        }
        if (outputGone()) {
            session.stop();
            return util::fail("standard output was closed: stopped the dev servers");
        }
        auto stepped = session.step(std::chrono::milliseconds(kStepMs), wake);
        if (!stepped) return util::fail(stepped.error());

        if (auto idle = nothingLeft(session.workers()); !idle.empty()) {
            session.stop();
            return util::fail(idle);
        }
        if (announced) {
            // Said again each time every worker serves once more.
            if (session.allReady() && !readyShown) say("\n\u2705 Dev server ready!\n   Press Ctrl+C to stop\n");
            readyShown = session.allReady();
            continue;
        }
        if (session.settled()) {
            announced = true;
            readyShown = session.allReady();
            sayTable(session.workers());
            sayReadiness(session);
            continue;
        }
        const auto clock = std::chrono::steady_clock::now();
        if (clock - lastProgress >= kProgressEvery) {
            lastProgress = clock;
            const auto waiting = session.pending();
            say("\u23f3 Still starting: " + util::join(session.starting(), ", ") +
                (waiting.empty() ? "" : " (then " + util::join(waiting, ", ") + ")") + "\n");
        }
    }
}

Result<void> startDevServer(std::int64_t port, const std::string& remote) {
    if (auto valid = checkPort(port, 1); !valid) return valid;
    const std::string frame = util::repeat("\u2500", 57);
    say("\u250c" + frame + "\u2510\n");
    say("\u2502  Oakhollow dev  \u2014  One config, D1 included, ready to go  \u2502\n");
    say("\u2514" + frame + "\u2518\n");
    say("\n\U0001f527 Starting on " + url(static_cast<int>(port)) + "\n");

    bool fallback = false;
    auto configFile = chooseConfigFile(fallback);
    if (!configFile) return util::fail(configFile.error());

    auto root = util::currentDir();
    auto version = wrangler::CheckNode(root ? *root : ".");
    if (!version) return util::fail(version.error());
    say("\u2713 Node.js " + *version + "\n");

    auto parsed = fallback ? wrangler::ParseWranglerConfig(*configFile) : project::ParseOakhollowToml(*configFile);
    if (!parsed) return util::wrapErr("failed to parse " + *configFile, parsed.error());
    project::OakhollowConfig cfg = std::move(*parsed);
    if (!fallback) {
        if (auto declared = project::checkEnvironment(cfg, remote); !declared) return declared;
    }

    auto postgres = db::resolveConnectionStrings(cfg.PostgresDatabases, ".");
    if (!postgres) return util::fail(postgres.error());
    if (auto valid = checkPort(port, cfg.Services.size() + 1); !valid) return valid;
    if (!fallback) {
        if (auto entries = checkEntries(cfg); !entries) return entries;
    }
    // One session per project, held until this function returns: a second
    // one is refused before it looks at ports or writes anything.
    const std::string projectRoot = root ? *root : ".";
    if (auto alone = devserver::checkNoSession(projectRoot); !alone) return alone;
    if (auto free = checkPortsFree(cfg, static_cast<int>(port)); !free) return free;

    auto made = util::mkdirAll(kStateDir, 0755);
    if (!made) return util::wrapErr("failed to create .oakhollow directory", made.error());
    auto lock = devserver::lockSession(projectRoot, ::getpid());
    if (!lock) return util::fail(lock.error());

    const std::string mainConfig = fallback ? kFallbackMainConfig : kWranglerConfig;
    auto written = wrangler::GenerateWranglerToml(cfg, mainConfig);
    if (!written) return util::wrapErr("failed to generate wrangler config", written.error());
    if (root && !fallback) wrangler::sayWhichConfigIsUsed(*root);

    // Services run from configurations under .oakhollow/, where wrangler
    // would not find the project's local secrets: they are handed over.
    std::vector<std::string> secrets;
    if (auto file = localSecretsFile(remote); !file.empty()) {
        if (auto abs = util::absPath(file)) secrets.push_back(*abs);
    }
    // The one local runtime builds each worker from its argument vector;
    // a project with its own [build] step never runs there.
    std::vector<devserver::WorkerConfig> workers{
        {"main", mainConfig, {}, cfg.Build.empty() ? wrangler::mainBundleArgs(cfg) : std::vector<std::string>{}}};
    for (const auto& service : cfg.Services) {
        std::string path = util::joinPath(kStateDir, "wrangler-" + service.Name + ".toml");
        auto ok = wrangler::GenerateWranglerTomlForService(cfg, service, path);
        if (!ok) return util::wrapErr("failed to generate wrangler config for " + service.Name, ok.error());
        workers.push_back({service.Name, path, secrets, wrangler::serviceBundleArgs(cfg, service)});
    }

    say("\U0001f4c4 Generated " + mainConfig + " (" + summary(cfg) + ")\n");
    if (util::pathExists(".dev.vars")) say("\U0001f510 Loading .dev.vars for local secrets\n");
    if (!remote.empty()) say("\U0001f310 Connected to remote environment: " + remote + "\n");

    std::map<std::string, std::string> hyperdrive;
    if (remote.empty()) hyperdrive = wrangler::hyperdriveEnvVars(*postgres);

    // From here on Ctrl+C, SIGTERM or a closed terminal ends the servers
    // instead of orphaning them (unless the signal was ignored from the
    // start, as under nohup). A signal that arrives while they start is
    // taken at the next step; one that arrives during the shutdown is taken
    // too, so the session still ends with status 0.
    util::SignalCatcher signals({SIGINT, SIGTERM, SIGHUP});
    for (std::size_t i = 0; i < workers.size(); ++i) {
        say("   [" + workers[i].name + "] " + url(static_cast<int>(port) + static_cast<int>(i)) + "\n");
    }

    bool announced = false;  // the table and the ready (or not) line are out
    devserver::SessionEvents events;
    events.output = [](std::string_view text) { util::relay(text); };
    events.restarting = [](const devserver::WorkerStatus& w, devserver::Restart why) {
        say("\U0001f501 [" + w.name + "] " +
            (why == devserver::Restart::LostRace ? "lost a start-up race with the other servers; starting it again\n"
                                                 : "files changed; starting it again\n"));
    };
    events.ready = [&](const devserver::WorkerStatus& w) {
        if (announced) say("\u2705 [" + w.name + "] answering on " + url(w.port) + "\n");
    };
    events.down = [&](const devserver::WorkerStatus& w) {
        if (w.state != devserver::WorkerState::Exited) {
            say("\u274c [" + w.name + "] answers 503 on " + url(w.port) + ": " + w.why.front() + "\n");
            return;
        }
        sayExit(w);
        if (announced && w.fixableByEdit) say("   [" + w.name + "] will start again when a file changes\n");
    };
    events.reloaded = [](long ms) { say("\U0001f501 Reloaded in " + std::to_string(ms) + " ms\n"); };
    events.warning = [](const std::string& text) { util::warn(text); };

    const devserver::RuntimeChoice choice = devserver::chooseRuntime(
        projectRoot, remote, cfg.Build.empty() ? devserver::MainBuild::Generated : devserver::MainBuild::ProjectOwn);
    std::unique_ptr<devserver::DevSession> session;
    if (choice.fallbackWhy.empty()) {
        say("\u26a1 Every worker in one local runtime\n");
        auto launch = devserver::prepareRuntime(projectRoot, workers, static_cast<int>(port), hyperdrive);
        if (!launch) return util::fail(launch.error());
        session = std::make_unique<devserver::DevRuntime>(workers, static_cast<int>(port), std::move(*launch), events);
    } else {
        if (choice.worthSaying) say("   One wrangler dev per worker: " + choice.fallbackWhy + "\n");
        session = std::make_unique<devserver::DevServers>(
            workers, static_cast<int>(port),
            [&](const std::string& config, int serverPort, const wrangler::WranglerDevOptions& options) {
                return wrangler::RunWranglerDev(config, serverPort, remote, hyperdrive, options);
            },
            events);
    }
    return runSession(*session, signals, announced);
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
        return startDevServer(ctx.getInt("port"), ctx.getString("remote"));
    };
    return cmd;
}

}  // namespace commands
