#pragma once
// Shell completion: `completion bash|zsh|fish` prints a script that asks the
// hidden `__complete` command for candidates at every <Tab>.

#include <memory>

#include "cli/command.hpp"

namespace cli {

/// `completion` with one subcommand per supported shell.
std::unique_ptr<Command> NewCompletionCommand(const Command& root);

/// Hidden `__complete words...`: prints one candidate per line for the last
/// (partial) word: subcommands, or flags when the word starts with '-'.
std::unique_ptr<Command> NewCompleteRequestCommand(const Command& root);

}  // namespace cli
