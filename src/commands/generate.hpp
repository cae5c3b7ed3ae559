#pragma once
// The type generation shared by `generate types` and its alias `db pull`.

#include <string>

#include "util/result.hpp"

namespace commands {

/// Whether generateTypes writes the file or only compares it.
enum class TypesMode { Write, Check };

/// Introspects every database the project declares (and, with
/// OAKHOLLOW_API_KEY set, the platform project's collections and hooks) and
/// writes the TypeScript types to outputPath, creating its directory when
/// needed and leaving the file alone when its content would not change. A
/// database that cannot be read fails the command before anything is
/// written. In Check mode nothing is written: the command fails with a
/// one-line summary when the file is missing or out of date.
util::Result<void> generateTypes(const std::string& outputPath, TypesMode mode = TypesMode::Write);

/// Default file of the generated types.
inline constexpr const char* kDefaultTypesPath = "shared/types.ts";

}  // namespace commands
