#pragma once
// Object layer over the SQLite 3 C interface: connections, forward-only
// queries, in-memory tables, prepared statements, formatted SQL text and a
// blob-to-text codec. Every failure is reported by throwing
// CppSQLite3Exception; no operation returns an error code, and only the
// destructors and rollbackTransaction swallow one.
//
// No operation takes a lock or starts a thread: an object, with the
// connection it uses, belongs to one thread at a time (its owner's mutex).
// A query or statement must be finalized or destroyed before its connection
// closes; a table does not need the connection.

#include <atomic>
#include <set>

#include "foundation/FoundationExport.h"
#include "foundation/ThreadAnnotations.h"

struct sqlite3;
struct sqlite3_stmt;

// Code of the wrapper's own errors.
#define CPPSQLITE_ERROR 1000

// The error every operation of the wrapper throws: a code and the message
// "<code name>[<code>]: <text>".
class VDFOUNDATION_API CppSQLite3Exception {
 public:
  // Builds the message from the code and the text; with deleteMsg set, a
  // given text is freed with sqlite3_free afterwards.
  CppSQLite3Exception(const int errCode, const char* errMess, bool deleteMsg = true);
  // Copies the code and duplicates the message.
  CppSQLite3Exception(const CppSQLite3Exception& other);
  // Replaces the code and the message with copies of the other's.
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
  // Frees the message.
  virtual ~CppSQLite3Exception();

  // Returns the code: an SQLite result code, or CPPSQLITE_ERROR.
  int errorCode() const { return m_errCode; }
  // Returns the whole message, "<code name>[<code>]: <text>".
  const char* errorMessage() const { return m_errMess; }

  // Returns the name of an SQLite result code, or "UNKNOWN_ERROR".
  static const char* errorCodeAsString(int errCode);

 private:
  int m_errCode;
  char* m_errMess;
};

// SQL text formatted with SQLite's printf dialect (%q, %Q, ...).
class VDFOUNDATION_API CppSQLite3Buffer {
 public:
  // Makes an empty buffer (no text).
  CppSQLite3Buffer();
  // Frees the text.
  ~CppSQLite3Buffer();

  // Formats the text with sqlite3_vmprintf (whose %Q quotes and escapes a
  // text value, or writes NULL), replacing the previous one; returns it, or
  // null when SQLite could not allocate it.
  const char* format(const char* fmt, ...);
  // Returns the text; null when empty.
  operator const char*() { return m_buf; }
  // Frees the text.
  void clear();

 private:
  CppSQLite3Buffer(const CppSQLite3Buffer&);
  CppSQLite3Buffer& operator=(const CppSQLite3Buffer&);

  char* m_buf;
};

// A blob and its text encoding, which never holds a NUL byte or a single quote.
class VDFOUNDATION_API CppSQLite3Binary {
 public:
  // Makes an empty binary holding raw bytes (none).
  CppSQLite3Binary();
  // Frees the buffer.
  ~CppSQLite3Binary();

  // Copies len raw bytes into a new buffer sized for their encoding. Throws
  // "Cannot allocate memory".
  void setBinary(const unsigned char* buf, int len);
  // Copies NUL-terminated encoded text into a new buffer. Throws "Cannot
  // allocate memory".
  void setEncoded(const unsigned char* buf);
  // Returns the encoded text, NUL-terminated, encoding the raw bytes in place
  // first when needed (the buffer stays raw if the temporary copy cannot be
  // allocated).
  const unsigned char* getEncoded();
  // Returns the raw bytes, decoding the encoded text in place first when
  // needed. Throws "Cannot decode binary" for malformed text.
  const unsigned char* getBinary();
  // Returns the number of raw bytes, decoding first as getBinary does.
  int getBinaryLength();
  // Frees the previous buffer and returns a new one for len raw bytes, with
  // room to encode them in place, for the caller to fill. Throws "Cannot
  // allocate memory".
  unsigned char* allocBuffer(int len);
  // Frees the buffer.
  void clear();

  // Encodes n bytes into out (room for 3 + 257 * n / 254 bytes); returns the
  // encoded length without the terminating NUL.
  static int encodeBinary(const unsigned char* in, int n, unsigned char* out);
  // Decodes NUL-terminated text into out (which may be the input); returns
  // the number of bytes, or -1 for malformed text.
  static int decodeBinary(const unsigned char* in, unsigned char* out);

 private:
  CppSQLite3Binary(const CppSQLite3Binary&);
  CppSQLite3Binary& operator=(const CppSQLite3Binary&);

  unsigned char* m_buf;
  int m_binaryLen;
  int m_bufferLen;
  int m_encodedLen;
  bool m_encoded;
};

