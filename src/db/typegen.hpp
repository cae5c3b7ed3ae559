#pragma once
// Rendering the project's TypeScript types: per table a row interface (what
// the driver returns) and an insert interface, one interface per platform
// collection, the custom API map, the ProjectSchema that ties them together,
// and the Env interface of the project's workers. Output depends only on the
// input, so regenerating an unchanged project gives the same bytes.

#include <string>
#include <vector>

#include "db/introspect.hpp"
#include "platform/client.hpp"
#include "project/config.hpp"

namespace db {

/// Splits s at every "_" and "-" (empty words dropped), upper-cases the first
/// character of each word and lower-cases the rest, and joins the words:
/// user_profiles gives UserProfiles, DB gives Db. Only ASCII letters change
/// case; other bytes are kept as they are.
std::string toPascalCase(const std::string& s);

/// True when name can stand unquoted as a TypeScript property name: an ASCII
/// letter, "_" or "$" followed by letters, digits, "_" or "$".
bool isTypeScriptIdentifier(const std::string& name);

/// The interface name of each table, in the order given: the PascalCase of
/// binding, schema and table name where that is unique and a valid
/// identifier, otherwise a distinct valid name built from the exact spelling
/// (and a number when that is taken too). reserved names are never given.
std::vector<std::string> tableInterfaceNames(const std::vector<TableSchema>& tables,
                                             const std::vector<std::string>& reserved);

/// The `Env` interface of the project's main worker, as `wrangler types`
/// writes it for the generated wrangler.toml (KV, D1, Hyperdrive, queues,
/// vars, then the service bindings of the project's workers), followed by
/// one `<Worker>Env` type per project worker, which lacks its own binding.
std::string GenerateEnvTypes(const project::OakhollowConfig& config);

/// The whole types file for tables (rendered sorted by binding, then name)
/// and, when given, the platform's collections and hooks and the project's
/// worker bindings. Table and column names that are not identifiers are
/// written as quoted property names.
std::string GenerateTypeScript(const std::vector<TableSchema>& tables, const platform::ProjectMetadata* metadata,
                               const project::OakhollowConfig* config = nullptr);

}  // namespace db
