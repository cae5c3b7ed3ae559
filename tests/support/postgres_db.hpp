#pragma once
// One throw-away PostgreSQL server per test process, started on first use,
// with a fresh database per test so tests never see each other's tables.

#include <string>
#include <vector>

namespace testsupport {

/// Creates a new, empty database on the process's shared server (starting
/// the server first when needed) and returns its connection string with
/// password. Empty with the reason in *error when no server can be had.
std::string freshPostgresDatabase(const std::string& password, std::string* error);

/// Runs sql on the database of connStr and returns the rows, each cell as
/// text ("NULL" for SQL NULL). Fails the current test on error.
std::vector<std::vector<std::string>> pgQuery(const std::string& connStr, const std::string& sql);

}  // namespace testsupport