// Forward-only cursor over the rows of one prepared statement.
//
// Every operation but the constructors, assignment, the destructor and
// finalize throws "Null Virtual Machine pointer" once the query holds no
// statement; a column index outside 0 .. numFields() - 1 throws "Invalid
// field index requested", an unknown or null column name "Invalid field name
// requested". Pointers returned into the current row stay valid until the
// next step or the finalize.
class VDFOUNDATION_API CppSQLite3Query {
 public:
  // Makes a query without statement, at its end.
  CppSQLite3Query();
  // Copying moves the statement: the source keeps none.
  CppSQLite3Query(const CppSQLite3Query& rQuery);
  // Takes a statement already stepped once: bEof tells whether that step
  // found no row; with bOwnVM the query finalizes the statement, without it
  // the statement is borrowed from a CppSQLite3Statement.
  CppSQLite3Query(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM = true);
  // Finalizes its own statement (errors swallowed), then takes the source's
  // as the copy does; nothing when assigned to itself.
  CppSQLite3Query& operator=(const CppSQLite3Query& rQuery);
  // Finalizes an owned statement; errors are swallowed.
  virtual ~CppSQLite3Query();

  // Returns the number of columns.
  int numFields();
  // Returns the index of the first column with exactly this name
  // (case-sensitive).
  int fieldIndex(const char* szField);
  // Returns the column's name.
  const char* fieldName(int nCol);
  // Returns the column's declared type, or null for an expression.
  const char* fieldDeclType(int nCol);
  // Returns the type of the column's value in the current row: 1 integer,
  // 2 float, 3 text, 4 blob, 5 NULL.
  int fieldDataType(int nCol);

  // Return the column's value in the current row as text; null for NULL.
  const char* fieldValue(int nField);
  const char* fieldValue(const char* szField);

  // Return the column's value in the current row as an int, a 64-bit
  // integer, a double or text; the given null value when it is NULL.
  int getIntField(int nField, int nNullValue = 0);
  int getIntField(const char* szField, int nNullValue = 0);
  long long getInt64Field(int nField, long long nNullValue = 0);
  long long getInt64Field(const char* szField, long long nNullValue = 0);
  double getFloatField(int nField, double fNullValue = 0.0);
  double getFloatField(const char* szField, double fNullValue = 0.0);
  const char* getStringField(int nField, const char* szNullValue = "");
  const char* getStringField(const char* szField, const char* szNullValue = "");
  // Return the column's bytes in the current row and store their count in
  // nLen (no NULL test: a NULL value gives null and 0).
  const unsigned char* getBlobField(int nField, int& nLen);
  const unsigned char* getBlobField(const char* szField, int& nLen);

  // True when the column's value in the current row is NULL.
  bool fieldIsNull(int nField);
  bool fieldIsNull(const char* szField);

  // True when there is no current row (past the last one).
  bool eof();
  // Steps to the next row, or past the last one (eof). A failed step gives
  // up the statement (finalizing an owned one) and throws SQLite's code and
  // text.
  void nextRow();
  // Finalizes an owned statement and drops it; throws when SQLite reports a
  // failure of the statement. A borrowed statement is left untouched.
  void finalize();

 private:
  // Throws "Null Virtual Machine pointer" without a statement.
  void checkVM();
  // checkVM, then throws "Invalid field index requested" out of range.
  void checkIndex(int nField);

  sqlite3* m_pDB;
  sqlite3_stmt* m_pVM;
  bool m_bEof;
  int m_nCols;
  bool m_bOwnVM;
};

// The complete result of one query, held in memory.
//
// Every operation but the constructors, assignment, the destructor and
// finalize throws "Null Results pointer" once the table holds no results; a
// column index outside 0 .. numFields() - 1 throws "Invalid field index
// requested", an unknown or null column name "Invalid field name requested".
class VDFOUNDATION_API CppSQLite3Table {
 public:
  // Makes a table without results.
  CppSQLite3Table();
  // Copying moves the results: the source keeps none.
  CppSQLite3Table(const CppSQLite3Table& rTable);
  // Takes the results of sqlite3_get_table (column names first, then the
  // rows); the current row is 0.
  CppSQLite3Table(char** paszResults, int nRows, int nCols);
  // Frees its own results, then takes the source's as the copy does; nothing
  // when assigned to itself.
  CppSQLite3Table& operator=(const CppSQLite3Table& rTable);
  // Frees the results.
  virtual ~CppSQLite3Table();

  // Returns the number of columns.
  int numFields();
  // Returns the number of data rows (without the row of column names).
  int numRows();
  // Returns the column's name.
  const char* fieldName(int nCol);
  // Return the column's value in the current row as text; null for NULL.
  // By name: the first column with exactly this name.
  const char* fieldValue(int nField);
  const char* fieldValue(const char* szField);

