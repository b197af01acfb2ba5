#include "db/transaction.hpp"

namespace vyn::db {
namespace {

Result<void, std::string> run(const Connection& conn, const std::string& sql) {
    auto stmt = Statement::prepare(conn, sql);
    if (!stmt) return Err(stmt.error());
    if (auto r = stmt->step(); !r) return Err(r.error());
    return ok();
}

}  // namespace

Result<Transaction, std::string> Transaction::begin_immediate(const Connection& conn) {
    if (auto r = run(conn, "BEGIN IMMEDIATE"); !r) return Err(r.error());
    return Transaction(conn);
}

Transaction::~Transaction() {
    if (!done_ && is_open()) (void)run(*conn_, "ROLLBACK");
}

bool Transaction::is_open() const {
    return conn_->in_transaction();
}

Result<void, std::string> Transaction::commit() {
    done_ = true;
    if (auto r = run(*conn_, "COMMIT"); !r) {
        // A failed COMMIT can leave the transaction open; it must not stay so.
        if (is_open()) (void)run(*conn_, "ROLLBACK");
        return r;
    }
    return ok();
}

Result<Savepoint, std::string> Savepoint::open(const Connection& conn, std::string name) {
    if (auto r = run(conn, "SAVEPOINT " + name); !r) return Err(r.error());
    return Savepoint(conn, std::move(name));
}

Savepoint::~Savepoint() {
    if (done_ || !conn_->in_transaction()) return;
    // Undoes what was written since the savepoint, then drops it; the transaction goes on.
    (void)run(*conn_, "ROLLBACK TO " + name_);
    (void)run(*conn_, "RELEASE " + name_);
}

Result<void, std::string> Savepoint::release() {
    done_ = true;
    return run(*conn_, "RELEASE " + name_);
}

}  // namespace vyn::db
