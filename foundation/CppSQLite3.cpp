#include "foundation/CppSQLite3.h"

#include "platform/Text.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sqlite3.h>

namespace {

const char* const kDatabaseNotOpen = "Database not open";
const char* const kNullVM = "Null Virtual Machine pointer";
const char* const kInvalidFieldIndex = "Invalid field index requested";
const char* const kInvalidFieldName = "Invalid field name requested";
const char* const kNullResults = "Null Results pointer";
const char* const kCannotAllocate = "Cannot allocate memory";

// Busy time-out that every new connection gets unless its owner sets another.
const int kDefaultBusyTimeoutMs = 60000;

// Throws one of the wrapper's own errors (code 1000) with a fixed text.
[[noreturn]] void throwOwn(const char* text) { throw CppSQLite3Exception(CPPSQLITE_ERROR, text, false); }

// Throws the code with the connection's current error text.
[[noreturn]] void throwWithConnectionText(int code, sqlite3* db) {
  throw CppSQLite3Exception(code, db ? sqlite3_errmsg(db) : "", false);
}

// Returns -1, 0 or 1 for the sign of a comparison result.
int signOf(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Collation "PINYIN": natural order of the two UTF-8 texts (letters without
// regard to case, runs of digits by numeric value). A text that converts to
// nothing, an empty one included, compares equal to every text.
int pinyinCompare(void*, int len1, const void* text1, int len2, const void* text2) {
  if (len1 <= 0 || len2 <= 0 || text1 == nullptr || text2 == nullptr) {
    return 0;
  }
  const std::wstring first = platform::utf8ToWide(static_cast<const char*>(text1), static_cast<size_t>(len1));
  if (first.empty()) {
    return 0;
  }
  const std::wstring second = platform::utf8ToWide(static_cast<const char*>(text2), static_cast<size_t>(len2));
  if (second.empty()) {
    return 0;
  }
  return signOf(platform::compareLogical(first.c_str(), second.c_str()));
}

// Collation "TREE": byte-wise unsigned comparison of the texts, each ending at
// its given length or at its first NUL byte, whichever comes first.
int treeCompare(void*, int len1, const void* text1, int len2, const void* text2) {
  const unsigned char* a = static_cast<const unsigned char*>(text1);
  const unsigned char* b = static_cast<const unsigned char*>(text2);
  const int n1 = a ? static_cast<int>(strnlen(reinterpret_cast<const char*>(a), len1 > 0 ? len1 : 0)) : 0;
  const int n2 = b ? static_cast<int>(strnlen(reinterpret_cast<const char*>(b), len2 > 0 ? len2 : 0)) : 0;
  const int n = n1 < n2 ? n1 : n2;
  for (int i = 0; i < n; ++i) {
    if (a[i] != b[i]) {
      return a[i] < b[i] ? -1 : 1;
    }
  }
  if (n1 == n2) {
    return 0;
  }
  return n1 < n2 ? -1 : 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// CppSQLite3Exception

CppSQLite3Exception::CppSQLite3Exception(const int errCode, const char* errMess, bool deleteMsg) : m_errCode(errCode) {
  m_errMess = sqlite3_mprintf("%s[%d]: %s", errorCodeAsString(errCode), errCode, errMess ? errMess : "");
  if (deleteMsg && errMess) {
    sqlite3_free(const_cast<char*>(errMess));
  }
}

CppSQLite3Exception::CppSQLite3Exception(const CppSQLite3Exception& other)
    : m_errCode(other.m_errCode), m_errMess(nullptr) {
  if (other.m_errMess) {
    m_errMess = sqlite3_mprintf("%s", other.m_errMess);
  }
}

CppSQLite3Exception& CppSQLite3Exception::operator=(const CppSQLite3Exception& other) {
  if (this != &other) {
    char* copy = other.m_errMess ? sqlite3_mprintf("%s", other.m_errMess) : nullptr;
    sqlite3_free(m_errMess);
    m_errMess = copy;
    m_errCode = other.m_errCode;
  }
  return *this;
}

CppSQLite3Exception::~CppSQLite3Exception() {
  if (m_errMess) {
    sqlite3_free(m_errMess);
    m_errMess = nullptr;
  }
}

// Returns the name of an SQLite primary result code or of the wrapper's code
// 1000; "UNKNOWN_ERROR" for any other value.
const char* CppSQLite3Exception::errorCodeAsString(int errCode) {
  switch (errCode) {
    case SQLITE_OK:
      return "SQLITE_OK";
    case SQLITE_ERROR:
      return "SQLITE_ERROR";
    case SQLITE_INTERNAL:
      return "SQLITE_INTERNAL";
    case SQLITE_PERM:
      return "SQLITE_PERM";
    case SQLITE_ABORT:
      return "SQLITE_ABORT";
    case SQLITE_BUSY:
      return "SQLITE_BUSY";
    case SQLITE_LOCKED:
      return "SQLITE_LOCKED";
    case SQLITE_NOMEM:
      return "SQLITE_NOMEM";
    case SQLITE_READONLY:
      return "SQLITE_READONLY";
    case SQLITE_INTERRUPT:
      return "SQLITE_INTERRUPT";
    case SQLITE_IOERR:
      return "SQLITE_IOERR";
    case SQLITE_CORRUPT:
      return "SQLITE_CORRUPT";
    case SQLITE_NOTFOUND:
      return "SQLITE_NOTFOUND";
    case SQLITE_FULL:
      return "SQLITE_FULL";
    case SQLITE_CANTOPEN:
      return "SQLITE_CANTOPEN";
    case SQLITE_PROTOCOL:
      return "SQLITE_PROTOCOL";
    case SQLITE_EMPTY:
      return "SQLITE_EMPTY";
    case SQLITE_SCHEMA:
      return "SQLITE_SCHEMA";
    case SQLITE_TOOBIG:
      return "SQLITE_TOOBIG";
    case SQLITE_CONSTRAINT:
      return "SQLITE_CONSTRAINT";
    case SQLITE_MISMATCH:
      return "SQLITE_MISMATCH";
    case SQLITE_MISUSE:
      return "SQLITE_MISUSE";
    case SQLITE_NOLFS:
      return "SQLITE_NOLFS";
    case SQLITE_AUTH:
      return "SQLITE_AUTH";
    case SQLITE_FORMAT:
      return "SQLITE_FORMAT";
    case SQLITE_RANGE:
      return "SQLITE_RANGE";
    case SQLITE_ROW:
      return "SQLITE_ROW";
    case SQLITE_DONE:
      return "SQLITE_DONE";
    case CPPSQLITE_ERROR:
      return "CPPSQLITE_ERROR";
    default:
      return "UNKNOWN_ERROR";
  }
}

// ---------------------------------------------------------------------------
// CppSQLite3Buffer

CppSQLite3Buffer::CppSQLite3Buffer() : m_buf(nullptr) {}

CppSQLite3Buffer::~CppSQLite3Buffer() { clear(); }

void CppSQLite3Buffer::clear() {
  if (m_buf) {
    sqlite3_free(m_buf);
    m_buf = nullptr;
  }
}

// Formats with sqlite3_vmprintf into a new text; returns it.
const char* CppSQLite3Buffer::format(const char* fmt, ...) {
  clear();
  va_list args;
  va_start(args, fmt);
  m_buf = sqlite3_vmprintf(fmt, args);
  va_end(args);
  return m_buf;
}

// ---------------------------------------------------------------------------
// CppSQLite3Binary

CppSQLite3Binary::CppSQLite3Binary()
    : m_buf(nullptr), m_binaryLen(0), m_bufferLen(0), m_encodedLen(0), m_encoded(false) {}

CppSQLite3Binary::~CppSQLite3Binary() { clear(); }

// Copies len raw bytes into a buffer sized for their encoding.
void CppSQLite3Binary::setBinary(const unsigned char* buf, int len) {
  unsigned char* target = allocBuffer(len);
  if (len > 0 && buf) {
    std::memcpy(target, buf, static_cast<size_t>(len));
  }
}

// Stores NUL-terminated encoded text.
void CppSQLite3Binary::setEncoded(const unsigned char* buf) {
  clear();
  const size_t len = buf ? std::strlen(reinterpret_cast<const char*>(buf)) : 0;
  m_encodedLen = static_cast<int>(len);
  m_bufferLen = m_encodedLen + 1;
  m_buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(m_bufferLen)));
  if (!m_buf) {
    throwOwn(kCannotAllocate);
  }
  if (len > 0) {
    std::memcpy(m_buf, buf, len);
  }
  m_buf[len] = 0;
  m_encoded = true;
}

// Returns the encoded text, encoding the raw bytes in place first when needed.
const unsigned char* CppSQLite3Binary::getEncoded() {
  if (!m_encoded) {
    const size_t rawLen = m_binaryLen > 0 ? static_cast<size_t>(m_binaryLen) : 0;
    unsigned char* temp = static_cast<unsigned char*>(std::malloc(rawLen > 0 ? rawLen : 1));
    if (!temp) {
      return m_buf;
    }
    if (rawLen > 0 && m_buf) {
      std::memcpy(temp, m_buf, rawLen);
    }
    m_encodedLen = encodeBinary(temp, m_binaryLen, m_buf);
    std::free(temp);
    m_encoded = true;
  }
  return m_buf;
}

// Returns the raw bytes, decoding the encoded text in place first when needed.
const unsigned char* CppSQLite3Binary::getBinary() {
  if (m_encoded) {
    m_binaryLen = decodeBinary(m_buf, m_buf);
    if (m_binaryLen == -1) {
      throwOwn("Cannot decode binary");
    }
    m_encoded = false;
  }
  return m_buf;
}

int CppSQLite3Binary::getBinaryLength() {
  getBinary();
  return m_binaryLen;
}

// Makes room for len raw bytes and their encoding; returns the buffer for the
// caller to fill.
unsigned char* CppSQLite3Binary::allocBuffer(int len) {
  clear();
  const int rawLen = len > 0 ? len : 0;
  m_binaryLen = len;
  m_bufferLen = 3 + static_cast<int>((257LL * rawLen) / 254);
  m_buf = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(m_bufferLen)));
  if (!m_buf) {
    throwOwn(kCannotAllocate);
  }
  m_encoded = false;
  return m_buf;
}

