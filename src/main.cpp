// oakhollow: build the root command, run it, and leave through the failure
// path on any error.
#include <csignal>
#include <string>
#include <vector>

#include "cli/command.hpp"
#include "cli/failure.hpp"
#include "commands/commands.hpp"
#include "selfheal/failure_report.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);  // a reader that went away is a write error, not death
    std::vector<std::string> args(argv, argv + argc);
    // A failed command is reported to the platform and offered for repair
    // between its error line and the exit.
    cli::setFailureHook(selfheal::reportFailure);
    auto root = commands::NewRootCommand();
    auto result = cli::execute(*root, args);
    if (!result) {
        cli::failAndExit(result.error(), args);
    }
    return 0;
}
