#include "index/indexer.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "index/ignore.hpp"
#include "index/store.hpp"
#include "index/symbols.hpp"
#include "util/fd.hpp"
#include "util/files.hpp"
#include "util/output.hpp"
#include "util/strings.hpp"

namespace codeindex {

const char* const kMaxFileBytesVariable = "OAKHOLLOW_INDEX_MAX_FILE_BYTES";

namespace {

// Rows are committed in batches of this many: one disk sync per batch rather
// than one per row, and the write lock is held only while a batch is written,
// never while files are parsed, so another run waits a moment, not a whole run.
constexpr std::size_t kRowsPerCommit = 20000;

// Parsing is almost all of the work and scales with cores; more threads
// than this only add parsers (memory) on the small machines this runs on.
constexpr std::size_t kMaxParsers = 4;

// How far the parsers may run ahead of the writer, in files: bounds the
// memory held by parsed but unstored results.
constexpr std::size_t kParseAhead = 32;

// A source from this size on is parsed alone, with the other parsers
// waiting, and the memory of its tree is handed back to the system
// afterwards. A tree takes many times its source in memory, and each
// thread's malloc arena would otherwise keep the high-water mark of the
// largest file it parsed (86 MiB on the Go standard library against 49 MiB
// for one thread). The few large files cost little parallelism.
constexpr std::size_t kLargeSourceBytes = std::size_t{512} * 1024;

// How much of a file's start is looked at to tell text from binary.
constexpr std::size_t kSniffBytes = 8192;

std::int64_t mtimeNs(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

std::uint64_t maxFileBytesSetting() {
    const char* text = std::getenv(kMaxFileBytesVariable);
    if (!text || !*text) return kDefaultMaxFileBytes;
    std::uint64_t value = 0;
    const char* end = text + std::char_traits<char>::length(text);
    auto [rest, ec] = std::from_chars(text, end, value);
    if (ec != std::errc() || rest != end) {
        util::warn(std::string("ignoring ") + kMaxFileBytesVariable + "=" + util::quote(text) +
                   ": not a byte count; using " + std::to_string(kDefaultMaxFileBytes));
        return kDefaultMaxFileBytes;
    }
    return value;
}

// What looking at one file gave.
struct Parsed {
    enum class Outcome {
        Found,      // parsed: its rows replace the stored ones
        Unchanged,  // size and time as stored: not read
        Restamped,  // read, same content as stored: only the stamp changes
        NotSource,
        TooLarge,
        Binary,
        Outside,  // a link that leads out of the project boundary: not read
        Failed,
    };
    Outcome outcome = Outcome::NotSource;
    std::vector<Declaration> declarations;
    FileStamp stamp;         // with Found and Restamped
    std::uint64_t size = 0;  // with TooLarge
    util::Error error;       // with Failed, and Outside (where the link leads)
};

Parsed failed(const std::string& context, const std::string& cause) {
    Parsed p;
    p.outcome = Parsed::Outcome::Failed;
    p.error = util::Error::wrap(context, util::Error(cause));
    return p;
}

// Reads and parses one file with the given parsers. Touches no shared state
// but parsing (held shared while a source is parsed, exclusively for a large
// one, when given), so any number of threads may run it, each with parsers
// of its own.
Parsed parseFile(const std::string& path, const std::string& projectRoot, ParserSet& parsers, std::uint64_t maxBytes,
                 const FileStamp* previous, std::shared_mutex* parsing = nullptr) {
    const Language language = getLanguage(path);
    if (language == Language::None) return {};
    const std::string readContext = "failed to read file " + path;

    // A cloned repository's link may lead anywhere (src/pw.ts -> /etc/passwd):
    // what it points at is read only while it stays inside the boundary.
    auto confined = projectRoot.empty() ? util::resolveConfined(path) : util::resolveConfinedTo(path, projectRoot);
    if (!confined) {
        Parsed p;
        p.outcome = Parsed::Outcome::Outside;
        const std::string prefix = "open " + path + ": ";
        const std::string& message = confined.error().message();
        p.error = util::Error(util::startsWith(message, prefix) ? message.substr(prefix.size()) : message);
        return p;
    }
    // O_NONBLOCK: opening a FIFO must not wait for a writer that never comes.
    util::Fd fd(::open(confined->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return failed(readContext, util::osError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failed(readContext, util::osError("stat", path, errno));
    if (S_ISDIR(st.st_mode)) return failed(readContext, util::osError("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return {};  // FIFOs, sockets, devices: no source in them
    if (previous && previous->size == st.st_size && previous->mtimeNs == mtimeNs(st)) {
        Parsed p;
        p.outcome = Parsed::Outcome::Unchanged;
        return p;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        Parsed p;
        p.outcome = Parsed::Outcome::TooLarge;
        p.size = static_cast<std::uint64_t>(st.st_size);
        return p;
    }

    std::string source;
    source.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(readContext, util::osError("read", path, errno));
        }
        if (n == 0) break;
        source.append(buf, static_cast<std::size_t>(n));
    }
    fd.close();

    FileStamp stamp{static_cast<std::int64_t>(source.size()), mtimeNs(st), contentHash(source)};
    if (previous && previous->size == stamp.size && previous->hash == stamp.hash) {
        Parsed p;
        p.outcome = Parsed::Outcome::Restamped;
        p.stamp = stamp;
        return p;
    }
    if (looksBinary(source)) {
        Parsed p;
        p.outcome = Parsed::Outcome::Binary;
        return p;
    }

    const std::string parseContext = "failed to parse file " + path;
    TSParser* parser = parsers.forLanguage(language);
    if (!parser) return failed(parseContext, "grammar version not supported");
    if (source.size() > UINT32_MAX) return failed(parseContext, "file too large");
    const bool large = source.size() >= kLargeSourceBytes;
    std::unique_lock<std::shared_mutex> alone;
    std::shared_lock<std::shared_mutex> together;
    if (parsing && large) alone = std::unique_lock<std::shared_mutex>(*parsing);
    // What other threads freed goes back first, so their arenas' free
    // memory and the large tree never count together.
    if (large) malloc_trim(0);
    if (parsing && !large) together = std::shared_lock<std::shared_mutex>(*parsing);
    Parsed p;
    {
        TreeHandle tree(ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size())));
        if (!tree) {
            // A parser that gave up is left mid-parse; clear it for the next file.
            ts_parser_reset(parser);
            return failed(parseContext, "parse produced no tree");
        }
        p.outcome = Parsed::Outcome::Found;
        p.stamp = stamp;
        p.declarations = collectDeclarations(ts_tree_root_node(tree.get()), source);
    }
    if (large) malloc_trim(0);
    return p;
}

void warnBinary(const std::string& path) {
    util::warn("skipped " + path + ": not text (NUL bytes or invalid UTF-8 near the start)");
}

void warnOutside(const std::string& path, const util::Error& where) {
    util::warn("skipped " + path + ": " + where.message());
}

void warnTooLarge(const std::string& path, std::uint64_t size, std::uint64_t limit) {
    util::warn("skipped " + path + ": " + std::to_string(size) + " bytes is over the " + std::to_string(limit) +
               "-byte limit (set " + kMaxFileBytesVariable + " to change it)");
}

// The source files under path in walk order (lexical within each directory,
// links to directories taken as files), leaving out skipped folders and what
// the .gitignore files on the way ignore. rel is path relative to the walk's
// root ("" for the root). A walk error ends the list and is returned; the
// files found before it are kept.
util::Result<void> collectFiles(const std::string& path, const std::string& rel, bool isDirectory, IgnoreRules& rules,
                                std::vector<std::string>& files) {
    if (!isDirectory) {
        if (getLanguage(path) != Language::None) files.push_back(path);
        return util::ok();
    }
    if (!rel.empty() && isSkippedDirectoryName(util::baseName(path))) return util::ok();

    auto names = util::readDirNames(path);
    if (!names) return util::fail(names.error());
    for (const std::string& name : *names) {
        if (name != ".gitignore") continue;
        // Rules of a folder apply below it; a later folder's rules add to
        // (and may re-include) what its parents ignore, as in git.
        if (auto text = util::readFile(util::joinPath(path, name))) rules.addFile(rel, *text);
    }
    for (const std::string& name : *names) {
        const std::string child = util::joinPath(path, name);
        const std::string childRel = rel.empty() ? name : rel + "/" + name;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0) return util::fail(util::osError("lstat", child, errno));
        // lstat: a symbolic link to a directory counts as a file and is not entered.
        const bool dir = S_ISDIR(st.st_mode);
        if (!dir && getLanguage(child) == Language::None) continue;
        if (!rules.empty() && rules.ignored(childRel, dir)) continue;
        if (auto walked = collectFiles(child, childRel, dir, rules, files); !walked) return walked;
    }
    return util::ok();
}

// A file's new rows or new stamp, waiting to be written.
struct PendingFile {
    std::size_t file;
    bool replaceRows;  // false: only the stamp changes
    std::vector<Declaration> declarations;
    FileStamp stamp;
};

}  // namespace

std::uint64_t contentHash(std::string_view data) {
    // A fast 64-bit mix over 8-byte words: it only has to notice a change.
    constexpr std::uint64_t kMul1 = 0x9E3779B97F4A7C15ULL;
    constexpr std::uint64_t kMul2 = 0xBF58476D1CE4E5B9ULL;
    std::uint64_t h = 0x94D049BB133111EBULL ^ (data.size() * kMul1);
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t k;
        std::memcpy(&k, data.data() + i, 8);
        h ^= k * kMul1;
        h = ((h << 31) | (h >> 33)) * kMul2;
    }
    std::uint64_t tail = 0;
    for (std::size_t j = 0; i + j < data.size(); ++j) {
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i + j])) << (8 * j);
    }
    h ^= tail * kMul1;
    h ^= h >> 30;
    h *= kMul2;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    return h ^ (h >> 31);
}

