#pragma once
// Rendering the project's TypeScript types: one interface per table (from
// introspection), one per platform collection, the custom API map and the
// ProjectSchema that ties them together. Output depends only on the input,
// so regenerating an unchanged project gives the same bytes.

#include <string>
#include <vector>

#include "db/introspect.hpp"
#include "platform/client.hpp"

namespace db {

/// Splits s at every "_" and "-" (empty words dropped), upper-cases the first
/// character of each word and lower-cases the rest, and joins the words:
/// user_profiles gives UserProfiles, DB gives Db. Only ASCII letters change
/// case; other bytes are kept as they are.
std::string toPascalCase(const std::string& s);

/// True when name can stand unquoted as a TypeScript property name: an ASCII
/// letter, "_" or "$" followed by letters, digits, "_" or "$".
bool isTypeScriptIdentifier(const std::string& name);

/// The whole types file for tables (rendered sorted by binding, then name)
/// and, when given, the platform's collections and hooks. Table and column
/// names that are not identifiers are written as quoted property names.
std::string GenerateTypeScript(const std::vector<TableSchema>& tables, const platform::ProjectMetadata* metadata);

}  // namespace db
