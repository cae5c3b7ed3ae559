#pragma once
// Constructors of the top-level commands; the root registers them in order.

#include <memory>

#include "cli/command.hpp"

namespace commands {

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
