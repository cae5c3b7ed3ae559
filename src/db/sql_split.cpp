/*
 * Splits Postgres SQL text into statements at top-level semicolons. It skips comments,
 * single-quoted strings, quoted identifiers and dollar-quoted bodies, and keeps BEGIN ATOMIC
 * bodies whole. Each piece carries the line of its first code character, counted through every
 * skipped region. transactionControlStatement runs that split, reads each piece's first two words
 * with leadingWords, and returns the first piece that opens or ends a transaction.
 */
#include "db/sql_split.hpp"

namespace db {
namespace {

// '$' counts inside a word so "a$b$" is never read as a dollar tag, and bytes from 0x80 keep
// multibyte names as one word.
bool isIdentChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80 || c == '$';
}

bool isIdentStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

// Only ASCII letters change, so UTF-8 bytes pass through untouched whatever the locale.
std::string upper(std::string s) {
    for (auto& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

// The first words of a statement, upper-cased, after leading white space
// and comments.
std::vector<std::string> leadingWords(const std::string& text, std::size_t want) {
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n && words.size() < want) {
        char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
            ++i;
        } else if (c == '-' && i + 1 < n && text[i + 1] == '-') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (text.compare(i, 2, "/*") == 0) {
                    ++depth;
                    i += 2;
                } else if (text.compare(i, 2, "*/") == 0) {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    ++i;
                }
            }
        } else if (isIdentStart(c)) {
            std::size_t start = i;
            while (i < n && isIdentChar(text[i])) ++i;
            words.push_back(upper(text.substr(start, i - start)));
        } else {
            // Any other character stops the scan, so "(BEGIN" yields no words.
            break;
        }
    }
    return words;
}

}  // namespace

std::vector<SqlStatement> splitSqlStatements(const std::string& sql) {
    std::vector<SqlStatement> out;
    const std::size_t n = sql.size();
    std::size_t start = 0;
    int line = 1;
    int startLine = 0;  // line of the first code character; 0 while none
    // Counts an open BEGIN ATOMIC body plus each CASE inside it, each closed by one END, so
    // semicolons in such a body never split it.
    int atomicDepth = 0;
    std::string previousWord;
    // Marks the piece as holding code; pieces of only white space and comments are dropped when
    // they end.
    auto code = [&]() {
        if (startLine == 0) startLine = line;
    };
    // Advances while counting newlines, so line stays right across multi-line literals; it stops
    // at n even when end lies beyond.
    auto skipTo = [&](std::size_t& i, std::size_t end) {
        for (; i < end && i < n; ++i) {
            if (sql[i] == '\n') ++line;
        }
    };
    std::size_t i = 0;
    while (i < n) {
        char c = sql[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f') {
            ++i;
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            std::size_t end = sql.find('\n', i);
            skipTo(i, end == std::string::npos ? n : end);
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            int depth = 0;
            while (i < n) {
                if (sql.compare(i, 2, "/*") == 0) {
                    ++depth;
                    i += 2;
                } else if (sql.compare(i, 2, "*/") == 0) {
                    i += 2;
                    if (--depth == 0) break;
                } else {
                    skipTo(i, i + 1);
                }
            }
        } else if (c == '\'') {
            code();
            // Backslash escapes apply only when a lone E or e precedes the quote: in E'it\'s' the
            // \' is skipped, while in ME'x' the E is part of a word.
            bool escapes = i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !isIdentChar(sql[i - 2]));
            ++i;
            while (i < n) {
                if (escapes && sql[i] == '\\') {
                    skipTo(i, i + 2);
                } else if (sql[i] == '\'') {
                    ++i;
                    // A doubled quote stays inside the literal, so 'it''s' is one string.
                    if (i < n && sql[i] == '\'') {
                        ++i;
                        continue;
                    }
                    break;
                } else {
                    skipTo(i, i + 1);
                }
            }
            previousWord.clear();
        } else if (c == '"') {
            code();
            std::size_t end = sql.find('"', i + 1);
            skipTo(i, end == std::string::npos ? n : end + 1);
            previousWord.clear();
        } else if (c == '$' && (i == 0 || !isIdentChar(sql[i - 1]))) {
            code();
            std::size_t j = i + 1;
            // The tag takes word characters up to the next '$', but never a digit first: "$body$"
            // gives tag "$body$", "$$" gives "$$", and "$1" fails here. An unclosed tag swallows
            // the rest of the text.
            while (j < n && isIdentChar(sql[j]) && sql[j] != '$' && !(j == i + 1 && sql[j] >= '0' && sql[j] <= '9'))
                ++j;
            if (j < n && sql[j] == '$') {
                std::string tag = sql.substr(i, j - i + 1);
                std::size_t end = sql.find(tag, j + 1);
                skipTo(i, end == std::string::npos ? n : end + tag.size());
            } else {
                ++i;  // a parameter such as $1
            }
            previousWord.clear();
        } else if (isIdentStart(c)) {
            code();
            std::size_t wordStart = i;
            while (i < n && isIdentChar(sql[i])) ++i;
            std::string word = upper(sql.substr(wordStart, i - wordStart));
            if (word == "ATOMIC" && previousWord == "BEGIN") {
                ++atomicDepth;
            } else if (atomicDepth > 0 && word == "CASE") {
                ++atomicDepth;
            } else if (atomicDepth > 0 && word == "END") {
                --atomicDepth;
            }
            previousWord = word;
        } else if (c == ';' && atomicDepth == 0) {
            if (startLine != 0) out.push_back({sql.substr(start, i - start), startLine});
            ++i;
            start = i;
            startLine = 0;
            previousWord.clear();
        } else {
            code();
            ++i;
            previousWord.clear();
        }
    }
    // Text after the last ';' is a statement too.
    if (startLine != 0) out.push_back({sql.substr(start), startLine});
    // Leading white space and comments of a piece are the previous line's
    // tail; the text sent keeps them, the line number points at the code.
    return out;
}

// ROLLBACK TO only returns to a savepoint and is not counted. START and PREPARE count only when
// TRANSACTION follows, so "PREPARE q AS ..." passes.
std::optional<SqlStatement> transactionControlStatement(const std::string& sql) {
    for (const auto& statement : splitSqlStatements(sql)) {
        // The piece's text keeps its leading comments, so the words are read after skipping them.
        auto words = leadingWords(statement.text, 2);
        if (words.empty()) continue;
        const std::string& first = words[0];
        const std::string second = words.size() > 1 ? words[1] : "";
        bool control = first == "BEGIN" || first == "COMMIT" || first == "END" || first == "ABORT" ||
                       (first == "ROLLBACK" && second != "TO") || (first == "START" && second == "TRANSACTION") ||
                       (first == "PREPARE" && second == "TRANSACTION");
        if (control) return statement;
    }
    return std::nullopt;
}

}  // namespace db
