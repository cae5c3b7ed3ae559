// oakhollow: build the root command, run it, and leave through the failure
// path on any error.
#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "commands/commands.hpp"
#include "selfheal/failure_report.hpp"
#include "util/process.hpp"

namespace {

std::vector<std::string> g_args;

// The last line of defence: an exception that escaped a command (a library
// that throws where its wrapper did not expect it, memory exhausted) leaves
// through the same failure path as any error, as one "Error:" line and
// status 1, instead of the runtime's abort.
[[noreturn]] void failOnEscape(const std::string& what) {
    cli::failAndExit(util::Error("internal error: " + what), g_args);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error, not death
    try {
        g_args.assign(argv, argv + argc);
        if (cli::asksOnlyForVersion(g_args)) {
            cli::printVersion("oakhollow", commands::versionText());
            return 0;
        }
        // A failed command is reported to the platform and offered for repair
        // between its error line and the exit.
        cli::setFailureHook(selfheal::reportFailure);
        // Tool output is kept for a diagnosis only where one can follow.
        util::setErrorTailPolicy([] { return selfheal::healingMayRun(); });
        auto root = commands::NewRootCommand();
        auto result = cli::execute(*root, g_args);
        if (!result) {
            cli::failAndExit(result.error(), g_args);
        }
    } catch (const std::exception& e) {
        failOnEscape(e.what());
    } catch (...) {
        failOnEscape("unknown exception");
    }
    return 0;
}