void CppSQLite3Binary::clear() {
  if (m_buf) {
    m_binaryLen = 0;
    m_bufferLen = 0;
    std::free(m_buf);
    m_buf = nullptr;
  }
}

// Encodes n bytes as text without NUL or single quote: an offset byte e, then
// each byte lowered by e, with 0, 1 and 39 written as 1 1, 1 2 and 1 3.
// Returns the encoded length before the NUL; 0 for a null input or output.
int CppSQLite3Binary::encodeBinary(const unsigned char* in, int n, unsigned char* out) {
  if (in == nullptr || out == nullptr) {
    return 0;
  }
  if (n <= 0) {
    out[0] = 'x';
    out[1] = 0;
    return 1;
  }
  int count[256] = {0};
  for (int i = 0; i < n; ++i) {
    ++count[in[i]];
  }
  int best = n;
  int e = 0;
  for (int i = 1; i < 256; ++i) {
    if (i == '\'') {
      continue;
    }
    const int cost = count[i] + count[(i + 1) & 0xff] + count[(i + '\'') & 0xff];
    if (cost < best) {
      best = cost;
      e = i;
      if (cost == 0) {
        break;
      }
    }
  }
  int j = 0;
  out[j++] = static_cast<unsigned char>(e);
  for (int i = 0; i < n; ++i) {
    const int c = (in[i] - e) & 0xff;
    if (c == 0) {
      out[j++] = 1;
      out[j++] = 1;
    } else if (c == 1) {
      out[j++] = 1;
      out[j++] = 2;
    } else if (c == '\'') {
      out[j++] = 1;
      out[j++] = 3;
    } else {
      out[j++] = static_cast<unsigned char>(c);
    }
  }
  out[j] = 0;
  return j;
}

