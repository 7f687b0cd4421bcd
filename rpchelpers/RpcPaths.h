// Paths at the RPC boundary. Inside, paths keep their Windows form; the UI
// of this platform names local files natively. An absolute native path
// ("/home/u/file") is turned into its Windows form through the drive table;
// any other text is taken as a Windows-form path already.
#pragma once

#include <string>

// The Windows form of a path argument; false (and `windowsPath` empty) when
// it is a native path that no drive of the table covers.
bool pathFromRpc(const std::wstring& text, std::wstring& windowsPath);
