// VDThriftService: the transfer lists the UI polls (transferring, transferred
// and the failed files of one task) and the operations on tasks (delete,
// pause, resume), with the thread that cancels the deleted uploads in parts
// on the server.
#include <malloc.h>

#include <atomic>
#include <charconv>
#include <cstring>
#include <ctime>
#include <list>
#include <memory>
#include <set>
#include <vector>

#include <boost/thread/locks.hpp>
#include <json/value.h>

#include "common/context/NotifyMgr.h"
#include "common/context/UserContext.h"
#include "common/context/UserInfoMgr.h"
#include "common/transfer/AsyncTaskMgr.h"
#include "common/transfer/AsyncTaskMgrImpl.h"
#include "common/transfer/TransRootTable.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/TimeValue.h"
#include "foundation/Utility.h"
#include "transboost/ErrorConfMgr.h"
#include "transboost/ServiceTrace.h"
#include "transboost/VendrelTransThriftService.h"
#include "rpchelpers/JsonArgs.h"
#include "rpchelpers/JsonTextWriter.h"
#include "rpchelpers/LanguageConf.h"
#include "rpchelpers/RpcPoolServer.h"

namespace {

const char* const kLogCategory = "VendrelThransService";

// The folder part of a local path: the length of the text before its last
// "\" (the whole text when it has none).
size_t folderLength(const std::wstring& path) {
  const size_t last = path.rfind(L'\\');
  return last == std::wstring::npos ? path.size() : last;
}

// A path as the UI shows it: its "\" written as "/".
void writePath(JsonTextWriter& json, const char* name, const std::wstring& path, size_t length) {
  json.key(name).value(path.data(), length, WideForm::Slashed);
}

// The text the UI shows for a failed task or file of the task type.
std::wstring failureText(int code, int taskType) {
  std::wstring text;
  if (taskType == ATT_Upload) {
    text = getLocalString(L"transtask_status_uploaded");
  } else if (taskType == ATT_Download) {
    text = getLocalString(L"transtask_status_downloaded");
  }
  ErrorConfMgr* errors = ErrorConfMgrImpl::getInstance();
  text +=
      getLocalString(L"transtask_status_failed") + L":" + std::to_wstring(code) + L" " + errors->getDescription(code);
  const std::wstring advice = errors->getAdvice(code);
  if (!advice.empty()) text += L" " + advice;
  return text;
}

// The failure texts of one list reply: each text reads the language file,
// so a list of many failed tasks makes each (code, task type) text once.
class FailureTexts {
 public:
  const std::wstring& of(int code, int taskType) {
    auto key = std::make_pair(code, taskType);
    auto it = texts_.find(key);
    if (it == texts_.end()) it = texts_.emplace(key, failureText(code, taskType)).first;
    return it->second;
  }

  // The same text as a JSON string, quotes included.
  const std::string& jsonOf(int code, int taskType) {
    auto key = std::make_pair(code, taskType);
    auto it = jsonTexts_.find(key);
    if (it == jsonTexts_.end()) {
      const std::wstring& text = of(code, taskType);
      std::string json;
      appendJsonWide(json, text.data(), text.size());
      it = jsonTexts_.emplace(key, std::move(json)).first;
    }
    return it->second;
  }

