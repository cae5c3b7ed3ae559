/*
 * Provides two agent-driven data-store helpers. SchemaAI turns a one-sentence intent into a SQL
 * migration file that the agent writes with its tools. SeederAI either prints the standard seed
 * line or has the agent write a demo seed script from the existing migrations. Each call builds
 * one prompt and returns the agent's result unchanged.
 */
#include "assist/store/store.hpp"

#include "util/output.hpp"

namespace assist::store {

util::Result<void> SchemaAI::Generate(const std::string& intent) {
    util::say("🏗️  Generating schema for: '" + intent + "'...\n");
    // No schema is read from the project yet; the agent finds what it needs
    // with its tools.
    const std::string schema = "Current Schema: (Unknown/Empty)";
    // intent goes into the prompt between double quotes without escaping.
    return agent->Resolve(
        "You are the Oakhollow Store Architect.\n"
        "User Intent: \"" +
        intent + "\"\n\n" + schema +
        "\n\n"
        "Task:\n"
        "1. Design the SQL schema changes needed for this feature (SQLite compatible).\n"
        "2. implementation should be in a single .sql file content.\n"
        "3. Suggest a filename for the migration (e.g., 0001_add_users.sql).\n"
        "4. Use the 'write_file' tool to save the migration to 'packages/api/migrations/<filename>'.\n\n"
        "Refer to the D1 documentation for data types (TEXT, INTEGER, REAL, BLOB).");
}

util::Result<void> SeederAI::Seed(bool smart) {
    // The standard seed does nothing beyond printing; this path makes no agent call and touches no
    // database.
    if (!smart) {
        util::say("🌱 Running standard seed...\n");
        return util::ok();
    }
    util::say("🧠 Running Smart Seed...\n");
    return agent->Resolve(
        "You are the Oakhollow Smart Seeder.\n"
        "Analyze the project's SQL migrations in 'packages/api/migrations'.\n"
        "Understand the data model (Products, Users, etc.).\n"
        "Generate a SQL script to insert 5-10 realistic demo records for the main tables.\n"
        "Use the 'write_file' tool to save this to 'packages/api/seed_custom.sql'.\n"
        "Then, instruct the user to run 'npx wrangler d1 execute ...' to apply it.");
}

}  // namespace assist::store
