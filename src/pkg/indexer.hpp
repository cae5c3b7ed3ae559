#pragma once
// Fills the knowledge graph: walks a project tree and stores the top-level
// declarations of every Go, TypeScript and TSX source in it.

#include <cstddef>
#include <string>

#include "pkg/treesitter.hpp"
#include "util/result.hpp"

namespace pkg {

class Store;

/// The grammar a source file is parsed with.
enum class Language { None, Go, TypeScript, TSX };

/// Chooses the grammar from the file's extension (case-sensitive): ".go",
/// ".ts" (but not ".d.ts") and ".tsx"; anything else is None.
Language getLanguage(const std::string& path);

class Indexer {
public:
    /// The indexer writes into store, which must outlive it.
    explicit Indexer(Store& store) : m_store(store) {}

    /// Walks root in lexical order, skipping node_modules, .git and
    /// .oakhollow directories (at any depth) and not following symbolic links
    /// to directories, and indexes every file. The first error (an unreadable
    /// directory or source, a failed parse) stops the walk and is returned;
    /// the symbols stored before it stay in the store.
    util::Result<void> IndexProject(const std::string& root);

    /// Indexes one file; files of no known language are not read.
    util::Result<void> IndexFile(const std::string& path);

    /// Symbols stored since the indexer was made.
    std::size_t symbolsStored() const { return m_stored; }

private:
    util::Result<void> walk(const std::string& path, bool isDirectory);
    TSParser* parserFor(Language language);

    Store& m_store;
    ParserHandle m_go;
    ParserHandle m_typescript;
    ParserHandle m_tsx;
    std::size_t m_stored = 0;
    std::size_t m_storedInBatch = 0;
};

inline Indexer NewIndexer(Store& store) {
    return Indexer(store);
}

}  // namespace pkg
