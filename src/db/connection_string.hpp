#pragma once
// Where a Postgres binding's connection string comes from. The project file
// is someone else's when the repository was cloned, so it may not compose a
// string out of the user's environment: a variable stands only for the whole
// string (`$DATABASE_URL`, as dbmate and wrangler's local Hyperdrive
// variables take it), looked up in the environment, then the project's
// `.env`, then `.dev.vars`. A string written out in the file names its server
// in the URL itself: no `$` inside it, no host, socket or credential file
// given through its parameters.

#include <string>
#include <vector>

#include "project/config.hpp"
#include "util/result.hpp"

namespace db {

/// Where a whole-string variable is looked for, in this order.
constexpr const char* kConnectionVariableSources = "the environment, .env and .dev.vars";

/// The connection string of db as it is used, or one line naming the
/// binding and what is wrong: a variable inside a longer string, a variable
/// that is set nowhere, a host or socket given through parameters, or a
/// string ValidatePostgresConnectionString refuses. A resolved variable's
/// value is never shown.
util::Result<std::string> resolveConnectionString(const project::PostgresDatabase& db, const std::string& projectRoot);

/// databases with every connection string resolved; the first failure ends.
util::Result<std::vector<project::PostgresDatabase>> resolveConnectionStrings(
    const std::vector<project::PostgresDatabase>& databases, const std::string& projectRoot);

/// resolveConnectionString, made ready for this tool's own Postgres client:
/// a string written in the project file without a password is given an
/// empty one and no password file, so the client never answers the
/// project's server with PGPASSWORD or ~/.pgpass. A string the user's own
/// variable holds is used as it is.
util::Result<std::string> clientConnectionString(const project::PostgresDatabase& db, const std::string& projectRoot);

}  // namespace db
