/*
 * Runs the steps around a deployment through the shared agent. PreCheck runs the auth doctor and
 * then inspects the git working tree. AnalyzeFailure hands a failed deployment's message to the
 * agent as a prompt. Both only print and return results; neither deploys anything.
 */
#include "assist/deploy/deploy_agent.hpp"

#include "assist/auth/doctor.hpp"
#include "util/output.hpp"
#include "util/process.hpp"

namespace assist::deploy {

util::Result<void> DeployAgent::PreCheck() {
    util::say("\U0001f6eb Running Pre-flight Checks via AI Agent...\n");
    // The doctor's error is wrapped and returned, so the git check only runs once authentication
    // has passed.
    auto doctor = auth::NewDoctor(*agent);
    if (auto checked = doctor.Run(); !checked) return util::wrapErr("auth check failed", checked.error());

    util::Invocation git;
    git.argv = {"git", "status", "--porcelain"};
    git.dir = agent->workDir();
    git.in = util::Stream::Null;
    git.out = util::Stream::Capture;
    // git's own complaints (not a repository, not installed) are no concern
    // of a deployment.
    git.err = util::Stream::Null;
    // A failed launch, a non-zero exit or empty porcelain output all skip the warning. Uncommitted
    // changes never fail the check; they only warn.
    auto status = util::runProcess(git);
    if (status && status->success() && !status->out.empty()) {
        util::say(
            "\u26a0\ufe0f  Warning: You have uncommitted changes. Deploying might not reflect your current work.\n");
    }
    util::say("\u2705 Pre-flight checks passed.\n");
    return util::ok();
}

util::Result<void> DeployAgent::AnalyzeFailure(const util::Error& deployError) {
    util::say("\n\U0001f4a5 Deployment Failed. Asking Oakhollow AI for help...\n");
    // The error's message is quoted verbatim inside the prompt, and the agent's own result is
    // returned, not the deployment error.
    return agent->Resolve("The 'oakhollow deploy' command failed with the following error:\n\"" +
                          deployError.message() +
                          "\"\n\nYou are the Deployment Specialist. \nAnalyze this error. \nIs it a permissions "
                          "issue? A syntax error? A missing configuration?\nSuggest a specific fix command or code "
                          "change.");
}

}  // namespace assist::deploy
