/*
 * Loads the Postgres client shared object on first use and wraps its C table of operations in a
 * move-only Connection that owns one oak_pg_conn. Every error text and notice the client hands out
 * goes through error() or takeNotices(), which free it with the object's own free_text and pass it
 * through redactPassword with the connection string kept in m_connInfo. passwordOf and
 * keywordPassword find the password in a URL or key=value string, and redactPassword masks both
 * its raw and percent-decoded forms. A handle is only usable after open() succeeds, and its
 * destructor closes it through the same table that opened it.
 */
#include "db/pg_connection.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>

#include "db/pg_abi.h"
#include "db/postgres_url.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace db::pg {
namespace {

// Replacement for every masked password piece; its length of 4 is reused below to step past an
// inserted mask.
constexpr const char* kMask = "****";

// Directory of the running executable, read from /proc/self/exe; readlink does not NUL-terminate,
// so one byte is held back for the terminator. Returns an empty string when the link cannot be
// read.
std::string executableDir() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    buf[n] = '\0';
    return util::dirName(buf);
}

// Opens the client object once per process. A failure is kept too, so every
// later attempt reports the same reason without searching again.
util::Result<const oak_pg_api*> loadPlugin() {
    // A function-local static is initialised once even with several threads, so the search and
    // dlopen run at most once per process and the stored Result, success or failure, is returned
    // to every caller.
    static const util::Result<const oak_pg_api*> loaded = []() -> util::Result<const oak_pg_api*> {
        std::string dir = executableDir();
        // Second candidate: the install layout, ../lib/oakhollow/ beside the executable's
        // directory, normalised by absPath when that succeeds and kept as joined otherwise.
        std::string installed = util::joinPath(dir, std::string("../lib/oakhollow/") + kPluginFileName);
        if (auto clean = util::absPath(installed)) installed = *clean;
        // The executable's own directory is tried before the install directory, so a copy beside
        // the binary wins.
        std::vector<std::string> candidates = {util::joinPath(dir, kPluginFileName), installed};
        std::string reasons;
        for (const auto& path : candidates) {
            // A candidate that does not exist leaves reasons untouched, so the "not found" message
            // below appears only when no file was present at all.
            if (!util::pathExists(path)) continue;
            // RTLD_NOW resolves all of the object's symbols at load time, so a missing libpq fails
            // here rather than at the first call; RTLD_LOCAL keeps its symbols out of the global
            // namespace.
            void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!handle) {
                const char* why = ::dlerror();
                // Only the latest failure is kept; dlerror() text is preferred and the path stands
                // in when there is none.
                reasons = why ? why : path;
                continue;
            }
            auto entry = reinterpret_cast<oak_pg_entry_fn>(::dlsym(handle, OAK_PG_ENTRY_SYMBOL));
            const oak_pg_api* api = entry ? entry() : nullptr;
            // A table whose abi_version is lower than ours lacks members this code calls, such as
            // transaction_status; a higher one is accepted because members are only appended.
            if (!api || api->abi_version < OAK_PG_ABI_VERSION) {
                reasons = path + " does not match this version of oakhollow";
                continue;
            }
            return api;
        }
        // Reached only when no candidate existed; the message names both directories searched.
        if (reasons.empty()) {
            reasons = std::string(kPluginFileName) + " not found in " + util::dirName(candidates[0]) + " or " +
                      util::dirName(candidates[1]);
        }
        return util::fail("Postgres support is not installed: " + reasons);
    }();
    return loaded;
}

// The value of `password` in key=value text: quoted ('...' with backslash
// escapes) or running to the next white space.
std::string keywordPassword(const std::string& s) {
    std::size_t pos = 0;
    while ((pos = s.find("password", pos)) != std::string::npos) {
        bool wordStart = pos == 0 || s[pos - 1] == ' ' || s[pos - 1] == '\t' || s[pos - 1] == '\n';
        std::size_t i = pos + 8;
        // pos is advanced past the keyword before any continue, so a match that is not the
        // parameter never stops the search.
        pos = i;
        if (!wordStart) continue;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != '=') continue;
        ++i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            for (++i; i < s.size() && s[i] != '\''; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) ++i;
                value += s[i];
            }
        } else {
            while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') value += s[i++];
        }
        return value;
    }
    return "";
}

