#pragma once
// Small text edits and look-ups on the project's oakhollow.toml in the
// working directory. The file is edited as text so the user's comments and
// layout survive.

#include <string>

#include "util/result.hpp"

namespace project {

/// Appends a [[services]] block for serviceName with entry mainPath to
/// ./oakhollow.toml unless a `name = "serviceName"` already follows a
/// [[services]] header. A read failure is returned as it is; a write failure
/// as "failed to update oakhollow.toml: <cause>".
util::Result<void> AppendServiceToOakhollowToml(const std::string& serviceName, const std::string& mainPath);

/// The non-empty `api_key` value of ./oakhollow.toml (indentation allowed),
/// or empty text when there is none or the file cannot be read.
std::string GetApiKeyFromToml();

}  // namespace project
