// Thin RAII wrappers over the SQLite C API: one connection, one prepared statement.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace vyn::db {

class Connection {
public:
    // Opens with the agent's connection settings: read-write, create, URI names, no per-connection
    // mutex, extended result codes, 5 s busy timeout, foreign keys enforced. Error: SQLite's text.
    static Result<Connection, std::string> open(const std::string& path);

    Connection() = default;
    Connection(Connection&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    sqlite3* handle() const { return db_; }
    std::string last_error() const;
    // Prepares and runs one statement to completion.
    Result<void, std::string> execute(std::string_view sql);

private:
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

    // Parameters are numbered from 1, as "?1", "?2", ... in the text.
    void bind(int index, std::string_view text);
    void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
    void bind(int index, int64_t value);
    void bind_null(int index);
    void bind(int index, const std::optional<std::string>& text);
    void bind(int index, const std::optional<int64_t>& value);

    // true: a row is ready; false: the statement is done.
    Result<bool, std::string> step();

    int column_type(int col) const { return sqlite3_column_type(stmt_, col); }
    int64_t column_int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string column_text(int col) const;

private:
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    sqlite3_stmt* stmt_;
    sqlite3* db_;
};

}  // namespace vyn::db
