#pragma once
// The one rule for names that become paths, file names and arguments:
// worker, service and environment names, and binding names. Checked when
// the project is read, before any name is used.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace project {

/// What a name stands for; the rule and the message depend on it.
enum class NameKind { Worker, Service, Environment, Binding };

/// Whether name follows the rule for kind. Workers and services: lower-case
/// letters, digits, '-' and '_', starting with a letter or digit, at most 63
/// characters (what wrangler deploys). Environments: the same, letters of
/// either case. Bindings: a JavaScript identifier (letters, digits, '_' and
/// '$', not starting with a digit).
bool validName(NameKind kind, std::string_view name);

/// Fails with "<where>: <kind> name <quoted name> <what it may hold>" when
/// name breaks the rule; where names the file position.
util::Result<void> checkName(NameKind kind, std::string_view name, const std::string& where);

}  // namespace project
