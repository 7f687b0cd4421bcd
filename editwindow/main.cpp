// WardleEditWindow: edits one cloud file from a small dialog.
//   WardleEditWindow <file id> <owner id> <parent id> <file name> <user type>
#include <string>
#include <vector>

#include "editwindow/WardleEditWindowApp.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  CWardleEditWindowApp app;
  app.InitInstance(arguments);
  return 0;
}
