#include "cli/failure.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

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
    std::cout.flush();
    std::cerr << "Error: " << error.message() << "\n";
    std::cerr.flush();
    if (hook()) {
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
