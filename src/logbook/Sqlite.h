#pragma once
// A thin owner of SQLite's C API: a connection and its prepared statements in RAII holders, and a
// transaction that rolls back unless committed. Every failure throws `SqliteError` with the
// library's code and message; the store that uses this catches at its own edge.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace carwatch::sql {

class SqliteError : public std::runtime_error {
 public:
  SqliteError(int code, const std::string& what) : std::runtime_error(what), _code(code) {}
  // The primary result code (SQLITE_FULL, SQLITE_NOTADB, SQLITE_CANTOPEN, ...).
  int code() const { return _code & 0xFF; }

 private:
  int _code;
};

class Database;

// One prepared statement, reused: `reset` clears it for the next run with new values.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1; an empty optional binds NULL.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, std::optional<double> value);
  Statement& bind(int index, std::nullptr_t);

  // Runs to the next row: true when there is one to read.
  bool step();
  // Runs a statement that gives no rows, then resets it.
  void run();
  void reset();

  // Columns are numbered from 0.
  bool isNull(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::optional<double> optionalReal(int column) const;
  std::string text(int column) const;

 private:
  Database& _db;
  sqlite3_stmt* _stmt = nullptr;
};

class Database {
 public:
  // Opens (and with `create`, creates) the file. A file that is not a database is found only by
  // the first statement that reads it.
  Database(const std::string& path, bool create);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  // Runs one or more statements that give no rows.
  void exec(std::string_view sql);
  // The first column of the first row of `sql`, as an integer.
  std::int64_t scalar(std::string_view sql);
  std::int64_t lastInsertId() const;
  // How long a statement waits for another connection's lock before it fails as busy.
  void busyTimeout(int milliseconds);

  sqlite3* handle() const { return _db; }
  // Throws the connection's current error when `rc` is not success.
  void check(int rc, std::string_view what) const;

 private:
  sqlite3* _db = nullptr;
};

// BEGIN IMMEDIATE at construction; ROLLBACK at destruction unless `commit` has run.
class Transaction {
 public:
  explicit Transaction(Database& db);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Database& _db;
  bool _open = true;
};

}  // namespace carwatch::sql
