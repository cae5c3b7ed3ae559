#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/strings.hpp"

namespace util {

namespace {
// Go-style lower-case reasons ("no such file or directory").
std::string reason(int err) {
    std::string r = std::strerror(err);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return r;
}

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int release() {
        int f = fd;
        fd = -1;
        return f;
    }
};

bool writeAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}
}  // namespace

std::string osError(const std::string& op, const std::string& path, int err) {
    return op + " " + path + ": " + reason(err);
}

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return fail(osError("open", path, errno));
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(osError("read", path, errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Result<void> writeFileAtomic(const std::string& path, const std::string& content, mode_t mode) {
    struct stat st {};
    mode_t finalMode = mode;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return fail(osError("open", path, EISDIR));
        finalMode = st.st_mode & 07777;
    }
    std::string tmpl = joinPath(dirName(path), "." + baseName(path) + ".tmp-XXXXXX");
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    Fd fd(::mkstemp(name.data()));
    if (fd.fd < 0) return fail(osError("open", path, errno));
    std::string tmpPath(name.data());
    auto cleanup = [&](int err, const char* op) {
        ::unlink(tmpPath.c_str());
        return fail(osError(op, path, err));
    };
    // mkstemp creates 0600; set the final mode before any content lands so a
    // private file is never readable by others, not even for a moment.
    if (::fchmod(fd.fd, finalMode) != 0) return cleanup(errno, "chmod");
    if (!writeAll(fd.fd, content)) return cleanup(errno, "write");
    if (::fsync(fd.fd) != 0) return cleanup(errno, "sync");
    if (::close(fd.release()) != 0) return cleanup(errno, "close");
    if (::rename(tmpPath.c_str(), path.c_str()) != 0) return cleanup(errno, "rename");
    return ok();
}

Result<void> appendFile(const std::string& path, const std::string& content, mode_t mode) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode));
    if (fd.fd < 0) return fail(osError("open", path, errno));
    if (!writeAll(fd.fd, content)) return fail(osError("write", path, errno));
    return ok();
}

Result<void> mkdirAll(const std::string& path, mode_t mode) {
    if (path.empty()) return ok();
    if (isDirectory(path)) return ok();
    std::string parent = dirName(path);
    if (parent != path && parent != "." && parent != "/") {
        auto r = mkdirAll(parent, mode);
        if (!r) return r;
    }
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(osError("mkdir", path, errno));
    if (!isDirectory(path)) return fail(osError("mkdir", path, ENOTDIR));
    return ok();
}

bool pathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}
bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool isRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string joinPath(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (!b.empty() && b[0] == '/') return b;
    if (a.back() == '/') return a + b;
    return a + "/" + b;
}

std::string dirName(const std::string& path) {
    auto pos = path.find_last_of('/');
    if (pos == std::string::npos) return ".";
    if (pos == 0) return "/";
    return path.substr(0, pos);
}

std::string baseName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

Result<std::vector<std::string>> readDirNames(const std::string& path, const std::string& shownAs) {
    const std::string& name = shownAs.empty() ? path : shownAs;
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return fail(osError("open", name, errno));
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string entryName = entry->d_name;
        if (entryName != "." && entryName != "..") names.push_back(std::move(entryName));
        errno = 0;
    }
    int readErr = errno;
    ::closedir(dir);
    if (readErr != 0) return fail(osError("readdirent", name, readErr));
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::string> currentDir() {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return fail("getwd: " + reason(errno));
        buf.resize(buf.size() * 2);
    }
    return std::string(buf.data());
}

Result<std::string> absPath(const std::string& path) {
    std::string full = path;
    if (path.empty() || path[0] != '/') {
        auto cwd = currentDir();
        if (!cwd) return fail(cwd.error());
        full = joinPath(*cwd, path);
    }
    // Lexical clean: drop ".", resolve "..", collapse slashes.
    std::vector<std::string> parts;
    for (auto& piece : split(full, "/")) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(piece);
    }
    return "/" + join(parts, "/");
}

Result<std::string> homeDir() {
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home);
    if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
    return fail("$HOME is not defined");
}

}  // namespace util
