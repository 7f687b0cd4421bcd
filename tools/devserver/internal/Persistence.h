// The lasting part of the fake cloud server's state, kept in its data folder
// across restarts: the id counter, the users, their tokens, the folders and
// files (their contents stay where they are in the data folder) and the
// members of shared spaces. Shares, trash, messages and the rest start empty.
#pragma once

#include <string>

namespace devserver {

class ServerState;

// Name of the state file inside the data folder.
extern const char* const kStateFileName;

// Writes the lasting state to `path` (a temporary file, then a rename).
// Call with the state's mutex held. Returns false and sets *error on failure.
bool saveState(const ServerState& state, const std::string& path, std::string* error);

// Replaces the lasting state with what `path` holds; content files are
// looked up in state.dataDir. Call with the state's mutex held. Returns
// false and sets *error when the file cannot be read or is damaged (the
// state is then left unchanged).
bool loadState(ServerState& state, const std::string& path, std::string* error);

}  // namespace devserver
