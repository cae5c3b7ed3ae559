#pragma once
// File-system helpers. Every whole-file rewrite of a user's file goes through
// writeFileAtomic so a crash or a full disk never leaves a half-written file.

#include <sys/types.h>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace util {

/// Reads the whole file. The error text is the OS reason, e.g.
/// "open oakhollow.toml: no such file or directory".
Result<std::string> readFile(const std::string& path);

/// Replaces path with content in one step: writes a temporary file in the
/// same directory, flushes it to disk and renames it over path. An existing
/// file keeps its mode; a new file gets `mode`. The directory must exist.
Result<void> writeFileAtomic(const std::string& path, const std::string& content, mode_t mode = 0644);

/// Appends content to path, creating it with `mode` when missing.
Result<void> appendFile(const std::string& path, const std::string& content, mode_t mode = 0644);

/// Creates path and every missing parent with `mode` (like mkdir -p).
Result<void> mkdirAll(const std::string& path, mode_t mode = 0755);

bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);
bool isRegularFile(const std::string& path);

/// Joins path pieces with exactly one '/' between them.
std::string joinPath(const std::string& a, const std::string& b);
/// The directory part of path ("." when there is none).
std::string dirName(const std::string& path);
/// The last element of path.
std::string baseName(const std::string& path);
/// Makes path absolute against the current working directory (lexically
/// cleaned, no symlink resolution).
Result<std::string> absPath(const std::string& path);
/// The entry names of a directory, sorted, without "." and "..". Errors name
/// the directory as shownAs when given (e.g. the path as a user wrote it).
Result<std::vector<std::string>> readDirNames(const std::string& path, const std::string& shownAs = "");
/// The current working directory.
Result<std::string> currentDir();
/// The user's home directory ($HOME, else the password database).
Result<std::string> homeDir();

/// "open X: no such file or directory"-style text for errno.
std::string osError(const std::string& op, const std::string& path, int err);

}  // namespace util