bool looksBinary(std::string_view data) {
    const bool cut = data.size() > kSniffBytes;
    const std::string_view head = data.substr(0, kSniffBytes);
    if (head.find('\0') != std::string_view::npos) return true;
    std::size_t i = 0;
    while (i < head.size()) {
        const auto c = static_cast<unsigned char>(head[i]);
        std::size_t len = 0;
        std::uint32_t min = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        } else {
            return true;
        }
        // A sequence cut by the end of the window is not held against a
        // longer file.
        if (i + len > head.size()) return !cut;
        std::uint32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(head[i + k]);
            if ((cc & 0xC0) != 0x80) return true;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return true;
        i += len;
    }
    return false;
}

Language getLanguage(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return Language::None;
    const std::string ext = path.substr(dot);
    if (ext == ".go") return Language::Go;
    if (ext == ".ts") return util::endsWith(path, ".d.ts") ? Language::None : Language::TypeScript;
    if (ext == ".tsx") return Language::TSX;
    return Language::None;
}

TSParser* ParserSet::forLanguage(Language language) {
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
        if (!ts_parser_set_language(parser.get(), grammar)) return nullptr;
        *slot = std::move(parser);
    }
    return slot->get();
}

Indexer::Indexer(Store& store) : m_store(store), m_maxFileBytes(maxFileBytesSetting()) {}

