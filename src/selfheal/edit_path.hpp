#pragma once
// Where a healing edit may be written. The paths come from the model, so
// they are outside input: they must stay inside the project and keep out of
// the repository's and the tool's own state.

#include <string>

#include "util/result.hpp"

namespace selfheal {

/// Resolves path (relative to root, or absolute; symbolic links followed)
/// and returns the absolute path to write. Fails for an empty path ("open :
/// no such file or directory"), and otherwise as
/// agent::resolveWritableInsideProject does: for a path that leads outside
/// root, and for one inside a .git or .oakhollow directory at any depth.
/// root must already be resolved (realpath).
util::Result<std::string> resolveEditPath(const std::string& root, const std::string& path);

/// The path the proposal view shows for an edit: where resolveEditPath
/// leads, relative to root ("src/index.ts", ".env"), so what is shown is
/// what would be written; or why the edit will be refused
/// ("<escaped path> (refused: <reason>)"). Safe to print as it is.
std::string shownEditPath(const std::string& root, const std::string& path);

/// A path resolveEditPath returned, as messages show it: relative to root
/// and with control characters escaped.
std::string shownTarget(const std::string& root, const std::string& target);

}  // namespace selfheal
