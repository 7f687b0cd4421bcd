// PrintObj: lays key-value items ("key-value,") out in lines of at most 200
// characters, for one log call that lists many items.
#pragma once

#include <sstream>
#include <string>

class PrintObj {
 public:
  PrintObj();
  virtual ~PrintObj();

  // Appends the key and "-" to the pending item.
  void addKey(const std::string& key);

  // Appends the value and "," to the pending item and moves the item to the
  // output, starting a new line first when it would pass 200 characters.
  void addValue(const std::string& value);

  // Returns the output text.
  std::string str() const;

 private:
  std::ostringstream m_out;
  std::ostringstream m_item;
  unsigned m_lineLength;
};
