#pragma once
// The agent's compatibility check of a migrated project's entry file.

#include <string>

#include "agent/agent.hpp"
#include "util/result.hpp"

namespace assist::migration {

/// Has the agent check an entry file for compatibility (and rewrite it when
/// needed).
class RefactorAI {
public:
    explicit RefactorAI(agent::Agent& a) : agent(&a) {}
    /// Prints which file is checked and returns the agent's result.
    util::Result<void> CheckCompatibility(const std::string& entryFile);

private:
    agent::Agent* agent;
};

inline RefactorAI NewRefactorAI(agent::Agent& a) {
    return RefactorAI(a);
}

}  // namespace assist::migration