 private:
  std::map<std::pair<int, int>, std::wstring> texts_;
  std::map<std::pair<int, int>, std::string> jsonTexts_;
};

std::wstring localTimeText(int64_t unixSeconds) { return TimeValue(unixSeconds, TimeValue::UnixSeconds).toString(); }

// What the items of one reply share: the moment of the call, as a number
// and as the local time text (JSON, quotes included).
struct ListMoment {
  ListMoment() : now(static_cast<int64_t>(std::time(nullptr))) {
    const std::string text = Utility::wideToUtf8(localTimeText(now));
    appendJsonString(nowText, text);
  }
  int64_t now;
  std::string nowText;
};

// Bytes an item of the transferring list usually takes besides its fixed
// part and the time text (the members from "status" on, short numbers,
// "Transing"). The reply is reserved with this and grows only for long
// numbers or failure texts: a reserve near the reply's real size lets the
// allocator reuse the memory of the previous reply (up to 32 MiB glibc keeps
// freed blocks in the heap) instead of mapping and faulting in fresh pages on
// every call.
constexpr size_t kTaskTailBytes = 160;

// The memory that building a long list takes (its records, the reply) is
// kept by the allocator and reused by the next call. Giving it back on every
// call would make each call fault it in again; it is given back when the
// list has shrunk to less than half of the longest one since the last time.
constexpr size_t kTrimReplyBytes = 4 << 20;
std::atomic<size_t> g_longestReply{0};

void trimAfterShrink(std::string& reply) {
  const size_t replyBytes = reply.size();
  size_t longest = g_longestReply.load();
  while (replyBytes > longest && !g_longestReply.compare_exchange_weak(longest, replyBytes)) {
  }
  if (longest >= kTrimReplyBytes && replyBytes < longest / 2 && g_longestReply.compare_exchange_strong(longest, 0)) {
    // The reply was written into the memory of the longest one: it leaves
    // that memory, which goes back with the rest.
    reply.shrink_to_fit();
    dropRpcReplySpare();
    malloc_trim(0);
  }
}

void appendNumber(std::string& out, int64_t number) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.append(digits, static_cast<size_t>(end - digits));
}

// The part of a transferring-list item that a task never changes: from the
// opening brace to the group id. The engine keeps it with the task's listing
// (TransRootTable::readListing), so a list call only copies it.
void writeTaskHead(const st_AsyncTransRootNode& task, std::string& out) {
  out += "{\"source\":";
  if (task.type == ATT_Upload) {
    appendJsonWide(out, task.source.data(), folderLength(task.source), WideForm::Slashed);
  } else {
    appendJsonWide(out, task.parent.data(), task.parent.size(), WideForm::Slashed);
  }
  out += ",\"name\":";
  appendJsonWide(out, task.name.data(), task.name.size());
  out += ",\"type\":";
  appendNumber(out, task.type);
  out += ",\"filetype\":";
  appendNumber(out, task.fileType);
  out += ",\"transid\":";
  appendJsonWide(out, task.groupId.data(), task.groupId.size(), WideForm::UpperAscii);
}

// Writes into room made beforehand (see writeTaskItem).
class RoomWriter {
 public:
  explicit RoomWriter(char* at) : at_(at) {}
  template <size_t N>
  RoomWriter& text(const char (&literal)[N]) {
    return bytes(literal, N - 1);
  }
  RoomWriter& bytes(const char* data, size_t size) {
    if (size != 0) std::memcpy(at_, data, size);
    at_ += size;
    return *this;
  }
  RoomWriter& bytes(const std::string& data) { return bytes(data.data(), data.size()); }
  RoomWriter& number(int64_t value) {
    at_ = std::to_chars(at_, at_ + kNumberBytes, value).ptr;
    return *this;
  }
  char* at() const { return at_; }

  static constexpr size_t kNumberBytes = 20;

 private:
  char* at_;
};

// The longest item besides its head, the failure text and the time text:
// the member names and marks and seven numbers.
constexpr size_t kTailRoom = 128 + 7 * RoomWriter::kNumberBytes;