// Decodes text made by encodeBinary into out, which may be the input itself.
// Returns the number of bytes written, 0 for a null argument, -1 when an
// escape byte is followed by anything but 1, 2 or 3.
int CppSQLite3Binary::decodeBinary(const unsigned char* in, unsigned char* out) {
  if (in == nullptr || out == nullptr) {
    return 0;
  }
  int i = 0;
  const int e = *(in++);
  int c;
  while ((c = *(in++)) != 0) {
    if (c == 1) {
      c = *(in++);
      if (c == 1) {
        c = 0;
      } else if (c == 2) {
        c = 1;
      } else if (c == 3) {
        c = '\'';
      } else {
        return -1;
      }
    }
    out[i++] = static_cast<unsigned char>((c + e) & 0xff);
  }
  return i;
}

// ---------------------------------------------------------------------------
// CppSQLite3Query

CppSQLite3Query::CppSQLite3Query() : m_pDB(nullptr), m_pVM(nullptr), m_bEof(true), m_nCols(0), m_bOwnVM(false) {}

CppSQLite3Query::CppSQLite3Query(const CppSQLite3Query& rQuery)
    : m_pDB(rQuery.m_pDB),
      m_pVM(rQuery.m_pVM),
      m_bEof(rQuery.m_bEof),
      m_nCols(rQuery.m_nCols),
      m_bOwnVM(rQuery.m_bOwnVM) {
  // The statement moves to the copy.
  const_cast<CppSQLite3Query&>(rQuery).m_pVM = nullptr;
}

CppSQLite3Query::CppSQLite3Query(sqlite3* pDB, sqlite3_stmt* pVM, bool bEof, bool bOwnVM)
    : m_pDB(pDB), m_pVM(pVM), m_bEof(bEof), m_nCols(pVM ? sqlite3_column_count(pVM) : 0), m_bOwnVM(bOwnVM) {}

CppSQLite3Query& CppSQLite3Query::operator=(const CppSQLite3Query& rQuery) {
  if (this == &rQuery) {
    return *this;
  }
  try {
    finalize();
  } catch (const CppSQLite3Exception&) {
    // A destructor or an assignment cannot report it: the statement or
    // connection is released all the same.
  } catch (const std::bad_alloc&) {
    // No memory for the failure's text: the same.
  }
  m_pDB = rQuery.m_pDB;
  m_pVM = rQuery.m_pVM;
  m_bEof = rQuery.m_bEof;
  m_nCols = rQuery.m_nCols;
  m_bOwnVM = rQuery.m_bOwnVM;
  const_cast<CppSQLite3Query&>(rQuery).m_pVM = nullptr;
  return *this;
}

