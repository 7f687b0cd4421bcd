// The change-journal reader of one volume (see MFTReader.h).
#pragma once

#include <cstdint>
#include <string>

#include "extensions/backup/MFTReader.h"
#include "platform/ChangeJournal.h"

class ConfigureMgr;
class SysConfigureMgr;

class VDEXTENSIONS_API MFTReaderImpl : public MFTReader {
 public:
  // Default maximum size of the journal: 64 MiB.
  static constexpr uint64_t kDefaultMaxSize = 64ULL << 20;
  // The reasons read: data, creation, deletion, extended attributes, the new
  // name of a rename and basic information (not the old name).
  static constexpr uint32_t kReasonMask = 0xA707;
  // Size of the buffer of one read call.
  static constexpr uint32_t kReadBufferSize = 1048576;

  MFTReaderImpl(UserContext* context, const std::wstring& volume);
  ~MFTReaderImpl() override;
  MFTReaderImpl(const MFTReaderImpl&) = delete;
  MFTReaderImpl& operator=(const MFTReaderImpl&) = delete;

  int getNextUsn(int64_t& usn) override;
  int readUsnJournal(Callback callback, int64_t* usn) override;
  // Reads the changes from *usn on as readUsnJournal does, and leaves the
  // journal as it is (readUsnJournal recreates a journal whose maximum size
  // is not the configured one, once it read it): for a walk that asks what
  // changed since it began, whose position must stay valid.
  int readChangesSince(Callback callback, int64_t* usn);

  bool isReady() const { return ready_; }
  uint64_t maxSize() const { return maxSize_; }
  // The journal's lowest valid USN as queried at set-up.
  int64_t lowestValidUsn() const { return journal_.LowestValidUsn; }

 private:
  int init();
  int openVolume(wchar_t letter);
  // Logs each folder whose changes the journal cannot record, once.
  void logUnwatchedFolders();
  // With `resize`, the journal is recreated at the configured maximum size
  // after the read (see RecreateChangejournal).
  int readChangeJournal(Callback& callback, int64_t* usn, bool resize = true);
  int createChangeJournal();
  void RecreateChangejournal();
  void parseRecordV2(const uint8_t* record, std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created);
  void parseRecordV3(const uint8_t* record, std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created);
  void addNode(uint64_t id, uint64_t parent, uint32_t reason, uint32_t attributes, const char16_t* name,
               size_t nameBytes, std::list<BATaskBaseNode>& nodes, std::set<int64_t>& created);
  void writeMarkerFile();
  // Waits until the journal's deletion in progress has ended (the
  // platform's watch wakes it); an interruption of the calling backup
  // thread ends the wait with foundation::WorkerInterrupted.
  void waitDeletionEnd();

  UserContext* context_;
  ConfigureMgr* const configure_;  // the context's, for the volume's size limit
  SysConfigureMgr* const sys_;     // the context's, for the excluded attributes
  bool ready_ = false;
  std::wstring volume_;
  platform::VolumeHandle handle_;
  platform::USN_JOURNAL_DATA_V1 journal_{};
  uint64_t maxSize_ = kDefaultMaxSize;
};
