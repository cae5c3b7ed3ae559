/* The C interface between the tool and liboakhollow_pg.so, the shared object
 * that carries the PostgreSQL client (libpq). The tool opens that
 * object only when a command reaches a Postgres database, so every other run
 * starts without mapping the client libraries. Only C types cross this line:
 * the object has its own C++ runtime, and no exception leaves it.
 *
 * Strings handed out (error texts) are owned by the caller and released with
 * free_text; rows are released with rows_free. */
#ifndef OAKHOLLOW_PG_ABI_H
#define OAKHOLLOW_PG_ABI_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bumped whenever the table below changes. Members are only ever appended,
 * so a plugin of a later version also serves a tool of an earlier one: the
 * tool accepts any plugin whose abi_version is at least its own. */
#define OAK_PG_ABI_VERSION 2
/* The one symbol the tool looks up. */
#define OAK_PG_ENTRY_SYMBOL "oak_pg_entry"

typedef struct oak_pg_conn oak_pg_conn;
typedef struct oak_pg_rows oak_pg_rows;

typedef struct oak_pg_api {
    int abi_version;
    /* Checks conninfo (a URL or key=value text) and keeps it; nothing is
     * contacted until the first statement. NULL with *error set when the
     * text is rejected outright. */
    oak_pg_conn* (*open)(const char* conninfo, char** error);
    /* Rolls back an open transaction and closes the connection. */
    void (*close)(oak_pg_conn* conn);
    /* Runs sql, inside the open transaction when there is one, else on its
     * own. With nparams 0 the text is sent as it stands and may hold several
     * statements; otherwise $1..$n are bound to params as text. On success
     * returns 0 and, when rows is not NULL, the result's rows; on failure
     * returns -1 with *error set. */
    int (*exec)(oak_pg_conn* conn, const char* sql, int nparams, const char* const* params, oak_pg_rows** rows,
                char** error);
    /* Opens a transaction with default options. 0 or -1 with *error. */
    int (*begin)(oak_pg_conn* conn, char** error);
    /* Commits the open transaction. 0 or -1 with *error; the transaction is
     * gone either way. */
    int (*commit)(oak_pg_conn* conn, char** error);
    /* Abandons the open transaction, if any. */
    void (*rollback)(oak_pg_conn* conn);
    size_t (*rows_count)(const oak_pg_rows* rows);
    size_t (*rows_columns)(const oak_pg_rows* rows);
    /* The text of one cell, or NULL for SQL NULL. */
    const char* (*rows_value)(const oak_pg_rows* rows, size_t row, size_t column);
    void (*rows_free)(oak_pg_rows* rows);
    void (*free_text)(char* text);

    /* Since version 2. */

    /* The connection's transaction state as libpq's PQtransactionStatus
     * reports it (one of the OAK_PG_TX_ values); OAK_PG_TX_UNKNOWN before the
     * first statement and after a lost connection. */
    int (*transaction_status)(oak_pg_conn* conn);
    /* The server's notices and warnings received since the last call, one
     * per line, or NULL when there were none; release with free_text. */
    char* (*take_notices)(oak_pg_conn* conn);
} oak_pg_api;

/* Values of transaction_status. */
#define OAK_PG_TX_IDLE 0
#define OAK_PG_TX_ACTIVE 1
#define OAK_PG_TX_INTRANS 2
#define OAK_PG_TX_INERROR 3
#define OAK_PG_TX_UNKNOWN 4

/* The entry point: the table of operations above. */
typedef const oak_pg_api* (*oak_pg_entry_fn)(void);

#ifdef __cplusplus
}
#endif

#endif /* OAKHOLLOW_PG_ABI_H */
