// Write transactions and savepoints on a connection, each rolled back unless it is ended on purpose.
#pragma once

#include <string>

#include "common/result.hpp"
#include "db/sqlite.hpp"

namespace vyn::db {

class Transaction {
public:
    // BEGIN IMMEDIATE: the write lock is taken here, waiting as the busy timeout allows, so that no write
    // inside meets another writer (a read transaction upgraded later can fail at once in WAL mode).
    static Result<Transaction, std::string> begin_immediate(const Connection& conn);

    Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // False once SQLite rolled the whole transaction back by itself (disk full, I/O error, ...).
    bool is_open() const;
    Result<void, std::string> commit();

private:
    explicit Transaction(const Connection& conn) : conn_(&conn) {}
    const Connection* conn_;
    bool done_ = false;
};

// A named savepoint inside a transaction: release() keeps its writes, otherwise they are undone.
class Savepoint {
public:
    // `name` is an SQL identifier of the caller's own, never outside input.
    static Result<Savepoint, std::string> open(const Connection& conn, std::string name);

    Savepoint(Savepoint&& other) noexcept : conn_(other.conn_), name_(std::move(other.name_)), done_(other.done_) {
        other.done_ = true;
    }
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    Result<void, std::string> release();

private:
    Savepoint(const Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
    const Connection* conn_;
    std::string name_;
    bool done_ = false;
};

}  // namespace vyn::db