  // Return the column's value in the current row as atoi, atof or the text
  // of it; the given null value when it is NULL.
  int getIntField(int nField, int nNullValue = 0);
  int getIntField(const char* szField, int nNullValue = 0);
  double getFloatField(int nField, double fNullValue = 0.0);
  double getFloatField(const char* szField, double fNullValue = 0.0);
  const char* getStringField(int nField, const char* szNullValue = "");
  const char* getStringField(const char* szField, const char* szNullValue = "");

  // True when the column's value in the current row is NULL.
  bool fieldIsNull(int nField);
  bool fieldIsNull(const char* szField);

  // Makes the row current; throws "Invalid row index requested" outside
  // 0 .. numRows() - 1.
  void setRow(int nRow);
  // Frees the results and keeps none.
  void finalize();

 private:
  // Throws "Null Results pointer" without results.
  void checkResults();
  // Returns the index of the first column with exactly this name; throws
  // "Invalid field name requested" when there is none.
  int columnOf(const char* szField);

  int m_nCols;
  int m_nRows;
  int m_nCurrentRow;
  char** m_paszResults;
};

// One prepared statement with parameters, run repeatedly: bind, execDML or
// execQuery (each leaves it reset), bind again. Parameter indexes start at 1.
// Running and binding throw "Null Virtual Machine pointer" once it holds no
// statement; reset and finalize then do nothing.
class VDFOUNDATION_API CppSQLite3Statement {
 public:
  // Makes a statement object without connection or statement.
  CppSQLite3Statement();
  // Copying moves the statement: the source keeps none.
  CppSQLite3Statement(const CppSQLite3Statement& rStatement);
  // Takes a prepared statement of the connection; finalizes it at the end.
  CppSQLite3Statement(sqlite3* pDB, sqlite3_stmt* pVM);
  // Takes the source's connection and statement, leaving the source without
  // statement. A statement this object held is NOT finalized: finalize it
  // first. Nothing when assigned to itself.
  CppSQLite3Statement& operator=(const CppSQLite3Statement& rStatement);
  // Finalizes the statement; errors are swallowed.
  virtual ~CppSQLite3Statement();

  // Runs the statement once and resets it; returns the rows changed. A step
  // that yields a row or fails throws the reset's code with the connection's
  // text; throws "Database not open" without a connection.
  int execDML();
  // Runs the statement to its first row; returns a query that borrows the
  // statement (at its end when there is no row). A failed step resets the
  // statement and throws.
  CppSQLite3Query execQuery();

  // Bind a value to the parameter of that index: a NUL-terminated text and
  // a blob are copied by SQLite at once. Each throws "Error binding ...
  // param" with SQLite's code when the bind fails.
  void bind(int nParam, const char* szValue);
  void bind(int nParam, const int nValue);
  // 64-bit integers (ids, sizes, times) keep every bit.
  void bind(int nParam, const long long nValue);
  void bind(int nParam, const double dwValue);
  void bind(int nParam, const unsigned char* blobValue, int nLen);
  void bindNull(int nParam);

  // The same by the parameter's name as written in the SQL, prefix included
  // (":id", "@id", "$id"); an unknown name throws as bindParameterIndex does.
  void bind(const char* szParam, const char* szValue);
  void bind(const char* szParam, const int nValue);
  void bind(const char* szParam, const long long nValue);
  void bind(const char* szParam, const double dwValue);
  void bind(const char* szParam, const unsigned char* blobValue, int nLen);
  void bindNull(const char* szParam);

  // Returns the index of the named parameter (prefix character included);
  // throws "Parameter '<name>' is not valid for this statement" when the
  // statement has no such parameter.
  int bindParameterIndex(const char* szParam);

  // Resets the statement for another run (the bindings stay); throws SQLite's
  // code when the reset reports a failure. Nothing without a statement.
  void reset();
  // Finalizes the statement and drops it, even when finalizing fails (which
  // then throws). Nothing without a statement.
  void finalize();

 private:
  // Throws "Database not open" without a connection.
  void checkDB();
  // Throws "Null Virtual Machine pointer" without a statement.
  void checkVM();

  sqlite3* m_pDB;
  sqlite3_stmt* m_pVM;
};

// A stop for long database work (a page check of a big file, a mend, a
// count over every row): once raised, every statement of the connections
// given it fails with SQLITE_INTERRUPT, the running ones at once
// (sqlite3_interrupt, which also ends a page check in the middle) and later
// ones at their first steps (a progress handler that reads the flag). The
// owner of the work raises it from its stopping thread and lowers it when
// the work's threads are gone; it outlives the connections given it.
class VDFOUNDATION_API SqlStop {
 public:
  SqlStop() = default;
  SqlStop(const SqlStop&) = delete;
  SqlStop& operator=(const SqlStop&) = delete;

  // Makes the work of every attached connection stop; any thread.
  void raise() EXCLUDES(mutex_);
  // Lets work run again (after the work's threads are gone).
  void lower() { raised_.store(false); }
  bool raised() const { return raised_.load(); }

