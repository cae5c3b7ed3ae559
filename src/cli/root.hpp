#pragma once
// The root command with every top-level command registered in order.

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace cli {

/// "dev (commit: 618a393, built: 2026-02-24T06:25:53Z)" from the build stamp.
std::string versionText();

/// Builds `oakhollow` with its commands, help, completion and --version.
std::unique_ptr<Command> NewRootCommand();

}  // namespace cli