CppSQLite3Query::~CppSQLite3Query() {
  try {
    finalize();
  } catch (const CppSQLite3Exception&) {
    // A destructor or an assignment cannot report it: the statement or
    // connection is released all the same.
  } catch (const std::bad_alloc&) {
    // No memory for the failure's text: the same.
  }
}

void CppSQLite3Query::checkVM() {
  if (m_pVM == nullptr) {
    throwOwn(kNullVM);
  }
}

void CppSQLite3Query::checkIndex(int nField) {
  checkVM();
  if (nField < 0 || nField > m_nCols - 1) {
    throwOwn(kInvalidFieldIndex);
  }
}

int CppSQLite3Query::numFields() {
  checkVM();
  return m_nCols;
}

// Returns the index of the first column with exactly this name.
int CppSQLite3Query::fieldIndex(const char* szField) {
  checkVM();
  if (szField) {
    for (int i = 0; i < m_nCols; ++i) {
      const char* name = sqlite3_column_name(m_pVM, i);
      if (name && std::strcmp(szField, name) == 0) {
        return i;
      }
    }
  }
  throwOwn(kInvalidFieldName);
}

const char* CppSQLite3Query::fieldName(int nCol) {
  checkIndex(nCol);
  return sqlite3_column_name(m_pVM, nCol);
}

const char* CppSQLite3Query::fieldDeclType(int nCol) {
  checkIndex(nCol);
  return sqlite3_column_decltype(m_pVM, nCol);
}

// Returns the type of the column's value: 1 integer, 2 float, 3 text, 4 blob, 5 NULL.
int CppSQLite3Query::fieldDataType(int nCol) {
  checkIndex(nCol);
  return sqlite3_column_type(m_pVM, nCol);
}

// Returns the column's value as text; null for a NULL value.
const char* CppSQLite3Query::fieldValue(int nField) {
  checkIndex(nField);
  return reinterpret_cast<const char*>(sqlite3_column_text(m_pVM, nField));
}

const char* CppSQLite3Query::fieldValue(const char* szField) { return fieldValue(fieldIndex(szField)); }

int CppSQLite3Query::getIntField(int nField, int nNullValue) {
  if (fieldDataType(nField) == SQLITE_NULL) {
    return nNullValue;
  }
  return sqlite3_column_int(m_pVM, nField);
}

int CppSQLite3Query::getIntField(const char* szField, int nNullValue) {
  return getIntField(fieldIndex(szField), nNullValue);
}

long long CppSQLite3Query::getInt64Field(int nField, long long nNullValue) {
  if (fieldDataType(nField) == SQLITE_NULL) {
    return nNullValue;
  }
  return sqlite3_column_int64(m_pVM, nField);
}

long long CppSQLite3Query::getInt64Field(const char* szField, long long nNullValue) {
  return getInt64Field(fieldIndex(szField), nNullValue);
}

double CppSQLite3Query::getFloatField(int nField, double fNullValue) {
  if (fieldDataType(nField) == SQLITE_NULL) {
    return fNullValue;
  }
  return sqlite3_column_double(m_pVM, nField);
}

double CppSQLite3Query::getFloatField(const char* szField, double fNullValue) {
  return getFloatField(fieldIndex(szField), fNullValue);
}

const char* CppSQLite3Query::getStringField(int nField, const char* szNullValue) {
  if (fieldDataType(nField) == SQLITE_NULL) {
    return szNullValue;
  }
  return reinterpret_cast<const char*>(sqlite3_column_text(m_pVM, nField));
}

const char* CppSQLite3Query::getStringField(const char* szField, const char* szNullValue) {
  return getStringField(fieldIndex(szField), szNullValue);
}

// Returns the column's bytes and stores their count in nLen.
const unsigned char* CppSQLite3Query::getBlobField(int nField, int& nLen) {
  checkIndex(nField);
  nLen = sqlite3_column_bytes(m_pVM, nField);
  return static_cast<const unsigned char*>(sqlite3_column_blob(m_pVM, nField));
}

const unsigned char* CppSQLite3Query::getBlobField(const char* szField, int& nLen) {
  return getBlobField(fieldIndex(szField), nLen);
}

bool CppSQLite3Query::fieldIsNull(int nField) { return fieldDataType(nField) == SQLITE_NULL; }

bool CppSQLite3Query::fieldIsNull(const char* szField) { return fieldIsNull(fieldIndex(szField)); }

bool CppSQLite3Query::eof() {
  checkVM();
  return m_bEof;
}

// Steps to the next row; sets the end flag after the last one. A failed step
// gives up the statement and throws.
void CppSQLite3Query::nextRow() {
  checkVM();
  const int rc = sqlite3_step(m_pVM);
  if (rc == SQLITE_DONE) {
    m_bEof = true;
  } else if (rc == SQLITE_ROW) {
    // on the new row
  } else if (m_bOwnVM) {
    const int finalRc = sqlite3_finalize(m_pVM);
    m_pVM = nullptr;
    throwWithConnectionText(finalRc, m_pDB);
  } else {
    // A borrowed statement stays with its CppSQLite3Statement.
    m_pVM = nullptr;
    throwWithConnectionText(rc, m_pDB);
  }
}