  // For connections: an open connection is attached (its progress handler
  // set) and detached before it closes.
  void attach(sqlite3* db) EXCLUDES(mutex_);
  void detach(sqlite3* db) EXCLUDES(mutex_);

 private:
  std::atomic<bool> raised_{false};
  locking::Mutex mutex_;
  std::set<sqlite3*> attached_ GUARDED_BY(mutex_);
};

// One database connection with the collations "PINYIN" (natural order,
// letters without regard to case, runs of digits by value) and "TREE" (bytes
// as unsigned values). Every operation on SQL throws "Database not open"
// before open.
class VDFOUNDATION_API CppSQLite3DB {
 public:
  // Makes an object without connection; busy time-out 60000 ms.
  CppSQLite3DB();
  // Closes the connection; errors are swallowed.
  virtual ~CppSQLite3DB();

  // Opens the database file (UTF-8 path), registers the two collations and
  // applies the busy time-out. Throws SQLite's code and text; the handle is
  // then kept until close. Open each object once.
  void open(const char* szFile);
  // As open, read-only and for one thread: SQLite takes no mutex of its own
  // around the connection's calls, so the caller never lets two threads use
  // it at once. The file must exist.
  void openReadOnly(const char* szFile);
  // Makes the next open (also one made through open) take no SQLite mutex
  // around the connection's calls: for an owner that already serializes
  // every use of the connection, its statements and queries under a lock of
  // its own. Call it before the open.
  void openWithoutConnectionMutex() { m_bNoMutex = true; }
  // Closes the connection; nothing without one. Throws "Unable to close
  // database" and keeps the connection while a query or statement of it is
  // not finalized.
  void close();

  // Runs every statement of the text; returns the rows changed by the last
  // INSERT, UPDATE or DELETE. Throws SQLite's code and text.
  int execDML(const char* szSQL);
  // Prepares the first statement of the text (the rest is ignored) and steps
  // to its first row; returns a query that owns the statement.
  CppSQLite3Query execQuery(const char* szSQL);
  // Returns the first column of the first row as an int, or nNullValue when
  // it is NULL; throws "Invalid scalar query" when there is no row or column.
  int execScalar(const char* szSQL, int nNullValue = 0);
  // Returns the whole result of the query in memory, at row 0.
  CppSQLite3Table getTable(const char* szSQL);
  // Prepares the first statement of the text; returns it for binding and
  // running.
  CppSQLite3Statement compileStatement(const char* szSQL);
  // True when a table of that name exists (the name is quoted into the SQL).
  bool tableExists(const char* szTable);

  // Returns the rowid of the last successful INSERT on this connection
  // (0 without a connection).
  long long lastRowId();
  // Makes the running statements of this connection stop as soon as they can
  // (they fail with SQLITE_INTERRUPT); nothing without a connection.
  void interrupt();
  // The SQLite connection, for work this class does not wrap (null without
  // one); it stays the object's, which closes it.
  sqlite3* handle() const { return m_pDB; }
  // Stores the busy time-out in milliseconds and applies it to the open
  // connection; a later open applies it too.
  void setBusyTimeout(int nMillisecs);
  // Gives the next open (call it before) the stop of the owner's long work
  // (see SqlStop); null for none.
  void setStop(SqlStop* stop) { m_pStop = stop; }
  SqlStop* stop() const { return m_pStop; }

  // Run "begin transaction;", "commit transaction;"; return execDML's result
  // and throw as it does.
  int beginTransaction();
  int commitTransaction();
  // Runs "rollback transaction;"; returns its result, or 1 instead of
  // throwing (no transaction open, no connection, ...).
  int rollbackTransaction();
  // True when the connection is in auto-commit mode (no transaction open).
  bool IsAutoCommitOn();

  // Return the fixed version text "3.13.0" (both are the same operation).
  static const char* SQLiteVersion();
  static const char* SQLiteHeaderVersion();
  // Returns the version text of the loaded SQLite library.
  static const char* SQLiteLibraryVersion();
  // Returns the version number of the loaded SQLite library (major * 1000000
  // + minor * 1000 + patch).
  static int SQLiteLibraryVersionNumber();

 private:
  CppSQLite3DB(const CppSQLite3DB& db);
  CppSQLite3DB& operator=(const CppSQLite3DB& db);

  // Prepares the first statement of the text; throws SQLite's code and text.
  sqlite3_stmt* compile(const char* szSQL);
  // open and openReadOnly, with sqlite3_open_v2's flags.
  void openWith(const char* szFile, int flags);
  // Throws "Database not open" without a connection.
  void checkDB();

  sqlite3* m_pDB;
  int m_nBusyTimeoutMs;
  bool m_bNoMutex = false;
  SqlStop* m_pStop = nullptr;
};
