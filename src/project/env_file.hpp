#pragma once
// The project's local variable files (.env, .dev.vars) read as the dev
// runtime reads them: `NAME=value` lines, an optional `export ` in front,
// values bare or quoted, comments after `#`.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace project {

/// The assignments of a .env-style text in file order, a name as often as
/// it is assigned. A bare value ends at a `#` that
/// follows a blank and is trimmed; a single-, double- or backtick-quoted
/// value may span lines and keeps its inner text (double quotes turn `\n`
/// into a line break). Lines that are not assignments are skipped; a later
/// assignment of a name wins, as in dotenv.
std::vector<std::pair<std::string, std::string>> envAssignments(const std::string& text);

/// The variables envAssignments gives, a later assignment of a name winning.
std::map<std::string, std::string> parseEnvText(const std::string& text);

}  // namespace project
