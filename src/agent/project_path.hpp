#pragma once
// Keeps the agent's file tools inside the project: the model's arguments are
// outside input, so every path is resolved (symbolic links included) before
// it is used, and one that leads out of the project is refused.

#include <string>

#include "util/files.hpp"
#include "util/result.hpp"

namespace agent {

/// Resolves path (relative to root, or absolute) following every symbolic
/// link of the part that exists, and returns the resulting absolute path when
/// it is root itself or lies under it. root must already be resolved
/// (realpath). Otherwise fails with "<path>: path is outside the project
/// directory".
util::Result<std::string> resolveInsideProject(const std::string& root, const std::string& path);

/// Like resolveInsideProject, for a path about to be written or edited. It
/// also refuses any path that resolves into a .git or .oakhollow directory at
/// any depth (a planted .git/config runs commands on the next git call; a
/// rewritten .oakhollow/pkg.db breaks the tool), failing with
/// "<path>: refusing to write inside .git" (or .oakhollow), and a path
/// holding control characters ("<path, escaped>: refusing a path with
/// control characters"). Every change to
/// project files that comes from a model goes through this check.
util::Result<std::string> resolveWritableInsideProject(const std::string& root, const std::string& path);

/// The most of one file the read_file tool hands the model: about 16,000
/// tokens, more than any hand-written source file of a Workers project,
/// far less than a model's context.
constexpr std::size_t kReadFileMaxBytes = std::size_t{64} * 1024;

/// What the read_file tool answers for the file at path, given its first
/// bytes: a binary file (a NUL byte) as a one-line note; a secrets file
/// (.env*, .dev.vars*) with its keys only; a file larger than what was read
/// cut at a line break with a marker saying how much is shown.
std::string toolFileText(const std::string& path, const util::FileHead& head);

}  // namespace agent
