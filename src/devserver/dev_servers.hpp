#pragma once
// The `wrangler dev` servers of one dev session, one per worker on
// consecutive ports, all keeping their local data (D1, KV, queues) in the
// one state directory of the project root. The first worker starts alone
// and the others together once it answers, so they never race each other
// to create that state; a server that still loses a start-up race is
// started again. Each server's output passes through a pipe that is
// forwarded as it comes and whose last lines explain an exit; a server that
// ended is started again once a source file changes.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "devserver/process_tree.hpp"
#include "devserver/session.hpp"
#include "util/fd.hpp"
#include "util/process.hpp"
#include "util/result.hpp"
#include "wrangler/toolchain.hpp"

namespace devserver {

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
    /// How often the sources are looked at while a worker's server is down.
    std::chrono::milliseconds lookEvery{1000};
};

/// The servers of one session; ends every server it started when destroyed.
class DevServers : public DevSession {
public:
    /// sourceRoot is where source edits are looked for.
    DevServers(std::vector<WorkerConfig> workers, int basePort, ServerStarter start, SessionEvents events,
               SessionTiming timing = {}, std::string sourceRoot = ".");
    ~DevServers() override;

    /// Starts the first worker's server. A start failure is returned as it is.
    util::Result<void> start() override;
    /// Handles what happened within `timeout`: forwards output, marks
    /// workers ready or exited, starts the others once the first one answers
    /// (or its grace ran out), restarts a server that lost a start-up race,
    /// and, once every worker has come up or failed, starts the ended ones
    /// again when a source file changed. When a server cannot be started,
    /// every server is ended and that start error is returned unchanged.
    util::Result<void> step(std::chrono::milliseconds timeout, std::vector<pollfd>& wake) override;
    const std::vector<WorkerStatus>& workers() const override { return m_status; }
    /// Ends every server (process group and descendants), reaps it and
    /// closes its output, so ports are free on return.
    void stop() override;

private:
    struct Server;

    util::Result<void> startServer(std::size_t i);
    // Starts the server of worker i again if it has exited. A start failure
    // is returned as it is and leaves the other servers running.
    util::Result<void> restart(std::size_t i);
    void readOutput(std::size_t i);
    void checkExit(std::size_t i);
    void probe(std::size_t i, const pollfd* polled);
    void closeProbe(std::size_t i);
    void restartAfterEdits();

    std::vector<WorkerConfig> m_workers;
    std::vector<WorkerStatus> m_status;
    std::vector<Server> m_servers;
    ServerStarter m_start;
    SessionEvents m_events;
    SessionTiming m_timing;
    std::string m_sourceRoot;
    ServerProcesses m_processes;
    bool m_othersStarted = false;
    bool m_settled = false;     // every worker has come up or failed once
    std::string m_fingerprint;  // the sources when a server last ended
    std::chrono::steady_clock::time_point m_firstStarted;
    std::chrono::steady_clock::time_point m_lastRefresh;
    std::chrono::steady_clock::time_point m_lastLook;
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
