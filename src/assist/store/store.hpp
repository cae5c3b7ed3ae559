#pragma once
// The data-store helpers: a SQL migration designed by the agent from a
// sentence, and seed data (a smart seed written by the agent).

#include <string>

#include "agent/agent.hpp"
#include "util/result.hpp"

namespace assist::store {

/// Designs schema changes with the agent.
class SchemaAI {
public:
    explicit SchemaAI(agent::Agent& a) : agent(&a) {}
    /// Asks the agent for a migration implementing intent; its errors are
    /// returned unchanged.
    util::Result<void> Generate(const std::string& intent);

private:
    agent::Agent* agent;
};

/// Seeds the database.
class SeederAI {
public:
    explicit SeederAI(agent::Agent& a) : agent(&a) {}
    /// smart: the agent writes packages/api/seed_custom.sql from the
    /// project's migrations. Otherwise only the standard seed's line is
    /// printed.
    util::Result<void> Seed(bool smart);

private:
    agent::Agent* agent;
};

inline SchemaAI NewSchemaAI(agent::Agent& a) {
    return SchemaAI(a);
}
inline SeederAI NewSeederAI(agent::Agent& a) {
    return SeederAI(a);
}

}  // namespace assist::store
