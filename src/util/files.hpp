#pragma once
// File-system helpers. Every whole-file rewrite of a user's file goes through
// writeFileAtomic so a crash or a full disk never leaves a half-written file.
// Path helpers are std::filesystem underneath; fallible ones return Result
// with Go-style error texts ("open x: no such file or directory").

#include <sys/types.h>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace util {

/// The project boundary. A path that lies inside the project's boundary
/// folder (projectBoundary of the project root: the working directory the
/// process started in, unless setProjectRoot says otherwise) or under
/// ~/.oakhollow is confined to that folder: a symbolic link on the way is
/// followed only when what it resolves to stays inside.
/// A cloned repository is someone else's, so its links must not make a
/// read or a write land on the user's other files. Paths outside both
/// folders are taken as they are. An empty root goes back to the default.
void setProjectRoot(const std::string& root);

/// The folder the project boundary holds for a project at projectRoot: the
/// enclosing git work tree when there is one (the nearest of the root and
/// its parents with a `.git` folder, or the `.git` file of a linked work
/// tree or submodule, as git finds it), so a monorepo's packages may link
/// to each other; else the project root itself. Absolute.
std::string projectBoundary(const std::string& projectRoot);

/// resolveConfined for the boundary of the project at projectRoot, whatever
/// the working directory: for a walk of a project (the symbol index) that
/// may run from elsewhere. A path outside that boundary fails too.
Result<std::string> resolveConfinedTo(const std::string& path, const std::string& projectRoot);

/// What a path under a confined folder resolves to, links followed while
/// they stay inside. Fails, naming the link and its target, when a link
/// leads outside: "open <path>: <link> links to <target>, outside the
/// project" (or "outside ~/.oakhollow").
Result<std::string> resolveConfined(const std::string& path);

/// How a read treats a symbolic link in the last element of the path.
enum class LinkRule {
    FollowInside,  ///< followed while it stays inside the project boundary
    Never,         ///< refused ("too many levels of symbolic links")
};

/// Reads the whole file. The error text is the OS reason, e.g.
/// "open oakhollow.toml: no such file or directory". Links are followed as
/// the project boundary allows.
Result<std::string> readFile(const std::string& path, LinkRule links = LinkRule::FollowInside);

/// The first maxBytes bytes of the file at most, and its whole size, for a
/// reader that must not take in a file of any size (links as readFile).
struct FileHead {
    std::string content;
    std::uint64_t totalBytes = 0;
};
Result<FileHead> readFileHead(const std::string& path, std::size_t maxBytes);

/// Replaces the file at path with content in one step, the way an editor
/// saves: the content goes to a temporary file in the same directory, is
/// flushed to disk and renamed over the file, so readers see the old or the
/// new content, never a mix.
///
/// - A symbolic link is written through while its target stays inside the
///   project boundary (see setProjectRoot): the target is replaced (the
///   temporary file sits in the target's directory) and the link stays. A
///   link that leads outside is refused with an error naming it and its
///   target: the file is the user's, and nothing outside may change.
/// - An existing file keeps its mode and owner and group (restored with
///   fchown, which works when running as root). A file without any write
///   permission for the caller is refused ("open x: permission denied"),
///   also for root, so a file the user made read-only stays unchanged.
/// - A new file gets newFileMode less the umask, as files made by other
///   tools do.
/// - When the directory does not let a temporary file be made (read-only
///   directory) but the file itself is writable, the file is rewritten in
///   place instead: new content from the start, then truncated to its
///   length, then flushed. That keeps the user's file working at the cost
///   of atomicity; a crash in the middle can leave a mix of old and new.
/// The directory must exist.
Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode = 0666);

/// Like writeFileAtomic for a secret: the file ends up with exactly mode
/// (0600 by default) whatever its mode was, and the content is never
/// readable by others, not even while it is written.
Result<void> writePrivateFileAtomic(const std::string& path, std::string_view content, mode_t mode = 0600);

/// Like writeFileAtomic for a file the tool generates (wrangler.toml,
/// types, scaffolding): where the path is a link leading outside the
/// project boundary, the link itself is replaced by the new file instead
/// of being refused, as the content is the tool's own.
Result<void> writeGeneratedFile(const std::string& path, std::string_view content, mode_t newFileMode = 0666);

/// Appends content to path, creating it with `mode` (less the umask) when
/// missing. The file is opened without following a link (logs are appended
/// to without a look first, so a planted link must not redirect them), and
/// its folder must stay inside the project boundary.
Result<void> appendFile(const std::string& path, std::string_view content, mode_t mode = 0644);

/// Creates path and every missing parent with `mode` (like mkdir -p). Under
/// the project boundary, a path whose existing part links outside is refused.
Result<void> mkdirAll(const std::string& path, mode_t mode = 0755);

/// True when something the process can stat (links followed) is at path.
bool pathExists(const std::string& path);
/// True when path is a directory (links followed).
bool isDirectory(const std::string& path);
/// True when path is a regular file (links followed).
bool isRegularFile(const std::string& path);

/// Joins path pieces with exactly one '/' between them; an absolute b wins.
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
