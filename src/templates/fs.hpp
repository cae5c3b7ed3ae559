#pragma once
// The starter templates as a read-only file set: a directory
// "templates/<template-name>/" per template, with every file of it.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace templates {

/// One entry of a directory listing.
struct DirEntry {
    std::string name;
    bool isDir = false;
};

/// A read-only tree of files addressed by slash-separated paths without a
/// leading slash ("templates/api/src/index.ts"). Directories exist wherever
/// a file lies below them.
class FileSet {
public:
    struct File {
        std::string_view path;
        std::string_view content;
    };

    /// files must stay alive as long as the set; order does not matter.
    explicit FileSet(std::vector<File> files);

    /// The entries of a directory, sorted by name. A path that is not a
    /// directory fails with "open <path>: file does not exist" (or
    /// "... not a directory" for a file).
    util::Result<std::vector<DirEntry>> readDir(const std::string& path) const;

    /// The bytes of a file; "open <path>: file does not exist" when absent.
    util::Result<std::string_view> readFile(const std::string& path) const;

    using WalkFn = std::function<util::Result<void>(const std::string& path, bool isDir)>;
    /// Visits root and everything below it depth first, the entries of each
    /// directory in lexical order and each directory before its contents.
    /// The first error (from the listing or from fn) stops the walk.
    util::Result<void> walk(const std::string& root, const WalkFn& fn) const;

private:
    bool isDir(std::string_view path) const;
    std::vector<File> m_files;  // sorted by path
};

/// The embedded starter templates.
const FileSet& FS();

}  // namespace templates
