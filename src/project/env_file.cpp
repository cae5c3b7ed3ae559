/*
 * Parses .env-style text in one forward pass over a byte position p: each round either reads one
 * assignment or skips a line. envAssignments returns the assignments in order, and parseEnvText
 * folds them into a map where later ones win.
 */
#include "project/env_file.hpp"

#include "util/strings.hpp"

namespace project {
namespace {

bool isNameStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// dotenv's one escape in double quotes: "\n" is a line break.
std::string expandLineBreaks(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Any other backslash stays as written, so a\tb keeps its backslash and t.
        if (value[i] == '\\' && i + 1 < value.size() && value[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += value[i];
        }
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> envAssignments(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> vars;
    std::size_t p = 0;
    const std::size_t n = text.size();
    auto skipToNextLine = [&]() {
        std::size_t nl = text.find('\n', p);
        p = nl == std::string::npos ? n : nl + 1;
    };
    while (p < n) {
        while (p < n && isBlank(text[p])) ++p;
        // Only "export" followed by a space counts; export=1 assigns a variable named export.
        if (text.compare(p, 7, "export ") == 0) {
            p += 7;
            while (p < n && isBlank(text[p])) ++p;
        }
        // A line whose first non-blank is not a name start, such as a comment or an empty line, is
        // skipped whole.
        if (p >= n || !isNameStart(text[p])) {
            skipToNextLine();
            continue;
        }
        std::size_t nameStart = p;
        while (p < n && isNameChar(text[p])) ++p;
        std::string name = text.substr(nameStart, p - nameStart);
        while (p < n && isBlank(text[p])) ++p;
        // A name followed by neither '=' nor ':' is not an assignment, and the rest of its line is
        // dropped.
        if (p >= n || (text[p] != '=' && text[p] != ':')) {
            skipToNextLine();
            continue;
        }
        ++p;
        while (p < n && isBlank(text[p])) ++p;
        std::string value;
        const char q = p < n ? text[p] : '\0';
        std::size_t close = std::string::npos;
        // The closing quote is searched past line ends, which is how quoted values span lines;
        // anything after it on its line is ignored.
        if (q == '"' || q == '\'' || q == '`') close = text.find(q, p + 1);
        if (close != std::string::npos) {
            value = text.substr(p + 1, close - p - 1);
            if (q == '"') value = expandLineBreaks(value);
            p = close + 1;
            skipToNextLine();
        } else {
            // Without a closing quote the value is read as bare, opening quote included: A="x
            // gives "x.
            std::size_t nl = text.find('\n', p);
            std::size_t end = nl == std::string::npos ? n : nl;
            std::string line = text.substr(p, end - p);
            for (std::size_t i = 0; i < line.size(); ++i) {
                // A # starts a comment only at the start of the value or after a blank: A=b#c
                // keeps b#c.
                if (line[i] == '#' && (i == 0 || isBlank(line[i - 1]))) {
                    line.erase(i);
                    break;
                }
            }
            value = util::trim(line);
            p = nl == std::string::npos ? n : nl + 1;
        }
        vars.emplace_back(std::move(name), std::move(value));
    }
    return vars;
}

std::map<std::string, std::string> parseEnvText(const std::string& text) {
    std::map<std::string, std::string> vars;
    for (auto& [name, value] : envAssignments(text)) vars[name] = std::move(value);
    return vars;
}

}  // namespace project
