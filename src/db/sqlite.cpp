// The SQLite C API behind the connection and statement wrappers.
#include "db/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/text.hpp"

namespace vyn::db {
namespace {

// SQLite's own busy wait, step for step (its delays, 5 s in all), slept on the connection's clock so
// that a test's clock can move through it.
constexpr int kBusyTimeoutMs = 5000;
// The twelve entries add up to 328 ms; after them the last one, 100 ms, repeats.
constexpr int kBusyDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// SQLite passes how often it has already called for this lock; 1 makes it try again, 0 makes it
// give up with SQLITE_BUSY. Time waited is computed from that count, not measured: attempts = 2
// gives 1 + 2 = 3 ms waited and a delay of 5.
int wait_while_busy(void* clock, int attempts) {
    constexpr int kSteps = static_cast<int>(std::size(kBusyDelaysMs));
    int waited = 0;
    for (int i = 0; i < std::min(attempts, kSteps); ++i) waited += kBusyDelaysMs[i];
    int delay = kBusyDelaysMs[std::min(attempts, kSteps - 1)];
    if (attempts > kSteps) waited += (attempts - kSteps) * delay;
    // Trims the last sleep to the limit: at attempts = 58, 328 + 46 * 100 = 4928 ms have passed,
    // so the delay is 72. At 59 the remainder is negative and waiting ends.
    delay = std::min(delay, kBusyTimeoutMs - waited);
    if (delay <= 0) return 0;
    static_cast<const Clock*>(clock)->sleep_for(std::chrono::milliseconds(delay), {});
    return 1;
}

}  // namespace

Result<Connection, std::string> Connection::open(const std::string& path, const Clock& clock) {
    // c_str() would end at the NUL and open a different file from the one named.
    if (path.find('\0') != std::string::npos) return Err(std::string("path contains a NUL character"));
    if (!is_valid_utf8(path)) return Err(std::string("path is not valid UTF-8"));
    sqlite3* raw = nullptr;
    // With URI names on, a path beginning with "file:" is parsed as a URI. Without the mutex,
    // callers must keep two threads from using one connection at the same time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Takes ownership before the result is checked, because SQLite usually hands back a handle
    // even when opening fails and that handle must be closed. It is null when SQLite could not
    // allocate one, hence the sqlite3_errstr fallback.
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        return Err(raw ? std::string(sqlite3_errmsg(raw)) : std::string(sqlite3_errstr(rc)));
    }
    sqlite3_extended_result_codes(raw, 1);
    // SQLite keeps this pointer to the clock, and the handler only reads it as const again; the
    // const_cast is there for the C signature.
    sqlite3_busy_handler(raw, &wait_while_busy, const_cast<Clock*>(&clock));
    // Debian's SQLite leaves foreign keys off by default; deleting a job must delete its runs.
    if (auto r = conn.execute("PRAGMA foreign_keys = ON"); !r) return Err(r.error());
    return conn;
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // The close is deferred while prepared statements remain, where plain sqlite3_close would
        // refuse and leave the handle open.
        if (db_) sqlite3_close_v2(db_);
        db_ = other.db_;
        other.db_ = nullptr;
    }
    return *this;
}

Connection::~Connection() {
    if (db_) sqlite3_close_v2(db_);
}

std::string Connection::last_error() const {
    return db_ ? sqlite3_errmsg(db_) : "no connection";
}

bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}

Result<void, std::string> Connection::execute(std::string_view sql) {
    auto stmt = Statement::prepare(*this, sql);
    if (!stmt) return Err(stmt.error());
    for (;;) {
        auto row = stmt->step();
        if (!row) return Err(row.error());
        if (!*row) return ok();
    }
}

// The length is passed along, so the view needs no terminating NUL. The statement keeps the raw
// handle, not the Connection, so moving the Connection does not disturb it.
Result<Statement, std::string> Statement::prepare(const Connection& conn, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(conn.db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt) sqlite3_finalize(stmt);
        return Err(conn.last_error());
    }
    return Statement(stmt, conn.db_);
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Result<void, std::string> Statement::bound(int rc) const {
    if (rc == SQLITE_OK) return ok();
    // A failed bind records its error on the connection, except a misuse caught before reaching it.
    if ((sqlite3_errcode(db_) & 0xff) == (rc & 0xff)) return Err(std::string(sqlite3_errmsg(db_)));
    return Err(std::string(sqlite3_errstr(rc)));
}

// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away before step(). A
// view whose data pointer is null binds NULL, not an empty text.
Result<void, std::string> Statement::bind(int index, std::string_view text) {
    return bound(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void, std::string> Statement::bind(int index, int64_t value) {
    return bound(sqlite3_bind_int64(stmt_, index, value));
}

Result<void, std::string> Statement::bind_null(int index) {
    return bound(sqlite3_bind_null(stmt_, index));
}

Result<void, std::string> Statement::bind(int index, const std::optional<std::string>& text) {
    return text ? bind(index, std::string_view(*text)) : bind_null(index);
}

Result<void, std::string> Statement::bind(int index, const std::optional<int64_t>& value) {
    return value ? bind(index, *value) : bind_null(index);
}

// After false, another step starts the statement again with the same bindings.
Result<bool, std::string> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Err(std::string(sqlite3_errmsg(db_)));
}

void Statement::reset() {
    // Its return repeats the last step's error, which that step has already reported.
    (void)sqlite3_reset(stmt_);
}

// Ask for the type before reading the value: a converting read can leave the reported type
// undefined.
ColumnType Statement::column_type(int col) const {
    switch (sqlite3_column_type(stmt_, col)) {
        case SQLITE_INTEGER: return ColumnType::Integer;
        case SQLITE_FLOAT: return ColumnType::Float;
        case SQLITE_TEXT: return ColumnType::Text;
        case SQLITE_BLOB: return ColumnType::Blob;
        default: return ColumnType::Null;
    }
}

// SQLite converts other types instead of failing, and NULL reads as 0; column_type tells them
// apart.
int64_t Statement::column_int64(int col) const {
    return sqlite3_column_int64(stmt_, col);
}

std::string Statement::column_text(int col) const {
    const auto* text = sqlite3_column_text(stmt_, col);
    // Asked after the text, so it counts the bytes of the UTF-8 form; the explicit size keeps
    // embedded NULs.
    int size = sqlite3_column_bytes(stmt_, col);
    return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size)) : std::string();
}

}  // namespace vyn::db
