#pragma once
// Which folders and files of a project the index leaves out: generated and
// vendored folders by name, and what the project's .gitignore files ignore.

#include <string>
#include <vector>

namespace codeindex {

/// Folder names never entered, at any depth: dependencies, version control,
/// this tool's state, wrangler's local state and bundles, build output.
bool isSkippedDirectoryName(const std::string& name);

/// The patterns of one .gitignore file, matched as git matches them:
/// blank lines and "#" comments are ignored, "!" re-includes, a trailing "/"
/// matches folders only, a pattern with a "/" before its end is anchored to
/// the file's folder, one without matches a name at any depth, "*" and "?"
/// stay within one path part and "**" crosses parts.
class IgnoreRules {
public:
    /// Adds the rules of the .gitignore text found in folder base (a path
    /// relative to the walk's root, "" for the root itself).
    void addFile(const std::string& base, const std::string& text);

    /// True when the path (relative to the walk's root) is ignored; isDir
    /// says whether it names a folder. The last matching rule decides.
    bool ignored(const std::string& relPath, bool isDir) const;

    bool empty() const { return m_rules.empty(); }

private:
    struct Rule {
        std::string base;  ///< folder of the .gitignore, "" or "a/b"
        std::string pattern;
        bool negate = false;
        bool dirOnly = false;
        bool anchored = false;
    };
    std::vector<Rule> m_rules;
};

/// Glob match of text against pattern: "*" and "?" do not match "/", "**"
/// matches anything including "/", "[...]" classes as in fnmatch.
bool globMatch(const std::string& pattern, const std::string& text);

}  // namespace codeindex
