#pragma once
// The dev runtime: every worker of a project in one local workerd, driven by
// a small Node program shipped inside this binary (runtime_driver.hpp) that
// loads wrangler and miniflare from the project's own node_modules, builds
// each worker with its configuration's bundle command, converts its bindings
// with wrangler's own config reader and serves each worker on its own port.
// The driver reports what happens as status lines on its output; this side
// starts it, forwards what users should see and keeps per-worker status.
//
// Used for the wrangler releases it is tested with; otherwise (and with
// --remote, or when the project has no wrangler of its own) `dev` runs one
// `wrangler dev` per worker (dev_servers.hpp). Both are a DevSession.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/dev_servers.hpp"
#include "devserver/process_tree.hpp"
#include "devserver/session.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace devserver {

/// The wrangler releases the runtime is tested with: this major.minor, any
/// patch (the release CI installs). Move it only together with the release
/// the end-to-end tests run against.
constexpr int kRuntimeWranglerMajor = 4;
constexpr int kRuntimeWranglerMinor = 173;

/// Environment variable that picks the way `dev` runs: "processes" forces
/// one `wrangler dev` per worker; "runtime" (or unset) uses the runtime
/// where it is supported.
constexpr const char* kDevModeEnv = "OAKHOLLOW_DEV_MODE";

/// Where the driver and its session file are written, under the project.
constexpr const char* kRuntimeDriverPath = ".oakhollow/dev-driver.mjs";
constexpr const char* kRuntimeSessionPath = ".oakhollow/dev-session.json";

/// Starts each status line of the driver's output.
constexpr std::string_view kRuntimeStatusMark = "\x1eoakhollow ";

/// True when version ("4.173.1") is a release the runtime is tested with.
bool runtimeTestedVersion(const std::string& version);

/// Whether a session uses the runtime, and why not.
struct RuntimeChoice {
    /// Why this session cannot use the runtime, as one short clause
    /// ("--remote runs each worker against Cloudflare"); empty when it can.
    std::string fallbackWhy;
    /// Whether users should be told: the project's wrangler is one the
    /// runtime is not tested with, or the project builds its main worker
    /// itself (the other reasons are plain choices).
    bool worthSaying = false;
};

/// How the main worker is built: with the generated bundle command, or by
/// the project's own [build] step, after which wrangler bundles `main`
/// itself (which the runtime does not do).
enum class MainBuild { Generated, ProjectOwn };

/// Looks at the remote environment asked for, kDevModeEnv, how the main
/// worker is built and the project's own wrangler.
RuntimeChoice chooseRuntime(const std::string& projectRoot, const std::string& remoteEnv,
                            MainBuild build = MainBuild::Generated);

/// One worker as the driver reports it.
struct RuntimeWorker {
    std::string name;
    int port = 0;
    bool ok = false;    ///< serving its build; false: answering 503 with error
    std::string error;  ///< why it answers 503
};

/// One status line of the driver, decoded.
struct RuntimeEvent {
    /// "versions", "ready", "reloaded", "build-failed", "load-failed" or "fatal".
    std::string event;
    std::string worker;                  ///< build-failed, load-failed, fatal (when about one worker)
    std::string error;                   ///< build-failed, load-failed, fatal
    bool kept = false;                   ///< build-failed: still serving its last build
    long ms = 0;                         ///< reloaded: how long the rebuild and reload took
    std::vector<RuntimeWorker> workers;  ///< ready, reloaded
    std::string wrangler;                ///< versions
};

/// Decodes line (without its newline) when it is a status line; nothing for
/// output meant for the user, or a status line that does not decode.
std::optional<RuntimeEvent> parseRuntimeStatus(std::string_view line);

/// The session file the driver reads: the project root, the shared state
/// folder and each worker's name, configuration (absolute), port,
/// local-secrets files and build argument vector (an array: the driver
/// runs it without a shell).
std::string runtimeSessionJson(const std::string& projectRoot, const std::vector<WorkerConfig>& workers, int basePort);

/// Writes the driver and the session file under the project's .oakhollow/
/// and returns how the driver is run: the Node on PATH, in the project root,
/// with env (the Hyperdrive connection strings) added to its environment.
util::Result<util::Invocation> prepareRuntime(const std::string& projectRoot, const std::vector<WorkerConfig>& workers,
                                              int basePort, const std::map<std::string, std::string>& env);

/// One runtime session: the driver process and what it has reported. Ends
/// the driver and everything it started when destroyed.
class DevRuntime : public DevSession {
public:
    /// workers and basePort as for DevServers; launch is how the driver is
    /// run (its output streams are set here). Output goes to events.output
    /// line by line; once up, a reload is reported to events.reloaded, then,
    /// in worker order, each worker it brought back to events.ready and each
    /// it broke to events.down.
    DevRuntime(std::vector<WorkerConfig> workers, int basePort, util::Invocation launch, SessionEvents events);
    ~DevRuntime() override;

    /// Starts the driver; a start failure is returned as it is.
    util::Result<void> start() override;
    /// Waits up to timeout for driver output or one of `wake`, and handles
    /// what came. Fails, with everything ended, when the driver reported a
    /// fatal error or ended by itself.
    util::Result<void> step(std::chrono::milliseconds timeout, std::vector<pollfd>& wake) override;
    /// Every worker, in order: Starting until the runtime is up, then Ready
    /// (a worker that does not build or load is Ready too, answering 503,
    /// with its error in `why`).
    const std::vector<WorkerStatus>& workers() const override { return m_status; }
    /// True once the runtime is up and every port answers.
    bool ready() const { return m_ready; }
    /// Asks the driver to end, then ends whatever is left of it (process
    /// group and descendants), so its ports are free on return.
    void stop() override;

private:
    void readOutput();
    void handleLine(std::string_view line);
    void apply(const RuntimeEvent& event);
    bool checkExit(std::string& why);

    std::vector<WorkerConfig> m_workers;
    std::vector<WorkerStatus> m_status;
    util::Invocation m_launch;
    SessionEvents m_events;
    ServerProcesses m_processes;
    util::ChildProcess m_driver;
    util::Fd m_out;         // the read end of the driver's output pipe
    std::string m_pending;  // a line not ended yet
    std::string m_tail;     // the last output, to explain an end
    std::string m_fatal;
    bool m_ready = false;
    std::chrono::steady_clock::time_point m_lastRefresh;
};

}  // namespace devserver