// An empty pattern returns at once, since find("") would match at every position and never end the
// loop.
void replaceAll(std::string& text, const std::string& what, const std::string& with) {
    if (what.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(what, pos)) != std::string::npos) {
        text.replace(pos, what.size(), with);
        // Searching resumes after the inserted text, so a replacement containing the pattern is
        // not matched again.
        pos += with.size();
    }
}

}  // namespace

std::string passwordOf(const std::string& connInfo) {
    std::size_t scheme = connInfo.find("://");
    if (util::startsWith(connInfo, "postgres://") || util::startsWith(connInfo, "postgresql://")) {
        // Take the user information up to the last '@' so that a password
        // holding an unencoded '@' or '/' is still covered whole.
        std::size_t at = connInfo.rfind('@');
        // No '@' after the scheme means the URL carries no user information, so there is nothing
        // to mask.
        if (at == std::string::npos || at < scheme) return "";
        std::string userinfo = connInfo.substr(scheme + 3, at - scheme - 3);
        std::size_t colon = userinfo.find(':');
        if (colon == std::string::npos) return "";
        return userinfo.substr(colon + 1);
    }
    return keywordPassword(connInfo);
}

// An empty password returns text unchanged, which also keeps replaceAll from being called with an
// empty pattern.
std::string redactPassword(const std::string& text, const std::string& connInfo) {
    std::string raw = passwordOf(connInfo);
    if (raw.empty()) return text;
    std::string decoded = util::percentDecode(raw);
    std::string out = text;
    // Quoted pieces first: a message may quote a fragment of the password
    // (a bad percent escape, the word before a missing "=").
    std::size_t open = 0;
    // Walks pairs of double quotes left to right; an unmatched last quote ends the scan.
    while ((open = out.find('"', open)) != std::string::npos) {
        std::size_t close = out.find('"', open + 1);
        if (close == std::string::npos) break;
        std::string piece = out.substr(open + 1, close - open - 1);
        // A quoted piece is masked when it occurs anywhere inside the raw or the decoded password,
        // not only when it equals it.
        if (!piece.empty() && (util::contains(raw, piece) || util::contains(decoded, piece))) {
            out.replace(open + 1, piece.size(), kMask);
            // After masking, close is moved to the closing quote that now follows "****", so the
            // next search starts just past that pair.
            close = open + 1 + std::string(kMask).size();
        }
        open = close + 1;
    }
    // Whole occurrences of the raw and the decoded form are masked after the quoted pieces; when
    // both are equal the second call finds nothing left.
    replaceAll(out, raw, kMask);
    replaceAll(out, decoded, kMask);
    return out;
}

// Private: only open() builds handles, so every m_api came from loadPlugin().
Connection::Connection(const oak_pg_api* api, oak_pg_conn* conn, std::string connInfo)
    : m_api(api), m_conn(conn), m_connInfo(std::move(connInfo)) {}

// The moved-from handle keeps m_api but loses m_conn, so only one of the two destructors closes
// the connection.
Connection::Connection(Connection&& other) noexcept
    : m_api(other.m_api), m_conn(std::exchange(other.m_conn, nullptr)), m_connInfo(std::move(other.m_connInfo)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The connection this handle already owns is closed before it takes the other's, so none
        // is leaked.
        if (m_conn) m_api->close(m_conn);
        m_api = other.m_api;
        m_conn = std::exchange(other.m_conn, nullptr);
        m_connInfo = std::move(other.m_connInfo);
    }
    return *this;
}

// A moved-from handle has a null m_conn and closes nothing; close rolls back a transaction left
// open.
Connection::~Connection() {
    if (m_conn) m_api->close(m_conn);
}

