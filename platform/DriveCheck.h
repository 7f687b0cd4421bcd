// A check of the drive table, for the service's start.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Describes each entry of the drive table whose folder cannot be used
// (missing, not a folder), and a missing C: (which holds the service's
// configuration and log folders), each with the table's source
// (VENDREL_DRIVES, the path of drives.ini, or "the default drive table")
// and the reason. Empty when all is well.
std::vector<std::string> driveTableProblems();

}  // namespace platform
