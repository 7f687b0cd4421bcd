// Shared set-up of the remote object, file-system manager and server-task
// tests: the fake server with one user whose token the own space holds,
// seeding helpers, a byte stream in memory and an idle transfer task.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "common/context/CredentialMgr.h"
#include "common/context/FileObjectId.h"
#include "common/transfer/TransTask.h"
#include "common/transfer/TransferBody.h"
#include "net/rest/Configure.h"
#include "tests/common/CommonTestSupport.h"
#include "tools/devserver/FileStore.h"

namespace remotetest {

using contexttest::narrow;
using contexttest::wide;

// A window of bytes in memory: uploads read it from the start, downloads
// append to it.
class MemoryStream : public TransferStream {
 public:
  explicit MemoryStream(std::string bytes = std::string()) : bytes_(std::move(bytes)) {}
  int read(unsigned length, char* target) override {
    size_t count = std::min<size_t>(length, bytes_.size() - position_);
    std::memcpy(target, bytes_.data() + position_, count);
    position_ += count;
    return static_cast<int>(count);
  }
  int write(const char* source, unsigned length) override {
    bytes_.append(source, length);
    return static_cast<int>(length);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t position_ = 0;
};

// A transfer task that is never run: its state is what the transfer's
// continue callback looks at.
class IdleTask : public TransTask {
 public:
  void run() override {}
  std::shared_ptr<st_AsyncTransDetailNode>& getDetailNode() override { return node_; }
  std::list<std::shared_ptr<ITransmitNotify>>& getNotifies() override { return notifies_; }

 private:
  std::shared_ptr<st_AsyncTransDetailNode> node_;
  std::list<std::shared_ptr<ITransmitNotify>> notifies_;
};

class RemoteFixture : public contexttest::ContextFixture {
 protected:
  void SetUp() override {
    ContextFixture::SetUp();
    startServer();
    userId = addUser("alice");
    TOKEN token;
    token.token = tokenOf(userId);
    token.lifetime = 3600;
    context = ownSpace(userId);
    installDoubles();
    context->getCredentialMgr()->setToken(token);
  }

  // Puts a test's doubles into the context before its managers are built.
  virtual void installDoubles() {}

  // Adds an account and returns its cloud user id.
  int64_t addUser(const std::string& name) {
    const int64_t id = seed().addUser(name, "secret", [&](devserver::Account& a) { a.name = name; }).cloudUserId;
    tokens_[id] = seed().issueTokens(id).token;
    return id;
  }
  std::string tokenOf(int64_t user) { return tokens_[user]; }

  int64_t addFolder(int64_t parent, const std::string& name, int64_t owner = 0) {
    return seed().addFolder(owner != 0 ? owner : userId, parent, name);
  }
  int64_t addFile(int64_t parent, const std::string& name, const std::string& content, int64_t owner = 0) {
    return seed().addFile(owner != 0 ? owner : userId, parent, name, content);
  }
  std::string contentOf(int64_t fileId) { return seed().contentOf(fileId); }
  // The live node of that name under `parent`; 0 when none.
  int64_t childId(int64_t parent, const std::string& name) { return seed().childNamed(userId, parent, name); }

  // The record of one of the user's remote nodes.
  FileObjectId remote(int64_t id, int64_t parent, const std::wstring& name, int fileType, int64_t owner = 0) {
    FileObjectId record;
    record.id = id;
    record.parentId = parent;
    record.name = name;
    record.fileType = fileType;
    record.ownerId = owner != 0 ? owner : userId;
    return record;
  }

  // Requests whose method matches and whose raw target contains `part`.
  std::vector<devserver::RecordedRequest> requestsTo(const std::string& method, const std::string& part) {
    std::vector<devserver::RecordedRequest> found;
    for (const devserver::RecordedRequest& r : server->requests())
      if ((method.empty() || r.method == method) && r.target.find(part) != std::string::npos) found.push_back(r);
    return found;
  }

  int64_t userId = 0;
  UserContext* context = nullptr;

 private:
  std::map<int64_t, std::string> tokens_;
};

}  // namespace remotetest
