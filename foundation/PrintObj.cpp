/*
 * Builds each item in a stream of its own and moves it whole to the output, so a wrap falls only
 * between items.
 */
#include "foundation/PrintObj.h"

namespace {
const unsigned kMaxLine = 200;
}

PrintObj::PrintObj() : m_lineLength(0) {}

PrintObj::~PrintObj() {}

void PrintObj::addKey(const std::string& key) { m_item << key << "-"; }

void PrintObj::addValue(const std::string& value) {
  m_item << value << ",";
  std::string item = m_item.str();
  unsigned length = static_cast<unsigned>(item.size());
  // With 190 characters used, an item of 15 makes 205 and opens a new line.
  if (m_lineLength + length <= kMaxLine) {
    m_lineLength += length;
  } else {
    m_out << "\n";
    m_lineLength = length;
  }
  m_out << item;
  m_item.str(std::string());
  m_item.clear();
}

std::string PrintObj::str() const { return m_out.str(); }
