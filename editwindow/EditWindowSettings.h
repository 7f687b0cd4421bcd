// Settings of the edit window in the program-wide "Config.ini", section
// "EditWindow":
//   OpenWithProgram    the program that lets the user choose an editor when
//                      the desktop cannot open the file; it gets the file's
//                      path as its one argument. Empty: none.
//   EditorWaitMinutes  how long the upload step waits for the editor to let
//                      go of the file (default 30).
#pragma once

#include <cstdint>
#include <string>

struct EditWindowSettings {
  std::string openWithProgram;
  uint32_t editorWaitMs = 30u * 60u * 1000u;

  // Reads the settings; missing or unusable values keep their defaults.
  static EditWindowSettings load();
};
