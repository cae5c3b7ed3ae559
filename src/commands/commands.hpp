#pragma once
// The command tree of oakhollow: the root and the constructors of the
// top-level commands, which the root registers in a fixed order. Each
// constructor returns its finished command (texts, flags, subcommands,
// handler).

#include <memory>
#include <string>

#include "cli/command.hpp"

namespace commands {

/// "dev (commit: 618a393, built: 2026-02-24T06:25:53Z)" from the build stamp.
std::string versionText();

/// Builds `oakhollow` with every top-level command registered in order, plus
/// help, completion and --version.
std::unique_ptr<cli::Command> NewRootCommand();

std::unique_ptr<cli::Command> NewInitCommand();
std::unique_ptr<cli::Command> NewDevCommand();
std::unique_ptr<cli::Command> NewDeployCommand();
std::unique_ptr<cli::Command> NewLoginCommand();
std::unique_ptr<cli::Command> NewLinkCommand();
std::unique_ptr<cli::Command> NewWhoamiCommand();
std::unique_ptr<cli::Command> NewDbCommand();
std::unique_ptr<cli::Command> NewResourcesCommand();
std::unique_ptr<cli::Command> NewGenerateCommand();
std::unique_ptr<cli::Command> NewAddCommand();
std::unique_ptr<cli::Command> NewTestCommand();
std::unique_ptr<cli::Command> NewSecretsCommand();
std::unique_ptr<cli::Command> NewIndexCommand();
std::unique_ptr<cli::Command> NewAiCommand();
std::unique_ptr<cli::Command> NewAuthCommand();
std::unique_ptr<cli::Command> NewStoreCommand();
std::unique_ptr<cli::Command> NewUiCommand();
std::unique_ptr<cli::Command> NewFunctionsCommand();
std::unique_ptr<cli::Command> NewMigrateCommand();

}  // namespace commands
