#pragma once
// Starting the `wrangler dev` servers of a project, one per worker on
// consecutive ports, all at once, and taking back the ones already started
// when a later one cannot start.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "devserver/process_tree.hpp"
#include "devserver/toolchain.hpp"
#include "util/process.hpp"
#include "util/result.hpp"

namespace devserver {

/// One worker of the project: its name and the path of its wrangler file.
struct WorkerConfig {
    std::string name;
    std::string configPath;
};

/// Starts one server (RunWranglerDev with the session's remote environment
/// and Hyperdrive map bound in); replaceable in tests.
using ServerStarter =
    std::function<util::Result<util::ChildProcess>(const std::string& configPath, int port, const WranglerDevOptions&)>;

/// The options worker i of the project is started with. The first worker
/// (main) gets wrangler's defaults; every other one an inspector port chosen
/// by the OS and a state directory of its own under stateRoot, so servers
/// started together neither race for port 9229 nor open the same SQLite
/// files (which fails with SQLITE_BUSY).
WranglerDevOptions serverOptions(std::size_t index, const WorkerConfig& worker, const std::string& stateRoot);

/// Starts every worker's server without waiting between them: worker i on
/// basePort + i. Each started server is added to servers and reported via
/// onStarted. When a start fails, every server already started is killed
/// (process group and descendants) and that error is returned unchanged.
util::Result<void> startServers(const std::vector<WorkerConfig>& workers, int basePort, const std::string& stateRoot,
                                ServerProcesses& servers, const ServerStarter& start,
                                const std::function<void(const WorkerConfig&, int port)>& onStarted);

}  // namespace devserver
