/*
 * Decides which paths a project walk leaves out: a fixed set of folder names, plus .gitignore
 * rules. addFile turns each pattern line into a Rule, kept in the order added. ignored checks
 * every rule against a path, matching with globMatch, a recursive matcher that hands bracket
 * classes to fnmatch. Because the last matching rule wins, a parent folder's file must be added
 * before its children's.
 */
#include "index/ignore.hpp"

#include <fnmatch.h>

#include "util/strings.hpp"

namespace codeindex {

bool isSkippedDirectoryName(const std::string& name) {
    return name == "node_modules" || name == ".git" || name == ".oakhollow" || name == ".wrangler" || name == "dist";
}

namespace {

// Matches pattern[p..] against text[t..]; "**" is tried at every length.
bool matchFrom(const std::string& pattern, std::size_t p, const std::string& text, std::size_t t) {
    while (p < pattern.size()) {
        if (pattern.compare(p, 2, "**") == 0) {
            std::size_t rest = p + 2;
            // "a/**/b" also matches "a/b": the "**/" may stand for nothing.
            if (rest < pattern.size() && pattern[rest] == '/') {
                if (matchFrom(pattern, rest + 1, text, t)) return true;
            }
            for (std::size_t k = t; k <= text.size(); ++k) {
                if (matchFrom(pattern, rest, text, k)) return true;
            }
            return false;
        }
        const char c = pattern[p];
        if (c == '*') {
            for (std::size_t k = t; k <= text.size(); ++k) {
                if (matchFrom(pattern, p + 1, text, k)) return true;
                // The star may stop just before a slash but never passes one: "*.go" fails on
                // "x/y.go".
                if (k < text.size() && text[k] == '/') break;
            }
            return false;
        }
        if (t >= text.size()) return false;
        if (c == '?') {
            if (text[t] == '/') return false;
        } else if (c == '[') {
            // The search starts at p+2, so in "[]a]" the first ']' is a member; an unclosed '['
            // matches only a literal '['.
            const std::size_t close = pattern.find(']', p + 2);
            if (close == std::string::npos) {
                if (text[t] != '[') return false;
            } else {
                const std::string cls = pattern.substr(p, close - p + 1);
                const char one[2] = {text[t], 0};
                // fnmatch sees the class and a one-character string; "/" is refused beforehand,
                // since a class stays within one path part.
                if (text[t] == '/' || ::fnmatch(cls.c_str(), one, 0) != 0) return false;
                p = close;
            }
        } else if (c == '\\' && p + 1 < pattern.size()) {
            ++p;
            if (text[t] != pattern[p]) return false;
        } else if (text[t] != c) {
            return false;
        }
        ++p;
        ++t;
    }
    return t == text.size();
}

}  // namespace

bool globMatch(const std::string& pattern, const std::string& text) {
    return matchFrom(pattern, 0, text, 0);
}

void IgnoreRules::addFile(const std::string& base, const std::string& text) {
    for (std::string line : util::split(text, "\n")) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Trailing blanks are not part of a pattern unless escaped.
        while (!line.empty() && line.back() == ' ' && !(line.size() > 1 && line[line.size() - 2] == '\\')) {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#') continue;
        Rule rule;
        rule.base = base;
        if (line[0] == '!') {
            rule.negate = true;
            line.erase(0, 1);
        } else if (line[0] == '\\') {
            line.erase(0, 1);
        }
        if (!line.empty() && line.back() == '/') {
            rule.dirOnly = true;
            line.pop_back();
        }
        if (line.empty()) continue;
        // Checked after the trailing "/" is cut, so "build/" matches at any depth while "/build"
        // and "a/b" are anchored.
        rule.anchored = line.find('/') != std::string::npos;
        if (line[0] == '/') line.erase(0, 1);
        rule.pattern = line;
        m_rules.push_back(std::move(rule));
    }
}

bool IgnoreRules::ignored(const std::string& relPath, bool isDir) const {
    bool result = false;
    for (const Rule& rule : m_rules) {
        if (rule.dirOnly && !isDir) continue;
        std::string path = relPath;
        if (!rule.base.empty()) {
            // Comparing base plus "/" keeps base "a" from claiming "ab/x", and skips the base
            // folder itself.
            if (relPath.compare(0, rule.base.size() + 1, rule.base + "/") != 0) continue;
            path = relPath.substr(rule.base.size() + 1);
        }
        bool match = false;
        if (rule.anchored) {
            match = globMatch(rule.pattern, path);
        } else {
            const std::size_t slash = path.rfind('/');
            match = globMatch(rule.pattern, slash == std::string::npos ? path : path.substr(slash + 1));
        }
        // Later rules override earlier ones, so a later "!" rule can re-include a path.
        if (match) result = !rule.negate;
    }
    return result;
}

}  // namespace codeindex
