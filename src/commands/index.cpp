// `oakhollow index`: builds the Project Knowledge Graph of the working directory.
#include <iostream>

#include "commands/commands.hpp"
#include "pkg/indexer.hpp"
#include "pkg/mapper.hpp"
#include "pkg/store.hpp"
#include "util/files.hpp"

namespace commands {

namespace {

util::Result<void> runIndex(cli::Context&) {
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());

    std::cout << "Initializing PKG store..." << std::endl;
    auto store = pkg::NewStore(*cwd);
    if (!store) return util::fail(store.error());

    std::cout << "Indexing project symbols..." << std::endl;
    pkg::Indexer indexer(**store);
    if (auto indexed = indexer.IndexProject(*cwd); !indexed) {
        (void)(*store)->Close();
        return indexed;
    }

    std::cout << "Mapping relationships..." << std::endl;
    pkg::Mapper mapper(**store);
    if (auto mapped = mapper.MapRelationships(); !mapped) {
        (void)(*store)->Close();
        return mapped;
    }

    std::cout << "Project indexed successfully." << std::endl;
    (void)(*store)->Close();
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
