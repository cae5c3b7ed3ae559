#pragma once
// Fills the knowledge graph: walks a project tree and stores the top-level
// declarations of every Go, TypeScript and TSX source in it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "index/treesitter.hpp"
#include "util/result.hpp"

namespace codeindex {

class Store;

/// The grammar a source file is parsed with.
enum class Language { None, Go, TypeScript, TSX };

/// Chooses the grammar from the file's extension (case-sensitive): ".go",
/// ".ts" (but not ".d.ts") and ".tsx"; anything else is None.
Language getLanguage(const std::string& path);

/// Sources larger than this are skipped with a warning, unless the
/// environment variable named by kMaxFileBytesVariable sets another limit.
constexpr std::uint64_t kDefaultMaxFileBytes = std::uint64_t{1} * 1024 * 1024;

/// A hash of a file's content, to tell whether it changed since it was
/// indexed (not a defence against anyone).
std::uint64_t contentHash(std::string_view data);

/// True when a file does not look like source text: a NUL byte or invalid
/// UTF-8 in its first 8 KiB.
bool looksBinary(std::string_view data);

/// What a run did.
struct IndexStats {
    std::size_t filesParsed = 0;     ///< read and parsed, rows replaced
    std::size_t filesUnchanged = 0;  ///< same as when last indexed: not parsed
    std::size_t filesSkipped = 0;    ///< too large, not text, or a link leading out of the project
    std::size_t symbolsStored = 0;   ///< rows written by this run
};
/// "OAKHOLLOW_INDEX_MAX_FILE_BYTES": a byte count.
extern const char* const kMaxFileBytesVariable;

/// One parser per grammar, made on first use. A parser serves one thread.
class ParserSet {
public:
    /// The parser for language, or nullptr when the grammar does not load.
    TSParser* forLanguage(Language language);

private:
    ParserHandle m_go;
    ParserHandle m_typescript;
    ParserHandle m_tsx;
};

class Indexer {
public:
    /// The indexer writes into store, which must outlive it.
    explicit Indexer(Store& store);

    /// Walks root in lexical order, skipping the folders of
    /// isSkippedDirectoryName and what .gitignore files ignore, and not
    /// following symbolic links to directories, and indexes every file whose
    /// size, time and content changed since its last run (each file's rows
    /// are replaced; rows of files gone or skipped are removed): sources are parsed on a small
    /// pool of threads and stored in walk order, in batches, by this thread,
    /// so the rows and their order are those of a one-file-at-a-time run.
    /// Entries that are not regular files (FIFOs, sockets, devices) are
    /// skipped, and so are sources above the size limit, with a warning line
    /// naming them. The first error (an unreadable directory or source, a
    /// failed parse, a failed insert, the database staying locked) stops the
    /// walk and is returned; the symbols stored before it stay in the store.
    util::Result<void> IndexProject(const std::string& root);

    /// Indexes one file on this thread; files of no known language are not
    /// read, and files that are not regular or are too large are skipped.
    util::Result<void> IndexFile(const std::string& path);

    /// Symbols stored since the indexer was made.
    std::size_t symbolsStored() const { return m_stats.symbolsStored; }

    /// What the runs of this indexer did.
    const IndexStats& stats() const { return m_stats; }

private:
    Store& m_store;
    ParserSet m_parsers;
    std::uint64_t m_maxFileBytes;
    IndexStats m_stats;
};

}  // namespace codeindex
