// `oakhollow index`: builds the Project Knowledge Graph of the project (the
// command runs from the project's root).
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
    // The indexer works on the store opened above, which stays alive until the end of runIndex.
    codeindex::Indexer indexer(**store);
    if (auto indexed = indexer.IndexProject(*cwd); !indexed) {
        (void)(*store)->Close();
        return indexed;
    }

    auto symbols = (*store)->SymbolCount();
    // Success is only reported once every row is committed.
    if (auto closed = (*store)->Close(); !closed) return closed;
    const codeindex::IndexStats& stats = indexer.stats();
    // Skipped files are not in the total. Example: 3 parsed, 5 unchanged and 1 skipped prints
    // "Indexed 8 files, … (3 parsed, 5 unchanged, 1 skipped)."
    const std::size_t files = stats.filesParsed + stats.filesUnchanged;
    // A failed symbol count is reported as 0 instead of failing the command.
    const std::int64_t count = symbols ? *symbols : 0;
    std::string summary = "Indexed " + std::to_string(files) + (files == 1 ? " file" : " files") + ", " +
                          std::to_string(count) + (count == 1 ? " symbol (" : " symbols (") +
                          std::to_string(stats.filesParsed) + " parsed, " + std::to_string(stats.filesUnchanged) +
                          " unchanged";
    // The skipped part is printed only when at least one file was skipped.
    if (stats.filesSkipped > 0) summary += ", " + std::to_string(stats.filesSkipped) + " skipped";
    util::say(summary + ").\n");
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
