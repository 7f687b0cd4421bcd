// Helpers of the program's own tests: a child process run to its end with a
// changed environment.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tbtest {

// Runs `argv` (argv[0] a path) with the environment of this process plus
// `env` ("NAME=value" entries replace variables of that name). Returns the
// exit code; 128 + the signal when it was ended by one; -1 when it could not
// be started or did not end within `timeoutSeconds` (it is then killed).
int runChild(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSeconds = 60);

}  // namespace tbtest