// One item of the transferring list: `head` (the part a task never
// changes, from the opening brace to the group id) unless it is already
// written, then the values that change, the failure text and the moment of
// the call. Room for the longest such item is made once and the unused part
// cut off again, instead of growing the reply member by member.
void writeTaskItem(std::string& out, const char* head, size_t headSize, const TransRootTable::ListedTask& task,
                   const ListMoment& moment, FailureTexts& failures) {
  static const std::string kTransing = "\"Transing\"";
  const std::string& message = task.errorCode != 0 ? failures.jsonOf(task.errorCode, task.type) : kTransing;
  const size_t start = out.size();
  out.resize(start + headSize + kTailRoom + message.size() + moment.nowText.size());
  RoomWriter w(&out[start]);
  w.bytes(head, headSize)
      .text(",\"status\":")
      .number(task.status)
      .text(",\"statusEx\":")
      .number(task.statusEx)
      .text(",\"userid\":")
      .number(task.userId)
      .text(",\"usertype\":")
      .number(task.userType)
      .text(",\"size\":")
      .number(task.size)
      .text(",\"transedsize\":")
      .number(task.transedSize)
      .text(",\"errormsg\":")
      .bytes(message)
      .text(",\"timestamp\":")
      .number(moment.now)
      .text(",\"transtime\":")
      .bytes(moment.nowText)
      .text("}");
  out.resize(static_cast<size_t>(w.at() - out.data()));
}

// The changing values of a task record, as the listing hands them out.
TransRootTable::ListedTask listedValues(const st_AsyncTransRootNode& task) {
  TransRootTable::ListedTask values{};
  values.type = task.type;
  values.status = task.status;
  values.statusEx = task.statusEx;
  values.userId = task.userId;
  values.userType = task.userType;
  values.size = task.size;
  values.transedSize = task.transedSize;
  values.errorCode = task.errorCode;
  return values;
}

void writeCompleted(JsonTextWriter& json, const st_AsyncTransCompleteNode& task) {
  json.beginObject();
  writePath(json, "source", task.parent, task.parent.size());
  json.member("name", task.name)
      .member("type", task.type)
      .member("filetype", task.fileType)
      .key("transid")
      .value(task.groupId.data(), task.groupId.size(), WideForm::UpperAscii)
      .member("status", 4)
      .member("statusEx", 0)
      .member("userid", task.userId)
      .member("usertype", task.userType)
      .member("size", task.size)
      .member("transedsize", task.size)
      .member("errormsg", "Success")
      .member("timestamp", task.completeTime)
      .member("transtime", localTimeText(task.completeTime))
      .endObject();
}

void writeErrorEntry(JsonTextWriter& json, const st_AsyncTransDetailNode& entry, FailureTexts& failures) {
  const int rootType = entry.rootNode ? entry.rootNode->type : 0;
  json.beginObject();
  if (rootType == ATT_Upload) {
    writePath(json, "source", entry.source, folderLength(entry.source));
  } else {
    writePath(json, "source", entry.parent, entry.parent.size());
  }
  json.member("name", entry.name)
      .member("type", rootType)
      .member("filetype", entry.fileType)
      .member("status", entry.status)
      .member("statusEx", entry.statusEx)
      .member("size", entry.size)
      .member("errormsg", failures.of(entry.errorCode, rootType))
      .endObject();
}

// The whole list: offset 0, no limit.
TaskPage wholeList() {
  TaskPage page;
  page.offset = 0;
  page.limit = -1;
  return page;
}

}  // namespace