util::Result<void> Indexer::IndexFile(const std::string& path) {
    Parsed parsed = parseFile(path, "", m_parsers, m_maxFileBytes, nullptr);
    switch (parsed.outcome) {
        case Parsed::Outcome::NotSource: return util::ok();
        case Parsed::Outcome::Outside: warnOutside(path, parsed.error); return util::ok();
        case Parsed::Outcome::TooLarge: warnTooLarge(path, parsed.size, m_maxFileBytes); return util::ok();
        case Parsed::Outcome::Binary: warnBinary(path); return util::ok();
        case Parsed::Outcome::Failed: return util::fail(parsed.error);
        case Parsed::Outcome::Unchanged:
        case Parsed::Outcome::Restamped:
        case Parsed::Outcome::Found: break;
    }
    if (auto begun = m_store.BeginBatch(); !begun) return util::wrapErr("failed to store symbols", begun.error());
    auto stored = [&]() -> util::Result<void> {
        if (auto deleted = m_store.DeleteFileSymbols(path); !deleted) return deleted;
        for (const Declaration& d : parsed.declarations) {
            auto added = m_store.AddSymbol(d.Name, d.Kind, path, "", d.LineStart, d.LineEnd);
            if (!added) return util::fail(added.error());
            ++m_stats.symbolsStored;
        }
        return m_store.SetFileStamp(path, parsed.stamp);
    }();
    auto committed = m_store.EndBatch();
    if (!stored) return util::wrapErr("failed to store symbols", stored.error());
    if (!committed) return util::wrapErr("failed to store symbols", committed.error());
    return util::ok();
}

