// Thin RAII wrappers over the SQLite C API: one connection, one prepared statement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vyn::db {

// The storage class of a column value in the current row.
enum class ColumnType { Integer, Float, Text, Blob, Null };

class Connection {
public:
    // Opens with the agent's connection settings: read-write, create, URI names, no per-connection
    // mutex, extended result codes, a busy database waited for up to 5 s on `clock` (which must outlive
    // the connection), foreign keys enforced. Error: SQLite's text.
    static Result<Connection, std::string> open(const std::string& path, const Clock& clock = real_clock());

    Connection() = default;
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    std::string last_error() const;
    // True while a transaction is open (BEGIN, SAVEPOINT), false in autocommit mode.
    bool in_transaction() const;
    // Prepares and runs one statement to completion.
    Result<void, std::string> execute(std::string_view sql);

private:
    friend class Statement;
    friend struct ConnectionTestAccess;  // tests only: hooks the agent itself never installs
    explicit Connection(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

class Statement {
public:
    static Result<Statement, std::string> prepare(const Connection& conn, std::string_view sql);

    Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) { other.stmt_ = nullptr; }
    Statement& operator=(Statement&&) = delete;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1, as "?1", "?2", ... in the text. A failure is SQLite's text.
    [[nodiscard]] Result<void, std::string> bind(int index, std::string_view text);
    [[nodiscard]] Result<void, std::string> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    [[nodiscard]] Result<void, std::string> bind(int index, int64_t value);
    [[nodiscard]] Result<void, std::string> bind_null(int index);
    [[nodiscard]] Result<void, std::string> bind(int index, const std::optional<std::string>& text);
    [[nodiscard]] Result<void, std::string> bind(int index, const std::optional<int64_t>& value);

    // Binds the values to ?1, ?2, ... in order; stops at the first failure.
    template <typename... Values>
    [[nodiscard]] Result<void, std::string> bind_all(const Values&... values) {
        Result<void, std::string> result = ok();
        int index = 0;
        (void)((result = bind(++index, values), result.ok()) && ...);
        return result;
    }

    // true: a row is ready; false: the statement is done.
    Result<bool, std::string> step();
    // Ends a read that stopped before its last row. Until then the connection keeps its read transaction,
    // and a write on it meets a busy database with SQLITE_BUSY at once instead of waiting.
    void reset();

    ColumnType column_type(int col) const;
    int64_t column_int64(int col) const;
    std::string column_text(int col) const;

private:
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Result<void, std::string> bound(int rc) const;
    sqlite3_stmt* stmt_;
    sqlite3* db_;
};

}  // namespace vyn::db
