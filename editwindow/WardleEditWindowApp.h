// The edit window's application: reads the five values of the command line
// (file id, owner id, parent id, file name, user type), starts the program's
// log beside the program and runs the dialog until it closes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "editwindow/EditTaskParams.h"

class CWardleEditWindowApp {
 public:
  // Runs the program with `arguments` (the program path first). Returns
  // false: the program ends when the dialog has closed (or at once, when the
  // arguments are too few).
  bool InitInstance(const std::vector<std::string>& arguments);

  // Reads the five values from arguments 1 to 5: each number from the start
  // of its argument (leading blanks, an optional sign, digits up to the first
  // other character), the name unchanged.
  static EditTaskParams ParseArguments(const std::vector<std::string>& arguments);
};