util::Result<void> Indexer::IndexProject(const std::string& root) {
    struct stat st {};
    if (lstat(root.c_str(), &st) != 0) return util::fail(util::osError("lstat", root, errno));

    // The walk is cheap next to parsing; listing first lets the files be
    // handed out to parsers while results are still stored in walk order.
    std::vector<std::string> files;
    IgnoreRules rules;
    auto walked = collectFiles(root, "", S_ISDIR(st.st_mode), rules, files);

    auto known = m_store.FileStamps();
    if (!known) return util::wrapErr("failed to read the index", known.error());
    const std::unordered_map<std::string, FileStamp>& stamps = *known;

    // Parsers take files in order and leave each result in its slot; this
    // thread stores the slots in order, so rows come out as in a sequential
    // run and the first failing file (in walk order) ends the run.
    std::vector<std::optional<Parsed>> slots(files.size());
    std::mutex mu;
    std::condition_variable ready;     // a slot was filled
    std::condition_variable advanced;  // the writer moved on, or all stop
    std::size_t next = 0;
    std::size_t writerAt = 0;
    bool stop = false;

    std::shared_mutex parsing;
    auto parseLoop = [&] {
        ParserSet parsers;
        for (;;) {
            std::size_t i;
            {
                std::unique_lock<std::mutex> lock(mu);
                advanced.wait(lock, [&] { return stop || next >= files.size() || next < writerAt + kParseAhead; });
                if (stop || next >= files.size()) return;
                i = next++;
            }
            auto it = stamps.find(files[i]);
            Parsed parsed = parseFile(files[i], root, parsers, m_maxFileBytes,
                                      it == stamps.end() ? nullptr : &it->second, &parsing);
            {
                std::lock_guard<std::mutex> lock(mu);
                slots[i] = std::move(parsed);
            }
            ready.notify_all();
        }
    };
    const std::size_t threads =
        std::min({files.size(), kMaxParsers, std::max<std::size_t>(1, std::thread::hardware_concurrency())});
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(parseLoop);

    std::vector<PendingFile> pending;
    std::size_t pendingRows = 0;
    auto flush = [&]() -> util::Result<void> {
        if (pending.empty()) return util::ok();
        // Taken out first: after a failure nothing is written twice.
        std::vector<PendingFile> batch;
        batch.swap(pending);
        pendingRows = 0;
        if (auto begun = m_store.BeginBatch(); !begun) return util::wrapErr("failed to store symbols", begun.error());
        for (const PendingFile& f : batch) {
            const std::string& path = files[f.file];
            if (f.replaceRows) {
                if (auto deleted = m_store.DeleteFileSymbols(path); !deleted) {
                    (void)m_store.EndBatch();
                    return util::wrapErr("failed to store symbols", deleted.error());
                }
                for (const Declaration& d : f.declarations) {
                    auto added = m_store.AddSymbol(d.Name, d.Kind, path, "", d.LineStart, d.LineEnd);
                    if (!added) {
                        // Keep what went in before the failure, as a sequential run would.
                        (void)m_store.EndBatch();
                        return util::wrapErr("failed to store symbols", added.error());
                    }
                    ++m_stats.symbolsStored;
                }
            }
            if (auto stamped = m_store.SetFileStamp(path, f.stamp); !stamped) {
                (void)m_store.EndBatch();
                return util::wrapErr("failed to store symbols", stamped.error());
            }
        }
        if (auto committed = m_store.EndBatch(); !committed) {
            return util::wrapErr("failed to store symbols", committed.error());
        }
        return util::ok();
    };

    std::unordered_set<std::string> current;  // files whose stamp stays
    util::Result<void> result = util::ok();
    for (std::size_t i = 0; i < files.size() && result; ++i) {
        Parsed parsed;
        {
            std::unique_lock<std::mutex> lock(mu);
            ready.wait(lock, [&] { return slots[i].has_value(); });
            parsed = std::move(*slots[i]);
            slots[i].reset();
            writerAt = i + 1;
        }
        advanced.notify_all();
        switch (parsed.outcome) {
            case Parsed::Outcome::NotSource: break;
            case Parsed::Outcome::TooLarge:
                warnTooLarge(files[i], parsed.size, m_maxFileBytes);
                ++m_stats.filesSkipped;
                break;
            case Parsed::Outcome::Binary:
                warnBinary(files[i]);
                ++m_stats.filesSkipped;
                break;
            case Parsed::Outcome::Outside:
                warnOutside(files[i], parsed.error);
                ++m_stats.filesSkipped;
                break;
            case Parsed::Outcome::Failed: result = util::fail(parsed.error); break;
            case Parsed::Outcome::Unchanged:
                ++m_stats.filesUnchanged;
                current.insert(files[i]);
                break;
            case Parsed::Outcome::Restamped:
                ++m_stats.filesUnchanged;
                current.insert(files[i]);
                pending.push_back({i, false, {}, parsed.stamp});
                break;
            case Parsed::Outcome::Found:
                ++m_stats.filesParsed;
                current.insert(files[i]);
                pendingRows += parsed.declarations.size() + 1;
                pending.push_back({i, true, std::move(parsed.declarations), parsed.stamp});
                if (pendingRows >= kRowsPerCommit) result = flush();
                break;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mu);
        stop = true;
    }
    advanced.notify_all();
    for (std::thread& t : pool) t.join();

    // Rows found before a failing file are stored, as a sequential run does.
    if (auto flushed = flush(); !flushed && result) result = flushed;
    if (!result) return result;
    if (!walked) return walked;

    // Files that are gone, now ignored or skipped lose their rows, and so
    // do rows of older runs that were never stamped.
    if (auto begun = m_store.BeginBatch(); !begun) return util::wrapErr("failed to store symbols", begun.error());
    util::Result<void> pruned = util::ok();
    for (const auto& entry : stamps) {
        if (current.count(entry.first) == 0) {
            pruned = m_store.ForgetFile(entry.first);
            if (!pruned) break;
        }
    }
    if (pruned) pruned = m_store.DeleteUnrecordedSymbols();
    auto committed = m_store.EndBatch();
    if (!pruned) return util::wrapErr("failed to store symbols", pruned.error());
    if (!committed) return util::wrapErr("failed to store symbols", committed.error());
    return util::ok();
}

}  // namespace codeindex
