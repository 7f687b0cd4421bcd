// Which cloud server the service talks to: the value of [NETWORK]
// StorageServerURL in the program-wide Config.ini beside the program. The
// service says it at start (console and log), and a login attempted without
// one says why it cannot reach a server.
#pragma once

#include <string>

namespace transboost {

// The server setting as the service reads it.
struct ServerSetting {
  std::wstring url;         // empty when the key is missing or empty
  std::string configFile;   // the program-wide Config.ini, native path
  bool configFileExists = false;
  std::wstring caPath;      // [NETWORK] CAPath, empty when not set
};

// Reads the setting from the program-wide Config.ini.
ServerSetting readServerSetting();

// One line (without line end) that names the server, or says that
// "[NETWORK] StorageServerURL" is not set and in which file:
//   "server: <url> ([NETWORK] StorageServerURL in <file>)"
//   "no server: [NETWORK] StorageServerURL is not set in <file>; every login fails until it is"
//   "no server: <file> does not exist; it must set [NETWORK] StorageServerURL"
std::string describeServerSetting(const ServerSetting& setting);

// Empty when [NETWORK] CAPath is not set or names a file; otherwise one line
// saying that the file it names does not exist and that the system's
// certificate store checks the server instead.
std::string describeMissingCaFile(const ServerSetting& setting);

// The reason a login cannot reach a server, for the log: empty when
// `serverUrl` is set; otherwise "[NETWORK] StorageServerURL is not set in
// <file>", or "<file> does not exist", for the Windows-form path `configFile`.
std::string missingServerReason(const std::wstring& serverUrl, const std::wstring& configFile);

}  // namespace transboost
