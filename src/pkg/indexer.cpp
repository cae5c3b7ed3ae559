/*
 * Walks a project tree, parses each Go, TypeScript or TSX file with tree-sitter and stores its
 * top-level declarations through pkg::Store. One parser per language is created on first use and
 * reused for every later file of that language. IndexProject opens a batch, walk recurses through
 * directories and commits and reopens the batch whenever enough rows are pending, and the final
 * batch is committed even when the walk stops on an error.
 */
#include "pkg/indexer.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "pkg/store.hpp"
#include "pkg/symbols.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace pkg {

namespace {

// Rows are committed in batches of this many: one disk sync per batch rather
// than one per row, and a crash loses at most one batch.
constexpr std::size_t kRowsPerCommit = 20000;

bool isSkippedDirectory(const std::string& name) {
    return name == "node_modules" || name == ".git" || name == ".oakhollow";
}

}  // namespace

Language getLanguage(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    // Only a dot after the last slash counts: "a.b/Makefile" has no extension and gives None.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Language::None;
    const std::string ext = path.substr(dot);
    if (ext == ".go") return Language::Go;
    // "types.d.ts" has extension ".ts" but ends in ".d.ts", so it gives None.
    if (ext == ".ts") return util::endsWith(path, ".d.ts") ? Language::None : Language::TypeScript;
    if (ext == ".tsx") return Language::TSX;
    return Language::None;
}

TSParser* Indexer::parserFor(Language language) {
    ParserHandle* slot = nullptr;
    const TSLanguage* grammar = nullptr;
    switch (language) {
        case Language::Go:
            slot = &m_go;
            grammar = tree_sitter_go();
            break;
        case Language::TypeScript:
            slot = &m_typescript;
            grammar = tree_sitter_typescript();
            break;
        case Language::TSX:
            slot = &m_tsx;
            grammar = tree_sitter_tsx();
            break;
        case Language::None: return nullptr;
    }
    if (!*slot) {
        ParserHandle parser(ts_parser_new());
        // Setting the language fails when the grammar's version is one this tree-sitter library
        // cannot load; the empty slot lets a later file retry.
        if (!ts_parser_set_language(parser.get(), grammar)) return nullptr;
        *slot = std::move(parser);
    }
    return slot->get();
}

util::Result<void> Indexer::IndexFile(const std::string& path) {
    const Language language = getLanguage(path);
    if (language == Language::None) return util::ok();

    auto source = util::readFile(path);
    if (!source) return util::wrapErr("failed to read file " + path, source.error());

    TSParser* parser = parserFor(language);
    if (!parser) {
        return util::wrapErr("failed to parse file " + path, util::Error("grammar version not supported"));
    }
    // The tree-sitter parse call takes a 32-bit length, so larger files are refused before the
    // cast.
    if (source->size() > UINT32_MAX) {
        return util::wrapErr("failed to parse file " + path, util::Error("file too large"));
    }
    TreeHandle tree(ts_parser_parse_string(parser, nullptr, source->data(), static_cast<uint32_t>(source->size())));
    if (!tree) {
        // A parser that gave up is left mid-parse; clear it for the next file.
        ts_parser_reset(parser);
        return util::wrapErr("failed to parse file " + path, util::Error("parse produced no tree"));
    }

    // Insert failures inside extractSymbols are not errors here; only the rows actually stored are
    // counted.
    std::size_t stored = extractSymbols(m_store, ts_tree_root_node(tree.get()), path, *source);
    m_stored += stored;
    m_storedInBatch += stored;
    return util::ok();
}

util::Result<void> Indexer::IndexProject(const std::string& root) {
    struct stat st {};
    // lstat is used on the root too, so a root that is a symbolic link is indexed as a single
    // file.
    if (lstat(root.c_str(), &st) != 0) return util::fail(util::osError("lstat", root, errno));

    if (auto begun = m_store.BeginBatch(); !begun) return begun;
    m_storedInBatch = 0;
    auto walked = walk(root, S_ISDIR(st.st_mode));
    // Commit whatever was stored, also when the walk stopped on an error.
    auto committed = m_store.EndBatch();
    // A walk error takes precedence over a commit error.
    if (!walked) return walked;
    return committed;
}

util::Result<void> Indexer::walk(const std::string& path, bool isDirectory) {
    if (!isDirectory) {
        auto indexed = IndexFile(path);
        // Checked per file, so a batch can exceed the limit: a file that lifts the count from
        // 19990 to 20030 triggers the commit, and the next batch starts from 0.
        if (indexed && m_storedInBatch >= kRowsPerCommit) {
            if (auto committed = m_store.EndBatch(); !committed) return committed;
            if (auto begun = m_store.BeginBatch(); !begun) return begun;
            m_storedInBatch = 0;
        }
        return indexed;
    }
    // The check uses the base name, so it also applies to the root directory itself.
    if (isSkippedDirectory(util::baseName(path))) return util::ok();

    auto names = util::readDirNames(path);
    if (!names) return util::fail(names.error());
    for (const std::string& name : *names) {
        const std::string child = util::joinPath(path, name);
        struct stat st {};
        // An entry that cannot be stat'ed, for example one removed during the walk, stops the
        // whole walk.
        if (lstat(child.c_str(), &st) != 0) return util::fail(util::osError("lstat", child, errno));
        // lstat: a symbolic link to a directory counts as a file and is not entered.
        if (auto walked = walk(child, S_ISDIR(st.st_mode)); !walked) return walked;
    }
    return util::ok();
}

}  // namespace pkg
