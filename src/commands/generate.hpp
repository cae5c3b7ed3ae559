#pragma once
// The type generation shared by `generate types` and its alias `db pull`.

#include <string>

#include "util/result.hpp"

namespace commands {

/// Introspects every configured database (and, with OAKHOLLOW_API_KEY set,
/// the platform project's collections and hooks) and writes the TypeScript
/// types to outputPath, creating its directory when needed.
util::Result<void> generateTypes(const std::string& outputPath);

/// Default file of the generated types.
inline constexpr const char* kDefaultTypesPath = "shared/types.ts";

}  // namespace commands
