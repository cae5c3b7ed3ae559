#include "cli/failure.hpp"

#include <cstdio>
#include <cstdlib>

#include "util/output.hpp"

namespace cli {

namespace {
FailureHook& hook() {
    static FailureHook h;
    return h;
}
}  // namespace

void setFailureHook(FailureHook h) {
    hook() = std::move(h);
}

void failAndExit(const util::Error& error, const std::vector<std::string>& processArgs) {
    // Whatever the command left in the standard output buffer goes out
    // before the error line, so the two streams read in order.
    std::fflush(stdout);
    util::sayErr("Error: " + error.message() + "\n");
    if (hook() && !error.isVerdict()) {
        // Reporting and repair are best effort: nothing they do may change
        // the outcome, so their own failures are swallowed here.
        try {
            hook()(error, processArgs);
        } catch (...) {
        }
    }
    std::exit(1);
}

}  // namespace cli