// Finalizes an owned statement; a borrowed one is left untouched.
void CppSQLite3Query::finalize() {
  if (m_pVM && m_bOwnVM) {
    const int rc = sqlite3_finalize(m_pVM);
    m_pVM = nullptr;
    if (rc != SQLITE_OK) {
      throwWithConnectionText(rc, m_pDB);
    }
  }
}

// ---------------------------------------------------------------------------
// CppSQLite3Table

CppSQLite3Table::CppSQLite3Table() : m_nCols(0), m_nRows(0), m_nCurrentRow(0), m_paszResults(nullptr) {}

CppSQLite3Table::CppSQLite3Table(const CppSQLite3Table& rTable)
    : m_nCols(rTable.m_nCols),
      m_nRows(rTable.m_nRows),
      m_nCurrentRow(rTable.m_nCurrentRow),
      m_paszResults(rTable.m_paszResults) {
  const_cast<CppSQLite3Table&>(rTable).m_paszResults = nullptr;
}

CppSQLite3Table::CppSQLite3Table(char** paszResults, int nRows, int nCols)
    : m_nCols(nCols), m_nRows(nRows), m_nCurrentRow(0), m_paszResults(paszResults) {}

CppSQLite3Table& CppSQLite3Table::operator=(const CppSQLite3Table& rTable) {
  if (this == &rTable) {
    return *this;
  }
  finalize();
  m_paszResults = rTable.m_paszResults;
  const_cast<CppSQLite3Table&>(rTable).m_paszResults = nullptr;
  m_nCols = rTable.m_nCols;
  m_nRows = rTable.m_nRows;
  m_nCurrentRow = rTable.m_nCurrentRow;
  return *this;
}

CppSQLite3Table::~CppSQLite3Table() { finalize(); }

void CppSQLite3Table::finalize() {
  if (m_paszResults) {
    sqlite3_free_table(m_paszResults);
    m_paszResults = nullptr;
  }
}

void CppSQLite3Table::checkResults() {
  if (m_paszResults == nullptr) {
    throwOwn(kNullResults);
  }
}

// Returns the index of the first column with exactly this name.
int CppSQLite3Table::columnOf(const char* szField) {
  checkResults();
  if (szField) {
    for (int i = 0; i < m_nCols; ++i) {
      if (m_paszResults[i] && std::strcmp(szField, m_paszResults[i]) == 0) {
        return i;
      }
    }
  }
  throwOwn(kInvalidFieldName);
}

int CppSQLite3Table::numFields() {
  checkResults();
  return m_nCols;
}

int CppSQLite3Table::numRows() {
  checkResults();
  return m_nRows;
}

const char* CppSQLite3Table::fieldName(int nCol) {
  checkResults();
  if (nCol < 0 || nCol > m_nCols - 1) {
    throwOwn(kInvalidFieldIndex);
  }
  return m_paszResults[nCol];
}

const char* CppSQLite3Table::fieldValue(int nField) {
  checkResults();
  if (nField < 0 || nField > m_nCols - 1) {
    throwOwn(kInvalidFieldIndex);
  }
  return m_paszResults[(m_nCurrentRow + 1) * m_nCols + nField];
}

const char* CppSQLite3Table::fieldValue(const char* szField) { return fieldValue(columnOf(szField)); }

int CppSQLite3Table::getIntField(int nField, int nNullValue) {
  if (fieldIsNull(nField)) {
    return nNullValue;
  }
  return std::atoi(fieldValue(nField));
}

int CppSQLite3Table::getIntField(const char* szField, int nNullValue) {
  return getIntField(columnOf(szField), nNullValue);
}

double CppSQLite3Table::getFloatField(int nField, double fNullValue) {
  if (fieldIsNull(nField)) {
    return fNullValue;
  }
  return std::atof(fieldValue(nField));
}

double CppSQLite3Table::getFloatField(const char* szField, double fNullValue) {
  return getFloatField(columnOf(szField), fNullValue);
}

const char* CppSQLite3Table::getStringField(int nField, const char* szNullValue) {
  if (fieldIsNull(nField)) {
    return szNullValue;
  }
  return fieldValue(nField);
}

const char* CppSQLite3Table::getStringField(const char* szField, const char* szNullValue) {
  return getStringField(columnOf(szField), szNullValue);
}

bool CppSQLite3Table::fieldIsNull(int nField) { return fieldValue(nField) == nullptr; }

bool CppSQLite3Table::fieldIsNull(const char* szField) { return fieldIsNull(columnOf(szField)); }

void CppSQLite3Table::setRow(int nRow) {
  checkResults();
  if (nRow < 0 || nRow > m_nRows - 1) {
    throwOwn("Invalid row index requested");
  }
  m_nCurrentRow = nRow;
}

