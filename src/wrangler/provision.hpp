#pragma once
// Cloudflare resource provisioning: every D1 database of the project whose ID
// is still a placeholder is created in the user's account with
// `wrangler d1 create`, its new ID is put into the configuration in memory
// and the placeholder in oakhollow.toml is replaced by it.

#include <string>

#include "project/config.hpp"
#include "util/result.hpp"

namespace wrangler {

/// True unless id is a real D1 database ID: not empty, not one of the
/// scaffolding words ("YOUR_..."/"your_..." prefixes, "local-mock",
/// "oakhollow-local", "local") and holding a lower-case UUID somewhere.
bool isPlaceholderID(const std::string& id);

/// The first lower-case UUID in text, or empty text when there is none.
std::string firstUUID(const std::string& text);

/// Creates every D1 database of the chosen list whose ID is a placeholder:
/// the environment's own D1 list when it has entries, else the top-level
/// list. Each new ID replaces the entry's ID in cfg and in that entry's own
/// block of <projectRoot>/oakhollow.toml. Stops at the
/// first failed creation ("D1 create failed for <name>: <cause>"); databases
/// created before it keep their IDs, in memory and in the file.
util::Result<void> ProvisionCloudflareResources(project::OakhollowConfig& cfg, const std::string& env,
                                                const std::string& projectRoot);

/// Runs `wrangler d1 create <name>` (see wranglerInvocation) in projectRoot and returns
/// the first lower-case UUID of its standard output (which is not shown; its
/// standard error is).
util::Result<std::string> createD1(const std::string& projectRoot, const std::string& name);

/// Sets database_id of the entry with binding in the array of tables at
/// arrayPath ("d1_databases" or "env.<env>.d1_databases") of
/// <projectRoot>/oakhollow.toml to newID, in that block and no other, and
/// writes the file back atomically.
util::Result<void> updateConfigDatabaseID(const std::string& projectRoot, const std::string& arrayPath,
                                          const std::string& binding, const std::string& newID);

}  // namespace wrangler