// Takes ownership of text and releases it with the plugin's free_text, as the ABI requires for
// strings it hands out; a null text becomes "unknown error". The result is always redacted against
// this connection's string.
util::Error Connection::error(char* text) const {
    std::string message = text ? text : "unknown error";
    if (text) m_api->free_text(text);
    return util::Error(redactPassword(message, m_connInfo));
}

// The string check runs before the plugin is loaded, so a rejected string fails the same way
// whether or not Postgres support is installed.
util::Result<Connection> Connection::open(const std::string& connInfo) {
    // Every connection string reaches the server through here, whichever
    // command or file it came from.
    if (auto clean = CheckConnectionStringCharacters(connInfo); !clean) return util::fail(clean.error());
    auto api = loadPlugin();
    if (!api) return util::fail(api.error());
    char* text = nullptr;
    oak_pg_conn* conn = (*api)->open(connInfo.c_str(), &text);
    // The handle is built even when conn is null so that error() has the API table and the
    // connection string for redaction; its destructor then closes nothing.
    Connection handle(*api, conn, connInfo);
    if (!conn) return util::fail(handle.error(text));
    return handle;
}

util::Result<Rows> Connection::query(const std::string& sql, const std::vector<std::string>& params) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const auto& p : params) values.push_back(p.c_str());
    oak_pg_rows* rows = nullptr;
    char* text = nullptr;
    // values holds pointers into params, valid for the duration of this call; with no params
    // nparams is 0 and the plugin sends sql as it stands, possibly several statements.
    if (m_api->exec(m_conn, sql.c_str(), static_cast<int>(values.size()), values.data(), &rows, &text) != 0) {
        return util::fail(error(text));
    }
    Rows out;
    std::size_t count = m_api->rows_count(rows);
    std::size_t columns = m_api->rows_columns(rows);
    out.reserve(count);
    for (std::size_t r = 0; r < count; ++r) {
        std::vector<std::optional<std::string>> row;
        row.reserve(columns);
        for (std::size_t c = 0; c < columns; ++c) {
            const char* v = m_api->rows_value(rows, r, c);
            // A null cell pointer is SQL NULL and becomes std::nullopt; every other cell is
            // copied, so the result outlives rows_free below.
            row.push_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        out.push_back(std::move(row));
    }
    // The plugin's rows are released on every successful path; the failure path above has none to
    // release.
    m_api->rows_free(rows);
    return out;
}

util::Result<void> Connection::exec(const std::string& sql, const std::vector<std::string>& params) {
    auto rows = query(sql, params);
    if (!rows) return util::fail(rows.error());
    return util::ok();
}

util::Result<void> Connection::begin() {
    char* text = nullptr;
    if (m_api->begin(m_conn, &text) != 0) return util::fail(error(text));
    return util::ok();
}

util::Result<void> Connection::commit() {
    char* text = nullptr;
    if (m_api->commit(m_conn, &text) != 0) return util::fail(error(text));
    return util::ok();
}

void Connection::rollback() {
    m_api->rollback(m_conn);
}

TransactionStatus Connection::transactionStatus() const {
    // Any value outside the four known constants, OAK_PG_TX_UNKNOWN included, maps to Unknown.
    switch (m_api->transaction_status(m_conn)) {
        case OAK_PG_TX_IDLE: return TransactionStatus::Idle;
        case OAK_PG_TX_ACTIVE: return TransactionStatus::Active;
        case OAK_PG_TX_INTRANS: return TransactionStatus::InTransaction;
        case OAK_PG_TX_INERROR: return TransactionStatus::InError;
        default: return TransactionStatus::Unknown;
    }
}

// The plugin's buffer is copied, released with free_text, and the copy is redacted like error
// messages.
std::string Connection::takeNotices() {
    char* text = m_api->take_notices(m_conn);
    if (!text) return "";
    std::string notices = text;
    m_api->free_text(text);
    return redactPassword(notices, m_connInfo);
}

}  // namespace db::pg
