// Fixture of the file, folder, upload, download, lock and sync tests: the
// account fixture with one logged-in user ("alice"), a client holding her
// token, and helpers that prepare and inspect the fake server's file store.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "net/records/JsonParser.h"
#include "net/records/Records.h"
#include "net/rest/RestClient.h"
#include "test_login_support.h"
#include "tools/devserver/FileStore.h"

namespace filestest {

class FileFixture : public logintest::AccountFixture {
 protected:
  void SetUp() override {
    logintest::AccountFixture::SetUp();
    alice = addUser("alice", "secret").cloudUserId;
    aliceToken = tokensOf(alice).token;
    rest = client(aliceToken);
  }

  void TearDown() override {
    rest.reset();
    logintest::AccountFixture::TearDown();
  }

  int64_t addFolder(int64_t parent, const std::string& name, int64_t owner = 0) {
    return seed().addFolder(owner != 0 ? owner : alice, parent, name);
  }

  int64_t addFile(int64_t parent, const std::string& name, const std::string& content, int64_t owner = 0) {
    return seed().addFile(owner != 0 ? owner : alice, parent, name, content);
  }

  std::string contentOf(int64_t fileId) { return seed().contentOf(fileId); }

  // A copy of a stored node (id 0 when missing).
  devserver::StoredNode nodeOf(int64_t id) { return seed().node(id); }

  // Full address of a ufm path ("/files/...").
  std::string ufmPath(const std::string& path) const { return "/ufm/api/v1" + path; }

  // Deletes the FileItem objects of a list.
  static void release(std::list<FileItem*>& items) {
    for (FileItem* item : items) delete item;
    items.clear();
  }

  int64_t alice = 0;
  std::string aliceToken;
  std::unique_ptr<RestClient> rest;
};

// Returns `size` bytes of a pattern that differs from part to part.
inline std::string patternBytes(size_t size, unsigned seed = 1) {
  std::string bytes(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 16);
  }
  return bytes;
}

}  // namespace filestest
