// The export of the program's logs for the user: the log files and the user
// data, gathered into a staging folder beside the program, packed into one
// ZIP archive named after the export and the local time, and copied into
// the folder the user chose. The export folder that holds the staging
// folder and the archive is the user's alone (mode 0700) and is removed
// when the export ends; the archive and its delivered copy have mode 0600.
#pragma once

#include <string>

// Copies everything inside the folder `source`, subfolders included, into
// the folder `target` (made, with missing parents, when needed), replacing
// files of the same names. Symbolic links are not followed. Returns 0, the
// Windows error code of the first failure, or -1000 when either path is null.
int copyFolderContents(const wchar_t* source, const wchar_t* target);

// Runs one export into the folder `targetUtf8` (empty: the archive is made
// but copied nowhere, and removed with the export folder). Returns 0 when the export ran to its end and, with a
// target, the archive was delivered; -1 when the staging folder cannot be
// made; otherwise the Windows error code of the step that failed: the log
// folder without log files (2) or not searchable, the archive not made, or
// the archive not copied to the target.
int exportLogs(const std::string& targetUtf8);
