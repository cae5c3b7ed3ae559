#include "util/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>

#include "util/fd.hpp"
#include "util/strings.hpp"

namespace util {

namespace fs = std::filesystem;

namespace {

// Links are followed at most this many times, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;

// Room kept in a temporary name for the dot in front and ".tmp-XXXXXX".
constexpr std::size_t kTempNameExtra = 1 + 11;

// A folder whose links may not lead out of it, with the words an error uses.
struct Boundary {
    std::string root;     // resolved (no links in it)
    std::string lexical;  // as configured, for paths written without resolving
    std::string shown;    // "the project", "~/.oakhollow"
};

std::mutex& rootMutex() {
    static std::mutex m;
    return m;
}

std::optional<std::string>& projectRootSetting() {
    static std::optional<std::string> root;
    return root;
}

std::string canonicalOr(const std::string& path) {
    std::error_code ec;
    fs::path c = fs::weakly_canonical(path, ec);
    if (ec) return path;
    std::string out = c.string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

bool under(const std::string& root, const std::string& path) {
    if (root == "/") return true;
    return path == root || startsWith(path, root + "/");
}

// True when dir holds a `.git` that makes it a git work tree: a folder with
// a HEAD, or the file a linked work tree or submodule has ("gitdir: ...").
bool holdsGit(const std::string& dir) {
    const std::string git = joinPath(dir, ".git");
    struct stat st {};
    if (::stat(git.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return ::access(joinPath(git, "HEAD").c_str(), F_OK) == 0;
    if (!S_ISREG(st.st_mode)) return false;
    Fd fd(::open(git.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    char head[8] = {0};
    return fd && ::read(fd.get(), head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
           std::string_view(head, sizeof head) == "gitdir: ";
}

Boundary projectBoundaryOf(const std::string& absRoot) {
    const std::string folder = projectBoundary(absRoot);
    return {canonicalOr(folder), folder, "the project"};
}

// The confined folder abs (absolute, lexically clean) lies in, if any. The
// tool's own folder comes first: it may sit inside a project run from $HOME.
std::optional<Boundary> boundaryOf(const std::string& abs) {
    std::vector<Boundary> roots;
    if (auto home = homeDir(); home) {
        const std::string own = joinPath(*home, ".oakhollow");
        roots.push_back({canonicalOr(own), own, "~/.oakhollow"});
    }
    std::optional<std::string> project;
    {
        std::lock_guard<std::mutex> lock(rootMutex());
        project = projectRootSetting();
    }
    if (!project) {
        if (auto cwd = currentDir(); cwd) project = *cwd;
    }
    if (project && !project->empty()) {
        auto absRoot = absPath(*project);
        if (absRoot) roots.push_back(projectBoundaryOf(*absRoot));
    }
    for (const Boundary& b : roots) {
        if (under(b.lexical, abs) || under(b.root, abs)) return b;
    }
    return std::nullopt;
}

// Where a path under a boundary leads. escapedBy names the link that leads
// outside (and linkTarget what it says), or is empty.
struct Confined {
    std::string target;
    std::string escapedBy;
    std::string linkTarget;
    bool lastElement = false;  // the escaping link is the path's last element
};

Result<Confined> resolveUnder(const std::string& shown, const std::string& abs, const Boundary& b) {
    Confined out;
    const std::string dir = canonicalOr(dirName(abs));
    if (!under(b.root, dir)) {
        out.escapedBy = dirName(shown);
        out.linkTarget = dir;
        return out;
    }
    std::string current = joinPath(dir, baseName(abs));
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out.target = current;
            return out;
        }
        std::error_code ec;
        const fs::path link = fs::read_symlink(current, ec);
        if (ec) return fail(osError("readlink", shown, ec.value()));
        const std::string next = link.is_absolute() ? link.string() : joinPath(dirName(current), link.string());
        const std::string nextDir = canonicalOr(dirName(next));
        const std::string resolved = joinPath(nextDir, baseName(next));
        if (!under(b.root, resolved)) {
            out.escapedBy = hop == 0 ? shown : current;
            out.linkTarget = link.string();
            out.lastElement = true;
            out.target = joinPath(dir, baseName(abs));
            return out;
        }
        current = resolved;
    }
    return fail(osError("open", shown, ELOOP));
}

std::string escapeError(const std::string& op, const std::string& shown, const Confined& c, const Boundary& b) {
    return op + " " + shown + ": " + c.escapedBy + " links to " + c.linkTarget + ", outside " + b.shown;
}

// The path a write to path lands on: symbolic links followed, relative
// targets taken against the link's own directory. A dangling link gives
// the path of the file it will create.
Result<std::string> writeTarget(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::error_code ec;
        const fs::path target = fs::read_symlink(current, ec);
        if (ec) return fail(osError("readlink", path, ec.value()));
        current = target.is_absolute() ? target.string() : joinPath(dirName(current), target.string());
    }
    return fail(osError("open", path, ELOOP));
}

// A temporary name beside target that fits in NAME_MAX whatever the length
// of target's own name.
std::string tempPathFor(const std::string& target, std::mt19937_64& random) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string base = baseName(target);
    if (base.size() + kTempNameExtra > NAME_MAX) base.resize(NAME_MAX - kTempNameExtra);
    std::string suffix(6, 'x');
    for (char& c : suffix) c = kLetters[random() % (sizeof kLetters - 1)];
    return joinPath(dirName(target), "." + base + ".tmp-" + suffix);
}

// True when the caller may write the file described by st. Root passes any
// permission check, so for root a file without a single write bit counts as
// read-only on purpose: the user marked it so.
bool mayWrite(const std::string& path, const struct stat& st) {
    if (::geteuid() == 0) return (st.st_mode & 0222) != 0;
    return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

// Rewrites an existing file in place: used when its directory refuses new
// entries. Writing before truncating means a shorter file never loses its
// tail before the new content is down.
Result<void> rewriteInPlace(const std::string& shown, const std::string& target, std::string_view content) {
    Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(osError("open", shown, errno));
    if (!writeAll(fd.get(), content)) return fail(osError("write", shown, errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(content.size())) != 0) {
        return fail(osError("truncate", shown, errno));
    }
    if (::fsync(fd.get()) != 0) return fail(osError("sync", shown, errno));
    if (!fd.close()) return fail(osError("close", shown, errno));
    return ok();
}

enum class ModeRule { KeepExisting, Exact };

enum class FileKind { Users, Generated };

// Where a write to path lands, as the project boundary allows. replacesLink
// is set when the path is a link leading outside that is to be replaced
// itself rather than written through.
Result<std::string> confinedWriteTarget(const std::string& path, FileKind kind, bool& replacesLink) {
    replacesLink = false;
    auto abs = absPath(path);
    if (!abs) return fail(abs.error());
    const auto boundary = boundaryOf(*abs);
    if (!boundary) return writeTarget(path);
    auto confined = resolveUnder(path, *abs, *boundary);
    if (!confined) return fail(confined.error());
    if (confined->escapedBy.empty()) return confined->target;
    if (kind == FileKind::Generated && confined->lastElement) {
        replacesLink = true;
        return confined->target;
    }
    return fail(escapeError("open", path, *confined, *boundary));
}

Result<void> replaceFile(const std::string& path, std::string_view content, mode_t mode, ModeRule rule,
                         FileKind kind = FileKind::Users) {
    bool replacesLink = false;
    auto target = confinedWriteTarget(path, kind, replacesLink);
    if (!target) return fail(target.error());

    struct stat st {};
    // A link being replaced is not looked through: what it points at is
    // outside and none of its business.
    const bool exists = !replacesLink && ::stat(target->c_str(), &st) == 0;
    if (!replacesLink && !exists && errno != ENOENT) return fail(osError("open", path, errno));
    if (exists) {
        if (S_ISDIR(st.st_mode)) return fail(osError("open", path, EISDIR));
        if (!S_ISREG(st.st_mode)) return fail("open " + path + ": not a regular file");
        if (!mayWrite(*target, st)) return fail(osError("open", path, EACCES));
    }

    // A new file is created with mode and the kernel applies the umask; an
    // existing one gets its own bits back below. An exact mode starts as
    // 0600 so a secret is never readable by others, not even for a moment.
    const mode_t createMode = rule == ModeRule::Exact ? 0600 : mode;
    std::random_device seed;
    std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed() ^ static_cast<unsigned>(::getpid()));
    std::string tmpPath;
    Fd fd;
    for (int attempt = 0; attempt < 100 && !fd; ++attempt) {
        tmpPath = tempPathFor(*target, random);
        fd = Fd(::open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode));
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) {
        const int err = errno;
        // The directory takes no new entries but the file is there and may
        // be written: rewrite it in place rather than fail.
        if (exists && (err == EACCES || err == EPERM || err == EROFS)) return rewriteInPlace(path, *target, content);
        return fail(osError("open", path, err));
    }
    auto cleanup = [&](int err, const char* op) {
        fd.close();
        ::unlink(tmpPath.c_str());
        return fail(osError(op, path, err));
    };
    if (rule == ModeRule::Exact) {
        if (::fchmod(fd.get(), mode) != 0) return cleanup(errno, "chmod");
    } else if (exists) {
        // Owner first: fchown clears set-id bits, which fchmod then restores.
        if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0) {
            // The new file cannot get the old owner: replacing would hand the
            // user's file to us, so write it in place instead.
            fd.close();
            ::unlink(tmpPath.c_str());
            return rewriteInPlace(path, *target, content);
        }
        if (::fchmod(fd.get(), st.st_mode & 07777) != 0) return cleanup(errno, "chmod");
    }
    if (!writeAll(fd.get(), content)) return cleanup(errno, "write");
    if (::fsync(fd.get()) != 0) return cleanup(errno, "sync");
    if (!fd.close()) return cleanup(errno, "close");
    if (::rename(tmpPath.c_str(), target->c_str()) != 0) return cleanup(errno, "rename");
    // Make the rename itself durable; a failure here changes nothing the
    // caller could act on.
    if (Fd dir(::open(dirName(*target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir) (void)::fsync(dir.get());
    return ok();
}

}  // namespace

void setProjectRoot(const std::string& root) {
    std::lock_guard<std::mutex> lock(rootMutex());
    if (root.empty()) {
        projectRootSetting().reset();
    } else {
        projectRootSetting() = root;
    }
}

std::string projectBoundary(const std::string& projectRoot) {
    auto abs = absPath(projectRoot);
    if (!abs) return projectRoot;
    for (std::string dir = *abs;; dir = dirName(dir)) {
        if (holdsGit(dir)) return dir;
        if (dir == "/" || dir.empty() || dirName(dir) == dir) break;
    }
    return *abs;
}

Result<std::string> resolveConfinedTo(const std::string& path, const std::string& projectRoot) {
    auto abs = absPath(path);
    if (!abs) return fail(abs.error());
    auto absRoot = absPath(projectRoot);
    if (!absRoot) return fail(absRoot.error());
    const Boundary boundary = projectBoundaryOf(*absRoot);
    if (!under(boundary.lexical, *abs) && !under(boundary.root, *abs)) {
        return fail("open " + path + ": outside " + boundary.shown);
    }
    auto confined = resolveUnder(path, *abs, boundary);
    if (!confined) return fail(confined.error());
    if (!confined->escapedBy.empty()) return fail(escapeError("open", path, *confined, boundary));
    return confined->target;
}

Result<std::string> resolveConfined(const std::string& path) {
    auto abs = absPath(path);
    if (!abs) return fail(abs.error());
    const auto boundary = boundaryOf(*abs);
    if (!boundary) return path;
    auto confined = resolveUnder(path, *abs, *boundary);
    if (!confined) return fail(confined.error());
    if (!confined->escapedBy.empty()) return fail(escapeError("open", path, *confined, *boundary));
    return confined->target;
}

std::string osError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + osReason(err);
}

Result<std::string> readFile(const std::string& path, LinkRule links) {
    std::string opened = path;
    if (links == LinkRule::FollowInside) {
        auto confined = resolveConfined(path);
        if (!confined) return fail(confined.error());
        opened = *confined;
    }
    Fd fd(::open(opened.c_str(), O_RDONLY | O_CLOEXEC | (links == LinkRule::Never ? O_NOFOLLOW : 0)));
    if (!fd) return fail(osError("open", path, errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<FileHead> readFileHead(const std::string& path, std::size_t maxBytes) {
    auto confined = resolveConfined(path);
    if (!confined) return fail(confined.error());
    Fd fd(::open(confined->c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(osError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(osError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return fail(osError("read", path, EISDIR));
    FileHead head;
    head.totalBytes = static_cast<std::uint64_t>(st.st_size);
    std::string& out = head.content;
    char buf[65536];
    while (out.size() < maxBytes) {
        const std::size_t want = std::min(sizeof buf, maxBytes - out.size());
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // A pipe or a file that grew: at least what was read.
    head.totalBytes = std::max<std::uint64_t>(head.totalBytes, out.size());
    return head;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t newFileMode) {
    return replaceFile(path, content, newFileMode, ModeRule::KeepExisting);
}

Result<void> writePrivateFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    return replaceFile(path, content, mode, ModeRule::Exact);
}

Result<void> writeGeneratedFile(const std::string& path, std::string_view content, mode_t newFileMode) {
    return replaceFile(path, content, newFileMode, ModeRule::KeepExisting, FileKind::Generated);
}

Result<void> appendFile(const std::string& path, std::string_view content, mode_t mode) {
    // The folder must stay inside the boundary; the file itself is never
    // followed (O_NOFOLLOW), whatever its link would say.
    if (auto abs = absPath(path); abs) {
        if (const auto boundary = boundaryOf(*abs); boundary) {
            const std::string dir = canonicalOr(dirName(*abs));
            if (!under(boundary->root, dir)) {
                return fail("open " + path + ": " + dirName(path) + " links to " + dir + ", outside " +
                            boundary->shown);
            }
        }
    }
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) return fail(osError("open", path, errno));
    if (!writeAll(fd.get(), content)) return fail(osError("write", path, errno));
    return ok();
}

namespace {
Result<void> makeDirs(const std::string& path, mode_t mode) {
    if (path.empty() || isDirectory(path)) return ok();
    // std::filesystem::create_directories cannot take a mode, and a private
    // folder (~/.oakhollow) must never exist with looser bits, so each
    // missing level is made here with mode.
    const std::string parent = dirName(path);
    if (parent != path && parent != "." && parent != "/") {
        if (auto made = makeDirs(parent, mode); !made) return made;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", path, errno));
    if (!isDirectory(path)) return fail(osError("mkdir", path, ENOTDIR));
    return ok();
}
}  // namespace

Result<void> mkdirAll(const std::string& path, mode_t mode) {
    if (auto abs = absPath(path); abs && !path.empty()) {
        if (const auto boundary = boundaryOf(*abs); boundary) {
            const std::string resolved = canonicalOr(*abs);
            if (!under(boundary->root, resolved)) {
                return fail("mkdir " + path + ": " + path + " links to " + resolved + ", outside " + boundary->shown);
            }
        }
    }
    return makeDirs(path, mode);
}

bool pathExists(const std::string& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

bool isRegularFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return (fs::path(a) / b).string();
}

std::string dirName(const std::string& path) {
    const std::string parent = fs::path(path).parent_path().string();
    return parent.empty() ? "." : parent;
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return p;
    return fs::path(p).filename().string();
}

Result<std::vector<std::string>> readDirNames(const std::string& path, const std::string& shownAs) {
    const std::string& name = shownAs.empty() ? path : shownAs;
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    if (ec) return fail(osError("open", name, ec.value()));
    std::vector<std::string> names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    if (ec) return fail(osError("readdirent", name, ec.value()));
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> currentDir() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return fail("getwd: " + osReason(ec.value()));
    return cwd.string();
}

Result<std::string> absPath(const std::string& path) {
    std::error_code ec;
    std::string full = fs::absolute(path.empty() ? "." : path, ec).lexically_normal().string();
    if (ec) return fail("getwd: " + osReason(ec.value()));
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    return full;
}

Result<std::string> homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home);
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return fail("$HOME is not defined");
}

}  // namespace util
