// `oakhollow store`: schema changes and seed data written by the agent.
#include <memory>

#include "agent/agent.hpp"
#include "commands/commands.hpp"
#include "modules/store/store.hpp"
#include "pkg/store.hpp"
#include "util/files.hpp"

namespace commands {

namespace {

// The store and the agent both subcommands need; errors pass unchanged.
struct StoreSetup {
    std::unique_ptr<pkg::Store> store;
    std::unique_ptr<agent::Agent> ai;
};

util::Result<StoreSetup> setUp() {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    auto store = pkg::NewStore(*cwd);
    if (!store) return util::fail(store.error());
    auto ai = agent::NewAgent(**store, false);
    if (!ai) return util::fail(ai.error());
    StoreSetup setup;
    setup.store = std::move(*store);
    setup.ai = std::make_unique<agent::Agent>(std::move(*ai));
    return setup;
}

util::Result<void> runSchema(cli::Context& ctx) {
    auto setup = setUp();
    if (!setup) return util::fail(setup.error());
    return modules::store::NewSchemaAI(*setup->ai).Generate(ctx.args.front());
}

util::Result<void> runSeed(cli::Context& ctx) {
    const bool smart = ctx.getBool("smart");
    auto setup = setUp();
    if (!setup) return util::fail(setup.error());
    return modules::store::NewSeederAI(*setup->ai).Seed(smart);
}

}  // namespace

std::unique_ptr<cli::Command> NewStoreCommand() {
    auto cmd = cli::makeCommand("store", "Manage data store resources");

    auto schema = cli::makeCommand("schema [intent]", "Generate schema changes from natural language");
    schema->args = cli::ArgRule::atLeast(1);
    schema->run = runSchema;
    cmd->addCommand(std::move(schema));

    auto seed = cli::makeCommand("seed", "Seed the database with data");
    seed->flags.push_back(cli::Flag{"smart", 0, cli::FlagType::Bool, "false",
                                    "Use AI to generate realistic seed data based on schema", false});
    seed->run = runSeed;
    cmd->addCommand(std::move(seed));
    return cmd;
}

}  // namespace commands
