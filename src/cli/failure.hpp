#pragma once
// The single exit point for a failed command.

#include <functional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace cli {

/// Runs after the error line is printed and before the exit: failure
/// reporting and repair hook in here. It can never change the exit status.
using FailureHook = std::function<void(const util::Error&, const std::vector<std::string>& processArgs)>;

void setFailureHook(FailureHook hook);

/// Prints "Error: <message>" on standard error, runs the hook (not for a
/// verdict: util::Error::verdict) and exits 1.
[[noreturn]] void failAndExit(const util::Error& error, const std::vector<std::string>& processArgs);

}  // namespace cli
