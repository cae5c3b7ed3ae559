#pragma once
// Splitting PostgreSQL text into statements the way the server reads it
// (quotes, dollar-quoted bodies, nested comments, BEGIN ATOMIC bodies), and
// finding the statements that control a transaction.

#include <optional>
#include <string>
#include <vector>

namespace db {

/// One statement of a SQL text and the line (from 1) it starts on.
struct SqlStatement {
    std::string text;
    int line = 1;
};

/// Splits sql into statements at semicolons that are outside quotes ('...',
/// E'...', "..."), dollar-quoted bodies, comments and BEGIN ATOMIC ... END
/// function bodies. Pieces holding only white space and comments are
/// dropped.
std::vector<SqlStatement> splitSqlStatements(const std::string& sql);

/// The statement of sql that would end or open a transaction block of its
/// own (BEGIN, START TRANSACTION, COMMIT, END, ROLLBACK other than ROLLBACK
/// TO, ABORT, COMMIT/ROLLBACK PREPARED), if any.
std::optional<SqlStatement> transactionControlStatement(const std::string& sql);

}  // namespace db
