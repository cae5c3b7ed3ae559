#pragma once
// The `wrangler dev` servers of one dev session, one per worker on
// consecutive ports, all keeping their local data (D1, KV, queues) in the
// one state directory of the project root. The first worker starts alone
// and the others together once it answers, so they never race each other
// to create that state; a server that still loses a start-up race is
// started again. Each server's output passes through a pipe that is
// forwarded as it comes and whose last lines explain an exit.

#include <poll.h>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "devserver/process_tree.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "wrangler/toolchain.hpp"

namespace devserver {

/// One worker of the project: its name, the path of its wrangler file, the
/// local-secrets files its server loads with --env-file (a worker whose
/// configuration is not in the project root does not find the project's
/// .dev.vars by itself) and, for the one local runtime, the argument vector
/// that bundles it (run in the project root, never through a shell; empty:
/// nothing to build).
struct WorkerConfig {
    std::string name;
    std::string configPath;
    std::vector<std::string> envFiles;
    std::vector<std::string> build = {};
};

/// Starts one server (RunWranglerDev with the session's remote environment
/// and Hyperdrive map bound in); replaceable in tests.
using ServerStarter = std::function<util::Result<util::ChildProcess>(const std::string& configPath, int port,
                                                                     const wrangler::WranglerDevOptions&)>;

/// The state directory every server of a session keeps its local data in,
/// relative to the project root: wrangler's own default for a configuration
/// in the root, which `wrangler d1 execute --local` there reads too.
constexpr const char* kSharedStateDir = ".wrangler/state";

/// The options worker i of the project is started with. The first worker
/// (main) gets wrangler's defaults; every other one an inspector port chosen
/// by the OS (so none races main for 9229) and kSharedStateDir, which its
/// configuration under .oakhollow/ would otherwise not lead to.
wrangler::WranglerDevOptions serverOptions(std::size_t index);

enum class WorkerState {
    Pending,   ///< not started yet (waits for the first worker)
    Starting,  ///< started, has not answered HTTP yet
    Ready,     ///< has answered HTTP on its port
    Exited,    ///< its server has ended
};

/// What the session knows of one worker.
struct WorkerStatus {
    std::string name;
    int port = 0;
    WorkerState state = WorkerState::Pending;
    /// How the server ended ("exit status 1"), once it has.
    std::string exit;
    /// The last lines of its output that explain the exit (error lines when
    /// there are any, else the last lines), colour codes removed.
    std::vector<std::string> why;
    /// Whether it has answered at least once.
    bool answered = false;
    /// How often its server was started again after losing a start-up race.
    int restarts = 0;
    /// Whether its exit points at one of the project's source files (a
    /// build or load error with a file:line), so a saved edit can fix it.
    bool fixableByEdit = false;
};

/// What a session reports as it goes; every callback may be left empty.
struct SessionEvents {
    /// Output of the servers, in the pieces it was read in.
    std::function<void(std::string_view)> output;
    /// A server was started again after it lost a start-up race.
    std::function<void(const WorkerStatus&)> restarting;
    /// A worker answered HTTP for the first time.
    std::function<void(const WorkerStatus&)> ready;
    /// A worker's server ended by itself.
    std::function<void(const WorkerStatus&)> exited;
};

/// Timing of a session; the defaults suit real servers.
struct SessionTiming {
    /// How long the others wait for the first worker to answer or end before
    /// they start anyway.
    std::chrono::milliseconds firstWorkerGrace{60000};
    /// Pause between attempts to reach a port that refused.
    std::chrono::milliseconds probeInterval{100};
    /// A request that got no answer for this long is sent again.
    std::chrono::milliseconds probeTimeout{30000};
    /// How often a server that lost a start-up race is started again.
    int maxRestarts = 2;
};

/// The servers of one session. Not copyable; ends every server it started
/// when destroyed.
class DevServers {
public:
    DevServers(std::vector<WorkerConfig> workers, int basePort, ServerStarter start, SessionEvents events,
               SessionTiming timing = {});
    ~DevServers();
    DevServers(const DevServers&) = delete;
    DevServers& operator=(const DevServers&) = delete;

    /// Starts the first worker's server. A start failure is returned as it is.
    util::Result<void> start();
    /// Waits up to `timeout` for server output, an answer, an exit or one of
    /// `wake` becoming ready, handles what happened (forwarding output,
    /// marking workers ready or exited, starting the others once the first
    /// one answers, restarting a server that lost a start-up race) and
    /// returns. When a server cannot be started, every server is ended and
    /// that start error is returned unchanged.
    util::Result<void> step(std::chrono::milliseconds timeout, std::vector<pollfd>& wake);
    /// Every worker, in order.
    const std::vector<WorkerStatus>& workers() const { return m_status; }
    /// True once every worker is ready or has exited.
    bool settled() const;
    /// True when every worker is ready.
    bool allReady() const;
    /// The names of the workers whose servers run but have not answered yet.
    std::vector<std::string> starting() const;
    /// The names of the workers not started yet (they wait for the first).
    std::vector<std::string> pending() const;
    /// Starts the server of worker i again if it has exited (after its
    /// sources were fixed, say). A start failure is returned as it is and
    /// leaves the other servers running.
    util::Result<void> restart(std::size_t i);
    /// Ends every server (process group and descendants) and waits briefly
    /// for them to be gone, so their ports are free on return.
    void stopAll();

private:
    struct Server;

    util::Result<void> startServer(std::size_t i);
    void readOutput(std::size_t i);
    void checkExit(std::size_t i);
    void probe(std::size_t i, const pollfd* polled);
    void closeProbe(std::size_t i);

    std::vector<WorkerConfig> m_workers;
    std::vector<WorkerStatus> m_status;
    std::vector<Server> m_servers;
    ServerStarter m_start;
    SessionEvents m_events;
    SessionTiming m_timing;
    ServerProcesses m_processes;
    bool m_othersStarted = false;
    std::chrono::steady_clock::time_point m_firstStarted;
    std::chrono::steady_clock::time_point m_lastRefresh;
};

/// A value that changes whenever a source file of the project under root is
/// added, removed or saved: the newest modification time and the number of
/// files, leaving out node_modules, dist and hidden folders (.git,
/// .wrangler, .oakhollow), which tools rewrite on their own.
std::string sourceFingerprint(const std::string& root);

/// True when something on this machine already listens on port (IPv4 or
/// IPv6 loopback, or every address), so a server started on it would fail.
bool portInUse(int port);

/// True when a server's output tail points at a source file of the project
/// ("src/index.ts:3:8", "services/billing/index.ts:10") outside the folders
/// tools write (node_modules, .wrangler, .oakhollow, dist): the error is in
/// code the user edits, so the session waits for that edit.
bool pointsAtSource(const std::string& tail);

/// The lines of a server's output tail that explain why it ended: the last
/// few that carry an error mark ("[ERROR]", "✘", "Error:"), or else the last
/// few non-empty lines, with terminal colour codes removed.
std::vector<std::string> explainExit(const std::string& tail);

}  // namespace devserver
