// The floor for `oakhollow index`: the same walk (same skipped folders, same
// file choice) and the same grammars, but only parsing each file and visiting
// its top-level nodes, with nothing stored. Prints files, bytes and the
// top-level nodes seen.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tree_sitter/api.h>

extern "C" {
// The three grammar entry points are declared with C linkage so the names match the C symbols the
// linked tree-sitter grammar libraries export.
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace {

// Counts summed over the whole walk. files and bytes grow only for files that produced a tree, and
// nodes counts their top-level children whose type name is not empty.
struct Totals {
    long files = 0;
    long long bytes = 0;
    long nodes = 0;
};

// Picks a grammar by suffix alone. ".d.ts" is tested before ".ts" so declaration files such as
// "x.d.ts" return nullptr and are skipped rather than parsed as TypeScript.
const TSLanguage* languageFor(const std::string& path) {
    auto ends = [&](const char* suffix) {
        std::string s(suffix);
        return path.size() >= s.size() && path.compare(path.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".go")) return tree_sitter_go();
    if (ends(".d.ts")) return nullptr;
    if (ends(".ts")) return tree_sitter_typescript();
    if (ends(".tsx")) return tree_sitter_tsx();
    return nullptr;
}

// One parser per grammar, as the indexer keeps them.
TSParser* parserFor(const TSLanguage* language) {
    // Lives for the whole process and is never freed. Because languageFor yields only three
    // grammars, it holds at most three entries.
    static std::vector<std::pair<const TSLanguage*, TSParser*>> parsers;
    for (auto& [l, p] : parsers) {
        if (l == language) return p;
    }
    TSParser* parser = ts_parser_new();
    ts_parser_set_language(parser, language);
    parsers.emplace_back(language, parser);
    return parser;
}

void parseFile(const std::string& path, Totals& totals) {
    const TSLanguage* language = languageFor(path);
    if (!language) return;
    TSParser* parser = parserFor(language);
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string source = buffer.str();
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
    // A file that yields no tree adds nothing to any total.
    if (!tree) return;
    TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
    if (ts_tree_cursor_goto_first_child(&cursor)) {
        do {
            // Adds 1 for each top-level child whose type name has a non-empty first character.
            totals.nodes += ts_node_type(ts_tree_cursor_current_node(&cursor))[0] != 0;
        } while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
    ts_tree_delete(tree);
    // Files and bytes are counted only after a successful parse, so skipped or failed files leave
    // no trace in the totals.
    totals.files++;
    totals.bytes += static_cast<long long>(source.size());
}

void walk(const std::string& dir, Totals& totals) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    std::vector<std::string> names;
    // Names are gathered and the handle is closed before recursing, so open directory handles do
    // not pile up with depth.
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    // Sorting makes the visit order the same on every run, whatever order readdir returns.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        // lstat does not follow symbolic links, so a link to a directory is not S_ISDIR here and
        // goes to parseFile, which then decides by suffix. Entries that lstat fails on are
        // skipped.
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // These folders are matched by bare name at any depth.
            if (name == "node_modules" || name == ".git" || name == ".oakhollow") continue;
            walk(path, totals);
        } else {
            parseFile(path, totals);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: parse_floor <dir>\n");
        return 2;
    }
    Totals totals;
    // A root that cannot be opened makes walk return at once, so the output is all zeros with exit
    // status 0.
    walk(argv[1], totals);
    std::printf("%ld files, %lld bytes, %ld top-level nodes\n", totals.files, totals.bytes, totals.nodes);
    return 0;
}
