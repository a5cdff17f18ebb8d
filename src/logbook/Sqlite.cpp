#include "logbook/Sqlite.h"

#include <sqlite3.h>

namespace carwatch::sql {

Database::Database(const std::string& path, bool create) {
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  const int rc = sqlite3_open_v2(path.c_str(), &_db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A handle is returned even on failure, for its message; it must still be closed.
    const std::string message = _db ? sqlite3_errmsg(_db) : sqlite3_errstr(rc);
    sqlite3_close_v2(_db);
    _db = nullptr;
    throw SqliteError(rc, "cannot open " + path + ": " + message);
  }
}

Database::~Database() { sqlite3_close_v2(_db); }

void Database::check(int rc, std::string_view what) const {
  if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
  throw SqliteError(rc, std::string(what) + ": " + sqlite3_errmsg(_db));
}

void Database::exec(std::string_view sql) {
  check(sqlite3_exec(_db, std::string(sql).c_str(), nullptr, nullptr, nullptr), sql);
}

std::int64_t Database::scalar(std::string_view sql) {
  Statement s(*this, sql);
  return s.step() ? s.integer(0) : 0;
}

std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(_db); }

void Database::busyTimeout(int milliseconds) {
  check(sqlite3_busy_timeout(_db, milliseconds), "busy timeout");
}

Statement::Statement(Database& db, std::string_view sql) : _db(db) {
  _db.check(sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                               SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr),
            sql);
}

Statement::~Statement() { sqlite3_finalize(_stmt); }

Statement& Statement::bind(int index, std::int64_t value) {
  _db.check(sqlite3_bind_int64(_stmt, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, double value) {
  _db.check(sqlite3_bind_double(_stmt, index, value), "bind");
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  _db.check(sqlite3_bind_text(_stmt, index, value.data(), static_cast<int>(value.size()),
                              SQLITE_TRANSIENT),
            "bind");
  return *this;
}

Statement& Statement::bind(int index, std::optional<double> value) {
  return value ? bind(index, *value) : bind(index, nullptr);
}

Statement& Statement::bind(int index, std::nullptr_t) {
  _db.check(sqlite3_bind_null(_stmt, index), "bind");
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(_stmt);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  const std::string message = sqlite3_errmsg(_db.handle());
  sqlite3_reset(_stmt);
  throw SqliteError(rc, std::string(sqlite3_sql(_stmt)) + ": " + message);
}

void Statement::run() {
  step();
  reset();
}

void Statement::reset() {
  sqlite3_reset(_stmt);
  sqlite3_clear_bindings(_stmt);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(_stmt, column); }

double Statement::real(int column) const { return sqlite3_column_double(_stmt, column); }

std::optional<double> Statement::optionalReal(int column) const {
  if (isNull(column)) return std::nullopt;
  return real(column);
}

std::string Statement::text(int column) const {
  const auto* p = sqlite3_column_text(_stmt, column);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)))
           : std::string();
}

Transaction::Transaction(Database& db) : _db(db) { _db.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  // Nothing to report from here: a failed rollback leaves SQLite to roll back on the next open.
  if (_open) sqlite3_exec(_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  _db.exec("COMMIT");
  _open = false;
}

}  // namespace carwatch::sql
