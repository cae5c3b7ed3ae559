#pragma once
// The deploy agent: a pre-flight check before a deployment and an analysis
// of a failed one, both through the project-aware agent.

#include "agent/agent.hpp"
#include "util/result.hpp"

namespace assist::deploy {

class DeployAgent {
public:
    explicit DeployAgent(agent::Agent& a) : agent(&a) {}

    /// Runs the auth doctor (with its AI review) and warns about uncommitted
    /// changes; an error of the doctor stops the deployment.
    util::Result<void> PreCheck();

    /// Asks the agent to explain deployError and suggest a fix.
    util::Result<void> AnalyzeFailure(const util::Error& deployError);

private:
    agent::Agent* agent;
};

inline DeployAgent NewDeployAgent(agent::Agent& a) {
    return DeployAgent(a);
}

}  // namespace assist::deploy
