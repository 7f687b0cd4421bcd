// The fingerprint of a local file sent with a pre-upload: a SHA-1 or MD5 of
// the whole file and, for MD5, an MD5 of its leading block, as lower-case
// hexadecimal text.
//
// Results: 0, -1000 for a bad argument, -8023 when the task was cancelled,
// -9201 when memory runs out, or the Windows error code of the failing file
// call (87 reported as 32).
#pragma once

#include <string>

#include "common/VDCommonExport.h"
#include "net/records/Records.h"

class CZOLTTask;

// The leading-block sizes' defaults (LowMD5Size and MiddleMD5Size of the
// configuration).
constexpr int kDefaultLowMD5Size = 256;
constexpr int kDefaultMiddleMD5Size = 262144;

// Fills `info` for the algorithm it names (0 SHA-1: the hash; 1 MD5: the
// hash, then the block digest); -1000 for any other algorithm. `task` (may be
// null) is checked for cancellation between reads.
VDCOMMON_API int computeFingerprint(FingerprintInfo& info, const std::wstring& path, CZOLTTask* task,
                                    int lowMD5Size = kDefaultLowMD5Size, int middleMD5Size = kDefaultMiddleMD5Size);

// Hashes the whole file with info.algorithm (0 SHA-1, 1 MD5) in reads of
// 4 MiB and stores the digest in info.hash. A cancelled task ends it with
// -8023 and the hash left unset.
VDCOMMON_API int hashWholeFile(const std::wstring& path, CZOLTTask* task, FingerprintInfo& info);

// Stores in info.blockMD5 the MD5 of the file's first `lowMD5Size` bytes
// when the file is larger than that, or of its first `middleMD5Size` bytes
// when it is larger than those; a file of at most `lowMD5Size` bytes keeps
// blockMD5 as it was. info.algorithm must be 1 (MD5).
VDCOMMON_API int hashLeadingBlock(const std::wstring& path, FingerprintInfo& info, int lowMD5Size = kDefaultLowMD5Size,
                                  int middleMD5Size = kDefaultMiddleMD5Size);
