#include "templates/naming.hpp"

#include <algorithm>
#include <cctype>

#include "util/files.hpp"

namespace templates {

// The worker name wrangler accepts for a project name: lower case letters,
// digits and single dashes (every other run of characters becomes one
// dash), at most 63 characters, taken from the last part of a path.
std::string workerNameFor(const std::string& projectName) {
    std::string base = projectName;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (const auto slash = base.rfind('/'); slash != std::string::npos) base = base.substr(slash + 1);
    if (base.empty() || base == "." || base == "..") {
        // "." names the folder it stands for.
        auto cwd = util::currentDir();
        std::string dir = cwd ? *cwd : std::string();
        if (base == ".." && !dir.empty()) dir = util::dirName(dir);
        base = dir.empty() || dir == "/" ? std::string() : util::baseName(dir);
    }
    std::string name;
    for (unsigned char c : base) {
        if (std::isalnum(c) && c < 0x80) {
            name += static_cast<char>(std::tolower(c));
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    if (name.size() > 63) name.resize(63);
    while (!name.empty() && name.back() == '-') name.pop_back();
    return name.empty() ? std::string("oakhollow-app") : name;
}

// A word as a POSIX shell reads it back unchanged: as it is when it holds
// only safe characters, else in single quotes.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '/' || c == '@' || c == '+' || c == ':' ||
               c == ',' || c == '=' || c >= 0x80;
    });
    if (plain) return word;
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace templates
