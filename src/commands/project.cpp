/*
 * Implements the shared project helpers: a check that tells an absent oakhollow.toml apart from
 * other stat failures, and the setup that opens the working directory's store and then builds an
 * agent on it.
 */
#include "commands/project.hpp"

#include <sys/stat.h>
#include <cerrno>

#include "util/files.hpp"

namespace commands {

bool projectConfigMissing() {
    struct stat st {};
    // errno is checked only when stat failed, so only ENOENT gives true.
    return ::stat(kProjectConfig, &st) != 0 && errno == ENOENT;
}

util::Result<ProjectAgent> openProjectAgent(const AgentSetupContexts& contexts) {
    auto wrapped = [](const char* context, const util::Error& e) {
        return context != nullptr ? util::Error::wrap(context, e) : e;
    };
    ProjectAgent project;
    auto cwd = util::currentDir();
    if (!cwd) return util::fail(cwd.error());
    project.workDir = *cwd;
    auto store = codeindex::NewStore(project.workDir);
    if (!store) return util::fail(wrapped(contexts.store, store.error()));
    // The store is moved into project before the agent is built, so the agent refers to the heap
    // object that project keeps.
    project.store = std::move(*store);
    auto ai = agent::NewAgent(*project.store, false);
    if (!ai) return util::fail(wrapped(contexts.agent, ai.error()));
    project.ai = std::make_unique<agent::Agent>(std::move(*ai));
    return project;
}

}  // namespace commands
