/*
 * Serves the template files compiled into the binary as a read-only tree of slash-separated paths.
 * FS builds the set once from the embedded table, and FileSet keeps its files sorted by path.
 * isDir and readFile binary-search that sorted list, while readDir scans it for paths under a
 * prefix and collects their first path part. walk combines isDir, readFile and readDir to visit a
 * subtree depth first.
 */
#include "templates/fs.hpp"

#include <algorithm>
#include <set>

#include "templates/embedded.hpp"

namespace templates {

namespace {

// The size check comes first so that compare never reads past the end of s.
bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

FileSet::FileSet(std::vector<File> files) : m_files(std::move(files)) {
    // This sort sets up the invariant that the lower_bound searches in isDir and readFile rely on.
    std::sort(m_files.begin(), m_files.end(), [](const File& a, const File& b) { return a.path < b.path; });
}

bool FileSet::isDir(std::string_view path) const {
    // The trailing slash keeps a sibling from matching. With a file "t/api/a.ts", isDir("t/ap")
    // searches for "t/ap/", lower_bound lands on "t/api/a.ts", and that path lacks the prefix, so
    // the result is false.
    const std::string prefix = std::string(path) + "/";
    auto it = std::lower_bound(m_files.begin(), m_files.end(), prefix,
                               [](const File& f, const std::string& p) { return f.path < p; });
    // In sorted order the first path not below the prefix is the only candidate. If it does not
    // start with the prefix, no path does.
    return it != m_files.end() && hasPrefix(it->path, prefix);
}

util::Result<std::vector<DirEntry>> FileSet::readDir(const std::string& path) const {
    const std::string prefix = path + "/";
    std::set<std::string> dirs;
    std::set<std::string> files;
    // This is a linear scan over every file. The sets remove duplicates, so "a/b/x" and "a/b/y"
    // give a single "b" when listing "a".
    for (const File& f : m_files) {
        if (!hasPrefix(f.path, prefix)) {
            continue;
        }
        std::string_view rest = f.path.substr(prefix.size());
        auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            files.emplace(rest);
        } else {
            dirs.emplace(rest.substr(0, slash));
        }
    }
    // An empty listing means no file lies below path. readFile then decides whether the path is a
    // plain file or does not exist at all.
    if (dirs.empty() && files.empty()) {
        if (readFile(path)) {
            return util::fail("open " + path + ": not a directory");
        }
        return util::fail("open " + path + ": file does not exist");
    }
    std::vector<DirEntry> entries;
    entries.reserve(dirs.size() + files.size());
    for (const auto& d : dirs) {
        entries.push_back({d, true});
    }
    for (const auto& f : files) {
        entries.push_back({f, false});
    }
    // Directories and files are gathered separately, so this sort interleaves them by name.
    std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return entries;
}

util::Result<std::string_view> FileSet::readFile(const std::string& path) const {
    auto it = std::lower_bound(m_files.begin(), m_files.end(), path,
                               [](const File& f, const std::string& p) { return f.path < p; });
    // Only an exact path match counts as a file. A directory has no entry of its own and is
    // recognised through isDir instead.
    if (it == m_files.end() || it->path != path) {
        if (isDir(path)) {
            return util::fail("read " + path + ": is a directory");
        }
        return util::fail("open " + path + ": file does not exist");
    }
    return it->content;
}

util::Result<void> FileSet::walk(const std::string& root, const WalkFn& fn) const {
    // A root that is a file is visited alone, as a file. A root that is neither a file nor a
    // directory fails before fn is called.
    if (!isDir(root)) {
        if (!readFile(root)) {
            return util::fail("open " + root + ": file does not exist");
        }
        return fn(root, false);
    }
    // The directory is visited before it is listed, so an error from fn stops the walk before it
    // descends.
    if (auto r = fn(root, true); !r) {
        return r;
    }
    auto entries = readDir(root);
    if (!entries) {
        return util::fail(entries.error());
    }
    for (const DirEntry& e : *entries) {
        const std::string child = root + "/" + e.name;
        // Subdirectories recurse and files go straight to fn, both in the name order readDir
        // returns.
        auto r = e.isDir ? walk(child, fn) : fn(child, false);
        if (!r) {
            return r;
        }
    }
    return util::ok();
}

// The set is a function-local static, so it is built once, on the first call. Its views point into
// the embedded arrays and need no copies.
const FileSet& FS() {
    static const FileSet set = [] {
        std::vector<FileSet::File> files;
        files.reserve(embedded::kFileCount);
        for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
            const auto& f = embedded::kFiles[i];
            files.push_back({f.path, std::string_view(reinterpret_cast<const char*>(f.data), f.size)});
        }
        return FileSet(std::move(files));
    }();
    return set;
}

}  // namespace templates