// The uploads, then the downloads, each in the order the tasks were recorded.
// An engine of this program keeps them listed in memory (the fixed part of
// every item written once, the changing values updated with the rows), so a
// call writes the reply without reading the task table; any other engine is
// read through getTasks.
void VendrelTransThriftService::GetTransferringList(std::string& _return) {
  // A long list is written into the memory of the last long reply, already
  // mapped, instead of a fresh block whose every page faults.
  std::string text;
  takeRpcReplySpare(text);
  text = "{\"tasklist\":[";
  if (AsyncTaskMgr* engine = transferEngine()) {
    const ListMoment moment;
    FailureTexts failures;
    bool first = true;
    auto separate = [&] {
      if (!first) text.push_back(',');
      first = false;
    };
    int rc = RC_FAILED;
    if (auto* own = dynamic_cast<AsyncTaskMgrImpl*>(engine)) {
      rc = own->readTaskListing(
          &writeTaskHead, {ATT_Upload, ATT_Download},
          [&](size_t headBytes, size_t count) {
            text.reserve(text.size() + headBytes + count * (kTaskTailBytes + moment.nowText.size()) + 2);
          },
          [&](const TransRootTable::ListedTask& task) {
            separate();
            writeTaskItem(text, task.head, task.headSize, task, moment, failures);
          });
    }
    if (rc != RC_OK) {
      text.resize(std::strlen("{\"tasklist\":["));
      first = true;
      std::list<std::shared_ptr<st_AsyncTransRootNode>> lists[2];
      const int types[2] = {static_cast<int>(ATT_Upload), static_cast<int>(ATT_Download)};
      for (int i = 0; i < 2; ++i) {
        TaskPage page = wholeList();
        if (engine->getTasks(types[i], lists[i], &page) != 0) lists[i].clear();
      }
      for (const auto& tasks : lists) {
        for (const auto& task : tasks) {
          if (!task) continue;
          separate();
          writeTaskHead(*task, text);
          writeTaskItem(text, nullptr, 0, listedValues(*task), moment, failures);
        }
      }
    }
  }
  text += "]}";
  _return = std::move(text);
  trimAfterShrink(_return);
  // Tens of MB for a long queue: sent as it stands, not copied again.
  donateRpcReply(_return);
}

void VendrelTransThriftService::GetTransferredList(std::string& _return) {
  _return.clear();
  if (currentContext() == nullptr) return;
  JsonTextWriter json;
  json.beginObject().key("tasklist").beginArray();
  if (AsyncTaskMgr* engine = transferEngine()) {
    std::list<std::shared_ptr<st_AsyncTransCompleteNode>> tasks;
    TaskPage page = wholeList();
    if (engine->getHistoricalTasks(tasks, &page) == 0) {
      for (const auto& task : tasks) {
        if (task) writeCompleted(json, *task);
      }
    }
  }
  json.endArray().endObject();
  _return = json.take();
}

void VendrelTransThriftService::GetTransErrorList(std::string& _return, const std::string& groupId) {
  _return.clear();
  if (currentContext() == nullptr) return;
  AsyncTaskMgr* engine = transferEngine();
  if (engine == nullptr) return;
  std::list<std::shared_ptr<st_AsyncTransDetailNode>> entries;
  TaskPage page = wholeList();
  if (engine->getErrorTasks(Utility::ansiToWide(groupId), entries, &page) != 0 || entries.empty()) return;
  JsonTextWriter json;
  json.beginObject().member("totalcounts", static_cast<int64_t>(entries.size())).key("errorlist").beginArray();
  FailureTexts failures;
  for (const auto& entry : entries) {
    if (entry) writeErrorEntry(json, *entry, failures);
  }
  json.endArray().endObject();
  _return = json.take();
}

