// A local file whose reads and writes go through a mapping of the file, one
// short-lived view per call. The download writes its blocks this way, from
// several block threads into one file that LocalFile::create made at its
// full size. The transfer's thread opens and closes it around the block
// threads' reads and writes.
#pragma once

#include "common/transfer/LocalFile.h"
#include "foundation/ThreadAnnotations.h"
#include "platform/FileMapping.h"

class VDCOMMON_API LocalMappingFile : public LocalFile {
 public:
  LocalMappingFile(const FileObjectId& id, UserContext* context);
  ~LocalMappingFile() override;

  // Opens the file and maps it up to the cached size (set it with setInfo
  // first; a cached size of 0 maps the file's present length): read and
  // write for a non-zero `writable`, read-only for 0.
  int open(int writable) override EXCLUDES(mapMutex_);
  // Closes the mapping, then the file.
  int close() override EXCLUDES(mapMutex_);
  // Copies up to `size` bytes at `offset` out of the file, never past the
  // cached size; 0 at or after the cached size.
  int read(const int64_t& offset, int size, void* buffer) override EXCLUDES(mapMutex_);
  // Copies up to `size` bytes into the file at `offset`, never past the
  // cached size, and flushes them; 0 at or after the cached size.
  int write(const void* data, int size, const int64_t& offset) override EXCLUDES(mapMutex_);

 private:
  // Maps a view around `size` bytes at `offset` and copies between it and
  // `buffer` (into the view when `writing`).
  int copyThroughView(int64_t offset, int size, void* buffer, bool writing) REQUIRES_SHARED(mapMutex_);
  // Records `code` as the last error of a copy; returns it as failWith does.
  int copyFailed(int code) EXCLUDES(errorMutex_);

  // Open and close take it alone; reads and writes share it, so that block
  // threads copy through their own views at the same time.
  locking::SharedMutex mapMutex_;
  // Orders the failures of concurrent copies (each stores the last error);
  // it guards no member of this class.
  locking::Mutex errorMutex_;
  platform::File mapFile_ GUARDED_BY(mapMutex_);
  platform::FileMapping mapping_ GUARDED_BY(mapMutex_);
};