// ---------------------------------------------------------------------------
// CppSQLite3Statement

CppSQLite3Statement::CppSQLite3Statement() : m_pDB(nullptr), m_pVM(nullptr) {}

CppSQLite3Statement::CppSQLite3Statement(const CppSQLite3Statement& rStatement)
    : m_pDB(rStatement.m_pDB), m_pVM(rStatement.m_pVM) {
  const_cast<CppSQLite3Statement&>(rStatement).m_pVM = nullptr;
}

CppSQLite3Statement::CppSQLite3Statement(sqlite3* pDB, sqlite3_stmt* pVM) : m_pDB(pDB), m_pVM(pVM) {}

CppSQLite3Statement& CppSQLite3Statement::operator=(const CppSQLite3Statement& rStatement) {
  if (this == &rStatement) {
    return *this;
  }
  m_pDB = rStatement.m_pDB;
  m_pVM = rStatement.m_pVM;
  const_cast<CppSQLite3Statement&>(rStatement).m_pVM = nullptr;
  return *this;
}

CppSQLite3Statement::~CppSQLite3Statement() {
  try {
    finalize();
  } catch (const CppSQLite3Exception&) {
    // A destructor or an assignment cannot report it: the statement or
    // connection is released all the same.
  } catch (const std::bad_alloc&) {
    // No memory for the failure's text: the same.
  }
}

void CppSQLite3Statement::checkDB() {
  if (m_pDB == nullptr) {
    throwOwn(kDatabaseNotOpen);
  }
}

void CppSQLite3Statement::checkVM() {
  if (m_pVM == nullptr) {
    throwOwn(kNullVM);
  }
}

// Runs the statement once and resets it; returns the rows changed. A statement
// that yields a row, or fails, throws the code that the reset returns.
int CppSQLite3Statement::execDML() {
  checkDB();
  checkVM();
  const int rc = sqlite3_step(m_pVM);
  if (rc == SQLITE_DONE) {
    const int changes = sqlite3_changes(m_pDB);
    const int resetRc = sqlite3_reset(m_pVM);
    if (resetRc != SQLITE_OK) {
      throwWithConnectionText(resetRc, m_pDB);
    }
    return changes;
  }
  const int resetRc = sqlite3_reset(m_pVM);
  throwWithConnectionText(resetRc, m_pDB);
}

// Runs the statement to its first row; the query borrows the statement.
CppSQLite3Query CppSQLite3Statement::execQuery() {
  checkDB();
  checkVM();
  const int rc = sqlite3_step(m_pVM);
  if (rc == SQLITE_DONE) {
    return CppSQLite3Query(m_pDB, m_pVM, true, false);
  }
  if (rc == SQLITE_ROW) {
    return CppSQLite3Query(m_pDB, m_pVM, false, false);
  }
  const int resetRc = sqlite3_reset(m_pVM);
  throwWithConnectionText(resetRc, m_pDB);
}

void CppSQLite3Statement::bind(int nParam, const char* szValue) {
  checkVM();
  const int rc = sqlite3_bind_text(m_pVM, nParam, szValue, -1, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    throw CppSQLite3Exception(rc, "Error binding string param", false);
  }
}

void CppSQLite3Statement::bind(int nParam, const int nValue) {
  checkVM();
  const int rc = sqlite3_bind_int(m_pVM, nParam, nValue);
  if (rc != SQLITE_OK) {
    throw CppSQLite3Exception(rc, "Error binding int param", false);
  }
}

void CppSQLite3Statement::bind(int nParam, const long long nValue) {
  checkVM();
  const int rc = sqlite3_bind_int64(m_pVM, nParam, static_cast<sqlite3_int64>(nValue));
  if (rc != SQLITE_OK) {
    throw CppSQLite3Exception(rc, "Error binding int64 param", false);
  }
}

void CppSQLite3Statement::bind(int nParam, const double dValue) {
  checkVM();
  const int rc = sqlite3_bind_double(m_pVM, nParam, dValue);
  if (rc != SQLITE_OK) {
    throw CppSQLite3Exception(rc, "Error binding double param", false);
  }
}

void CppSQLite3Statement::bind(int nParam, const unsigned char* blobValue, int nLen) {
  checkVM();
  const int rc = sqlite3_bind_blob(m_pVM, nParam, blobValue, nLen, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) {
    throw CppSQLite3Exception(rc, "Error binding blob param", false);
  }
}

void CppSQLite3Statement::bindNull(int nParam) {
  checkVM();
  const int rc = sqlite3_bind_null(m_pVM, nParam);
  if (rc != SQLITE_OK) {
    throw CppSQLite3Exception(rc, "Error binding NULL param", false);
  }
}

void CppSQLite3Statement::bind(const char* szParam, const char* szValue) { bind(bindParameterIndex(szParam), szValue); }

void CppSQLite3Statement::bind(const char* szParam, const int nValue) { bind(bindParameterIndex(szParam), nValue); }

