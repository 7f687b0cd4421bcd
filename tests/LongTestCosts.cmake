# Read by CTest after the test lists of the binaries: the costs of the
# longest single test cases, so that on a clean build folder (no cost data of
# an earlier run yet) they start first and do not end the run alone. The
# names are those of tests that exist; CTest keeps its own measured costs
# once a run has recorded them.
foreach(entry
    "BackupKill.AKilledBackupResumesItsWalkAndUploadsAndLosesNothing=100000"
    "EngineKillTest.AKilledEngineResumesBothTransfersFromTheirPlans=50000"
    "UploadTest.FilesAbove100MiBUseFourPartThreads=50000"
    "EngineE2ETest.UploadsAndDownloadsOfAFileAndATreeArriveIntact=20000"
    "EditWindowProgramTest.EndsWithZeroAfterTheLockIsReleased=20000"
    "ParseMalformedReplies.NoReaderThrowsOrReadsOutsideTheReply=20000")
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 cost)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
endforeach()
