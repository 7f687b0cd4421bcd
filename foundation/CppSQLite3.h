#pragma once
// Object layer over the SQLite 3 C interface: connections, forward-only
// queries, in-memory tables, prepared statements, formatted SQL text and a
// blob-to-text codec. Every failure is reported by throwing
// CppSQLite3Exception.

#include "foundation/FoundationExport.h"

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
  CppSQLite3Exception(const CppSQLite3Exception& other);
  CppSQLite3Exception& operator=(const CppSQLite3Exception& other);
  virtual ~CppSQLite3Exception();

  int errorCode() const { return m_errCode; }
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
  CppSQLite3Buffer();
  ~CppSQLite3Buffer();

  // Formats the text, replacing the previous one; returns it.
  const char* format(const char* fmt, ...);
  operator const char*() { return m_buf; }
  void clear();

 private:
  CppSQLite3Buffer(const CppSQLite3Buffer&);
  CppSQLite3Buffer& operator=(const CppSQLite3Buffer&);

  char* m_buf;
};

// A blob and its text encoding, which never holds a NUL byte or a single quote.
class VDFOUNDATION_API CppSQLite3Binary {
 public:
  CppSQLite3Binary();
  ~CppSQLite3Binary();

  void setBinary(const unsigned char* buf, int len);
  void setEncoded(const unsigned char* buf);
  const unsigned char* getEncoded();
  const unsigned char* getBinary();
  int getBinaryLength();
  unsigned char* allocBuffer(int len);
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
class VDFOUNDATION_API CppSQLite3Query {
 public:
  CppSQLite3Query();
  // Copying moves the statement: the source keeps none.
  CppSQLite3Query(const CppSQLite3Query& rQuery);
  CppSQLite3Query(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM = true);
  CppSQLite3Query& operator=(const CppSQLite3Query& rQuery);
  virtual ~CppSQLite3Query();

  int numFields();
  int fieldIndex(const char* szField);
  const char* fieldName(int nCol);
  const char* fieldDeclType(int nCol);
  int fieldDataType(int nCol);

  const char* fieldValue(int nField);
  const char* fieldValue(const char* szField);

  int getIntField(int nField, int nNullValue = 0);
  int getIntField(const char* szField, int nNullValue = 0);
  long long getInt64Field(int nField, long long nNullValue = 0);
  long long getInt64Field(const char* szField, long long nNullValue = 0);
  double getFloatField(int nField, double fNullValue = 0.0);
  double getFloatField(const char* szField, double fNullValue = 0.0);
  const char* getStringField(int nField, const char* szNullValue = "");
  const char* getStringField(const char* szField, const char* szNullValue = "");
  const unsigned char* getBlobField(int nField, int& nLen);
  const unsigned char* getBlobField(const char* szField, int& nLen);

  bool fieldIsNull(int nField);
  bool fieldIsNull(const char* szField);

  bool eof();
  void nextRow();
  void finalize();

 private:
  void checkVM();
  void checkIndex(int nField);

  sqlite3* m_pDB;
  sqlite3_stmt* m_pVM;
  bool m_bEof;
  int m_nCols;
  bool m_bOwnVM;
};

// The complete result of one query, held in memory.
class VDFOUNDATION_API CppSQLite3Table {
 public:
  CppSQLite3Table();
  // Copying moves the results: the source keeps none.
  CppSQLite3Table(const CppSQLite3Table& rTable);
  CppSQLite3Table(char** paszResults, int nRows, int nCols);
  CppSQLite3Table& operator=(const CppSQLite3Table& rTable);
  virtual ~CppSQLite3Table();

  int numFields();
  int numRows();
  const char* fieldName(int nCol);
  const char* fieldValue(int nField);
  const char* fieldValue(const char* szField);

  int getIntField(int nField, int nNullValue = 0);
  int getIntField(const char* szField, int nNullValue = 0);
  double getFloatField(int nField, double fNullValue = 0.0);
  double getFloatField(const char* szField, double fNullValue = 0.0);
  const char* getStringField(int nField, const char* szNullValue = "");
  const char* getStringField(const char* szField, const char* szNullValue = "");

  bool fieldIsNull(int nField);
  bool fieldIsNull(const char* szField);

  void setRow(int nRow);
  void finalize();

 private:
  void checkResults();
  int columnOf(const char* szField);

  int m_nCols;
  int m_nRows;
  int m_nCurrentRow;
  char** m_paszResults;
};

// One prepared statement with parameters, run repeatedly.
class VDFOUNDATION_API CppSQLite3Statement {
 public:
  CppSQLite3Statement();
  // Copying moves the statement: the source keeps none.
  CppSQLite3Statement(const CppSQLite3Statement& rStatement);
  CppSQLite3Statement(sqlite3* pDB, sqlite3_stmt* pVM);
  CppSQLite3Statement& operator=(const CppSQLite3Statement& rStatement);
  virtual ~CppSQLite3Statement();

  int execDML();
  CppSQLite3Query execQuery();

  void bind(int nParam, const char* szValue);
  void bind(int nParam, const int nValue);
  // 64-bit integers (ids, sizes, times) keep every bit.
  void bind(int nParam, const long long nValue);
  void bind(int nParam, const double dwValue);
  void bind(int nParam, const unsigned char* blobValue, int nLen);
  void bindNull(int nParam);

  void bind(const char* szParam, const char* szValue);
  void bind(const char* szParam, const int nValue);
  void bind(const char* szParam, const long long nValue);
  void bind(const char* szParam, const double dwValue);
  void bind(const char* szParam, const unsigned char* blobValue, int nLen);
  void bindNull(const char* szParam);

  int bindParameterIndex(const char* szParam);

  void reset();
  void finalize();

 private:
  void checkDB();
  void checkVM();

  sqlite3* m_pDB;
  sqlite3_stmt* m_pVM;
};

// One database connection with the collations "PINYIN" and "TREE".
class VDFOUNDATION_API CppSQLite3DB {
 public:
  CppSQLite3DB();
  virtual ~CppSQLite3DB();

  void open(const char* szFile);
  void close();

  int execDML(const char* szSQL);
  CppSQLite3Query execQuery(const char* szSQL);
  int execScalar(const char* szSQL, int nNullValue = 0);
  CppSQLite3Table getTable(const char* szSQL);
  CppSQLite3Statement compileStatement(const char* szSQL);
  bool tableExists(const char* szTable);

  long long lastRowId();
  void interrupt();
  void setBusyTimeout(int nMillisecs);

  int beginTransaction();
  int commitTransaction();
  int rollbackTransaction();
  bool IsAutoCommitOn();

  static const char* SQLiteVersion();
  static const char* SQLiteHeaderVersion();
  static const char* SQLiteLibraryVersion();
  static int SQLiteLibraryVersionNumber();

 private:
  CppSQLite3DB(const CppSQLite3DB& db);
  CppSQLite3DB& operator=(const CppSQLite3DB& db);

  sqlite3_stmt* compile(const char* szSQL);
  void checkDB();

  sqlite3* m_pDB;
  int m_nBusyTimeoutMs;
};