void CppSQLite3Statement::bind(const char* szParam, const long long nValue) {
  bind(bindParameterIndex(szParam), nValue);
}

void CppSQLite3Statement::bind(const char* szParam, const double dValue) { bind(bindParameterIndex(szParam), dValue); }

void CppSQLite3Statement::bind(const char* szParam, const unsigned char* blobValue, int nLen) {
  bind(bindParameterIndex(szParam), blobValue, nLen);
}

void CppSQLite3Statement::bindNull(const char* szParam) { bindNull(bindParameterIndex(szParam)); }

// Returns the index of the named parameter (prefix character included).
int CppSQLite3Statement::bindParameterIndex(const char* szParam) {
  checkVM();
  const int index = szParam ? sqlite3_bind_parameter_index(m_pVM, szParam) : 0;
  if (index == 0) {
    char* text = sqlite3_mprintf("Parameter '%s' is not valid for this statement", szParam ? szParam : "");
    throw CppSQLite3Exception(CPPSQLITE_ERROR, text, true);
  }
  return index;
}

void CppSQLite3Statement::reset() {
  if (m_pVM) {
    const int rc = sqlite3_reset(m_pVM);
    if (rc != SQLITE_OK) {
      throwWithConnectionText(rc, m_pDB);
    }
  }
}

// Finalizes the statement; it is dropped even when finalizing fails.
void CppSQLite3Statement::finalize() {
  if (m_pVM) {
    const int rc = sqlite3_finalize(m_pVM);
    m_pVM = nullptr;
    if (rc != SQLITE_OK) {
      throwWithConnectionText(rc, m_pDB);
    }
  }
}

// ---------------------------------------------------------------------------
// CppSQLite3DB

CppSQLite3DB::CppSQLite3DB() : m_pDB(nullptr), m_nBusyTimeoutMs(kDefaultBusyTimeoutMs) {}

CppSQLite3DB::~CppSQLite3DB() {
  try {
    close();
  } catch (const CppSQLite3Exception&) {
    // A destructor or an assignment cannot report it: the statement or
    // connection is released all the same.
  } catch (const std::bad_alloc&) {
    // No memory for the failure's text: the same.
  }
}