int32_t VendrelTransThriftService::OperateTransTask(const std::string& operateJson) {
  const char* const function = "VendrelTransThriftService::OperateTransTask";
  transboost::TraceObject trace(kLogCategory, "VendrelTransThriftService::OperateTransTask!");
  UserContext* context = currentContext();
  VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::OperateTransTask:operainfo:%s,usercontext:%x",
            operateJson.c_str(), static_cast<unsigned>(reinterpret_cast<uintptr_t>(context)));
  if (context == nullptr) return -1;
  if (operateJson.empty()) return RC_INVALID_PARAM;
  VD_LOG_AS(function, LEVEL_EVENT, -1, "VendrelTransThriftService::OperateTransTask:parse:start!");
  Json::Value root;
  if (!jsonargs::parse(operateJson, root)) return -1;
  std::string operate;
  int operateType = 0;
  int isAll = 0;
  jsonargs::readString(root, "operate", operate);
  jsonargs::readInt(root, "operatetype", operateType);
  jsonargs::readInt(root, "isall", isAll);
  std::set<std::wstring> groups;
  std::vector<DELUPLOADTRANS> records;
  const Json::Value& list = root["tasklist"];
  if (list.isArray()) {
    for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
      const Json::Value& item = list[i];
      DELUPLOADTRANS record;
      jsonargs::readInt(item, "type", record.type);
      jsonargs::readWString(item, "transid", record.transid);
      groups.insert(record.transid);
      records.push_back(record);
    }
  }
  VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::OperateTransTask:parse end!:op:%s", operate.c_str());
  const std::string op = Utility::toLower(operate);
  AsyncTaskMgr* engine = transferEngine();
  if (engine == nullptr) return 0;

  if (op == "delete") {
    if (operateType == 1) {
      if (isAll > 0) {
        engine->deleteHistoricalTask();
      } else {
        for (const std::wstring& group : groups) engine->deleteHistoricalTask(Utility::toUpperW(group));
      }
    } else if (operateType == 0) {
      for (const std::wstring& group : groups) {
        VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::OperateTransTask:delete:%s",
                  Utility::wideToAnsi(group).c_str());
        engine->deleteTask(Utility::toUpperW(group));
      }
      startUploadDeletion(std::move(records));
    }
  } else if ((op == "pause" || op == "resume") && operateType == 0) {
    const bool pause = op == "pause";
    if (isAll > 0) {
      if (pause) {
        VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::OperateTransTask:pause all!");
        engine->pauseTask(ATT_Upload | ATT_Download);
      } else {
        engine->resumeTask(ATT_Upload | ATT_Download);
      }
    } else {
      for (const std::wstring& group : groups) {
        if (pause) {
          VD_LOG_AS(function, LEVEL_EVENT, 0, "VendrelTransThriftService::OperateTransTask:pause:%s",
                    Utility::wideToAnsi(group).c_str());
          engine->pauseTask(Utility::toUpperW(group));
        } else {
          engine->resumeTask(Utility::toUpperW(group));
        }
      }
    }
  }
  return 0;
}

void VendrelTransThriftService::startUploadDeletion(std::vector<DELUPLOADTRANS> records) {
  locking::MutexLock lock(deletionThreadsLock_);
  for (auto it = deletionThreads_.begin(); it != deletionThreads_.end();) {
    if (it->ended->load()) {
      it->thread.join();
      it = deletionThreads_.erase(it);
    } else {
      ++it;
    }
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  DeletionThread deletion;
  deletion.ended = ended;
  deletion.thread = boost::thread([this, ended, records = std::move(records)]() mutable {
    DelUploadTaskThread(std::move(records));
    ended->store(true);
  });
  deletionThreads_.push_back(std::move(deletion));
}

void VendrelTransThriftService::DelUploadTaskThread(std::vector<DELUPLOADTRANS> records) {
  VD_LOG_AS("VendrelTransThriftService::DelUploadTaskThread", LEVEL_EVENT, 0,
            "VendrelTransThriftService::DelUploadTaskThread");
  UserContext* startContext = nullptr;
  {
    boost::shared_lock<boost::shared_mutex> guard(session_->lock);
    startContext = session_->context;
  }
  if (startContext == nullptr) return;
  for (const DELUPLOADTRANS& record : records) {
    // The user may log out meanwhile: each step runs only while the user of
    // the thread's start is still the logged-in one.
    boost::shared_lock<boost::shared_mutex> guard(session_->lock);
    UserContext* context = session_->context;
    if (context != startContext) return;
    NotifyMgr* notifyMgr = context->getNotifyMgr();
    if (notifyMgr == nullptr) return;
    std::vector<PartUploadItem> partUploads;
    notifyMgr->getPartUploads(partUploads);
    if (record.type != ATT_Upload) continue;
    // The engine takes group ids in any letter case (it upper-cases them).
    const std::wstring group = Utility::toUpperW(record.transid);
    for (const PartUploadItem& entry : partUploads) {
      if (Utility::toUpperW(entry.groupId) != group) continue;
      if (UserInfoMgr* userInfoMgr = context->getUserInfoMgr()) userInfoMgr->partUploadCancel(entry.uploadAddress);
      notifyMgr->removePartUpload(entry.uploadAddress, false);
      break;
    }
  }
}
