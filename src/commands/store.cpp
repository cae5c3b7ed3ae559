// `oakhollow store`: schema changes and seed data written by the agent.

#include "assist/store/store.hpp"
#include "commands/commands.hpp"
#include "commands/project.hpp"

namespace commands {

namespace {

// ArgRule::atLeast(1) on the schema subcommand guarantees that ctx.args.front() exists. Only that
// first argument is handed to Generate as the intent.
util::Result<void> runSchema(cli::Context& ctx) {
    auto setup = openProjectAgent({});
    if (!setup) return util::fail(setup.error());
    return assist::store::NewSchemaAI(*setup->ai).Generate(ctx.args.front());
}

// The --smart flag is read before the agent is opened. openProjectAgent gets an empty list, unlike
// the ui command, which passes its own error texts.
util::Result<void> runSeed(cli::Context& ctx) {
    const bool smart = ctx.getBool("smart");
    auto setup = openProjectAgent({});
    if (!setup) return util::fail(setup.error());
    return assist::store::NewSeederAI(*setup->ai).Seed(smart);
}

}  // namespace

std::unique_ptr<cli::Command> NewStoreCommand() {
    auto cmd = cli::makeCommand("store", "Manage data store resources");

    auto schema = cli::makeCommand("schema [intent]", "Generate schema changes from natural language");
    schema->args = cli::ArgRule::atLeast(1);
    schema->run = runSchema;
    cmd->addCommand(std::move(schema));

    auto seed = cli::makeCommand("seed", "Seed the database with data");
    // The flag defaults to "false", so a plain seed calls Seed(false).
    seed->flags.push_back(cli::Flag{"smart", 0, cli::FlagType::Bool, "false",
                                    "Use AI to generate realistic seed data based on schema", false});
    seed->run = runSeed;
    cmd->addCommand(std::move(seed));
    return cmd;
}

}  // namespace commands
