/*
 * Asks the agent to review one entry file of a migrated project. The prompt names the file and
 * lets the agent rewrite it with its write tool when changes are needed. The agent's result is
 * returned as it is.
 */
#include "assist/migration/refactor.hpp"

#include "util/output.hpp"

namespace assist::migration {

util::Result<void> RefactorAI::CheckCompatibility(const std::string& entryFile) {
    util::say("🕵️  Checking code compatibility for " + entryFile + "...\n");
    // entryFile is spliced into the prompt between double quotes without escaping.
    return agent->Resolve(
        "You are the Oakhollow Migration Assistant.\n"
        "We are migrating a Cloudflare Worker project to the Oakhollow standard.\n"
        "Target file: \"" +
        entryFile +
        "\"\n\n"
        "Task:\n"
        "1. proper check the code for environmental variable usage (process.env vs env object).\n"
        "2. Check for 'wrangler' specific bindings that might need updates.\n"
        "3. If the code looks compatible, say \"Compatible\".\n"
        "4. If changes are needed, use the 'write_file' tool to update the code to be compatible with standard ES "
        "Module Worker syntax (export default { fetch(request, env, ctx) ... }).\n\n"
        "Current context is a standard Cloudflare Worker.");
}

}  // namespace assist::migration