// Opens the database file, registers the collations "PINYIN" and "TREE" and
// applies the busy time-out. The handle is kept even when a step fails.
void CppSQLite3DB::open(const char* szFile) { openWith(szFile, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }

void CppSQLite3DB::openReadOnly(const char* szFile) {
  openWith(szFile, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
}

namespace {

// SQLite keeps statistics of its memory (sqlite3_memory_used and the like,
// which nothing here reads) under one process-wide mutex that every one of
// its allocations takes: a walk's writer, which binds a text and steps for
// every row, took it several times a row. They are switched off before the
// first connection opens (once SQLite is set up, the call changes nothing).
void withoutMemoryStatistics() {
  static const int once = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  (void)once;
}

}  // namespace

void CppSQLite3DB::openWith(const char* szFile, int flags) {
  withoutMemoryStatistics();
  if (m_bNoMutex) flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(szFile, &m_pDB, flags, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_collation(m_pDB, "PINYIN", SQLITE_UTF8, nullptr, pinyinCompare);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_create_collation(m_pDB, "TREE", SQLITE_UTF8, nullptr, treeCompare);
  }
  if (rc == SQLITE_OK) {
    rc = sqlite3_busy_timeout(m_pDB, m_nBusyTimeoutMs);
  }
  if (rc != SQLITE_OK) {
    throwWithConnectionText(rc, m_pDB);
  }
  if (m_pStop != nullptr) m_pStop->attach(m_pDB);
}

// Closes the connection; throws and keeps it when SQLite refuses.
void CppSQLite3DB::close() {
  if (m_pDB) {
    if (m_pStop != nullptr) m_pStop->detach(m_pDB);
    if (sqlite3_close(m_pDB) == SQLITE_OK) {
      m_pDB = nullptr;
    } else {
      if (m_pStop != nullptr) m_pStop->attach(m_pDB);
      throwOwn("Unable to close database");
    }
  }
}

namespace {

// SQLite's progress handler of a connection given a stop: a non-zero answer
// ends the running statement with SQLITE_INTERRUPT.
int stopRaised(void* stop) { return static_cast<const SqlStop*>(stop)->raised() ? 1 : 0; }

// Steps of SQLite's machine between two looks at the stop.
const int kStopLookSteps = 1000;

}  // namespace

void SqlStop::raise() {
  raised_.store(true);
  locking::MutexLock guard(mutex_);
  for (sqlite3* db : attached_) sqlite3_interrupt(db);
}

void SqlStop::attach(sqlite3* db) {
  sqlite3_progress_handler(db, kStopLookSteps, stopRaised, this);
  locking::MutexLock guard(mutex_);
  attached_.insert(db);
}

void SqlStop::detach(sqlite3* db) {
  {
    locking::MutexLock guard(mutex_);
    attached_.erase(db);
  }
  sqlite3_progress_handler(db, 0, nullptr, nullptr);
}

void CppSQLite3DB::checkDB() {
  if (m_pDB == nullptr) {
    throwOwn(kDatabaseNotOpen);
  }
}

// Runs every statement of the text; returns the rows changed.
int CppSQLite3DB::execDML(const char* szSQL) {
  checkDB();
  char* errMess = nullptr;
  const int rc = sqlite3_exec(m_pDB, szSQL, nullptr, nullptr, &errMess);
  if (rc == SQLITE_OK) {
    return sqlite3_changes(m_pDB);
  }
  throw CppSQLite3Exception(rc, errMess, true);
}

// Prepares the first statement of the text.
sqlite3_stmt* CppSQLite3DB::compile(const char* szSQL) {
  checkDB();
  sqlite3_stmt* pVM = nullptr;
  const int rc = sqlite3_prepare_v2(m_pDB, szSQL, -1, &pVM, nullptr);
  if (rc != SQLITE_OK) {
    throwWithConnectionText(rc, m_pDB);
  }
  return pVM;
}

// Prepares the first statement of the text and steps to its first row.
CppSQLite3Query CppSQLite3DB::execQuery(const char* szSQL) {
  sqlite3_stmt* pVM = compile(szSQL);
  const int rc = sqlite3_step(pVM);
  if (rc == SQLITE_DONE) {
    return CppSQLite3Query(m_pDB, pVM, true, true);
  }
  if (rc == SQLITE_ROW) {
    return CppSQLite3Query(m_pDB, pVM, false, true);
  }
  const int finalRc = sqlite3_finalize(pVM);
  throwWithConnectionText(finalRc, m_pDB);
}

// Returns the first column of the first row as an integer, or nNullValue when
// it is NULL.
int CppSQLite3DB::execScalar(const char* szSQL, int nNullValue) {
  CppSQLite3Query q = execQuery(szSQL);
  if (q.eof() || q.numFields() < 1) {
    throwOwn("Invalid scalar query");
  }
  return q.getIntField(0, nNullValue);
}

// Returns the whole result of the query, held in memory.
CppSQLite3Table CppSQLite3DB::getTable(const char* szSQL) {
  checkDB();
  char* errMess = nullptr;
  char** results = nullptr;
  int rows = 0;
  int cols = 0;
  const int rc = sqlite3_get_table(m_pDB, szSQL, &results, &rows, &cols, &errMess);
  if (rc == SQLITE_OK) {
    return CppSQLite3Table(results, rows, cols);
  }
  throw CppSQLite3Exception(rc, errMess, true);
}

CppSQLite3Statement CppSQLite3DB::compileStatement(const char* szSQL) {
  sqlite3_stmt* pVM = compile(szSQL);
  return CppSQLite3Statement(m_pDB, pVM);
}

// True when a table of that name exists. The name is quoted into the SQL.
bool CppSQLite3DB::tableExists(const char* szTable) {
  checkDB();
  CppSQLite3Buffer sql;
  sql.format("select count(*) from sqlite_master where type='table' and name=%Q", szTable);
  if (static_cast<const char*>(sql) == nullptr) {
    throw CppSQLite3Exception(SQLITE_NOMEM, "out of memory", false);
  }
  return execScalar(sql) > 0;
}

long long CppSQLite3DB::lastRowId() { return m_pDB ? sqlite3_last_insert_rowid(m_pDB) : 0; }

void CppSQLite3DB::interrupt() {
  if (m_pDB) {
    sqlite3_interrupt(m_pDB);
  }
}

// Stores the busy time-out and applies it to an open connection.
void CppSQLite3DB::setBusyTimeout(int nMillisecs) {
  m_nBusyTimeoutMs = nMillisecs;
  if (m_pDB) {
    sqlite3_busy_timeout(m_pDB, m_nBusyTimeoutMs);
  }
}

int CppSQLite3DB::beginTransaction() { return execDML("begin transaction;"); }

int CppSQLite3DB::commitTransaction() { return execDML("commit transaction;"); }

// Rolls back the open transaction; returns 1 instead of throwing on failure.
int CppSQLite3DB::rollbackTransaction() {
  try {
    return execDML("rollback transaction;");
  } catch (const CppSQLite3Exception&) {
    return 1;
  }
}

bool CppSQLite3DB::IsAutoCommitOn() {
  checkDB();
  return sqlite3_get_autocommit(m_pDB) != 0;
}

const char* CppSQLite3DB::SQLiteVersion() { return "3.13.0"; }

const char* CppSQLite3DB::SQLiteHeaderVersion() { return SQLiteVersion(); }

const char* CppSQLite3DB::SQLiteLibraryVersion() { return sqlite3_libversion(); }

int CppSQLite3DB::SQLiteLibraryVersionNumber() { return sqlite3_libversion_number(); }
