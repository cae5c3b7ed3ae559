// `oakhollow index`: builds the Project Knowledge Graph of the working directory.
#include "commands/commands.hpp"
#include "index/indexer.hpp"
#include "index/store.hpp"
#include "util/files.hpp"
#include "util/output.hpp"

namespace commands {

namespace {

util::Result<void> runIndex(cli::Context&) {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());

    util::say("Initializing PKG store...\n");
    auto store = codeindex::NewStore(*cwd);
    if (!store) return util::fail(store.error());

    util::say("Indexing project symbols...\n");
    codeindex::Indexer indexer(**store);
    if (auto indexed = indexer.IndexProject(*cwd); !indexed) {
        (void)(*store)->Close();
        return indexed;
    }

    // Success is only reported once every row is committed.
    if (auto closed = (*store)->Close(); !closed) return closed;
    util::say("Project indexed successfully.\n");
    return util::ok();
}

}  // namespace

std::unique_ptr<cli::Command> NewIndexCommand() {
    auto cmd = cli::makeCommand("index", "Index the current project",
                                "Scans the current project to build the Project Knowledge Graph (PKG).");
    cmd->run = runIndex;
    return cmd;
}

}  // namespace commands
