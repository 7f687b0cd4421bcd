// Record defaults: every record starts with the values its readers rely on.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/records/Records.h"
#include "net/records/RecordsTeam.h"

namespace {

// Checks the values that freshly constructed records hold before any reader has filled them. A
// test builds its records, lists their number fields beside the expected values as NumberDefault
// rows, and hands the table to checkNumbers; texts and lists are compared directly. Both values of
// a row are int64_t, so number fields of different types fit in one table. The last test leaves
// the defaults aside and checks that a copied record survives the deletion of its source.
struct NumberDefault {
  const char* field;
  int64_t actual;
  int64_t expected;
};

// EXPECT_EQ does not end the loop, so one run reports every wrong default in the table, each
// labelled with its field name.
void checkNumbers(const std::vector<NumberDefault>& table) {
  for (const NumberDefault& row : table) {
    EXPECT_EQ(row.expected, row.actual) << row.field;
  }
}

}  // namespace

TEST(Records, FileRecordDefaults) {
  // A const object declared without an initializer compiles only if its class initializes its
  // members itself or supplies a default constructor. Losing the defaults of such a record can
  // therefore break the build before any row is compared.
  const FileItem item;
  const FILE_DIR_INFO entry;
  const FileVersionItem version;
  const MyShareNode myShare;
  // Similar records do not share their defaults: FileItem starts with id 0 and type 0,
  // FILE_DIR_INFO with id -1 and type 1. Code that moves from one record to the other must not
  // rely on the same starting values.
  checkNumbers({
      {"FileItem.id", item.id, 0},
      {"FileItem.type (folder)", item.type, 0},
      {"FileItem.contentCreatedAt", item.contentCreatedAt, -1},
      {"FileItem.contentModifiedAt", item.contentModifiedAt, -1},
      {"FileItem.fingerprint.algorithm", item.fingerprint.algorithm, 2},
      {"FileItem.status", item.status, 0},
      {"FileItem.isShare", item.isShare, 0},
      {"FILE_DIR_INFO.id", entry.id, -1},
      {"FILE_DIR_INFO.parent", entry.parent, -1},
      {"FILE_DIR_INFO.type (file)", entry.type, 1},
      {"FILE_DIR_INFO.flags", entry.flags, 0},
      {"FILE_DIR_INFO.fingerprint.algorithm", entry.fingerprint.algorithm, 2},
      {"FileVersionItem.contentCreatedAt", version.contentCreatedAt, -1},
      {"FileVersionItem.contentModifiedAt", version.contentModifiedAt, -1},
      {"FileVersionItem.fingerprint.algorithm", version.fingerprint.algorithm, 2},
      {"MyShareNode.nodeId", myShare.nodeId, -1},
      {"MyShareNode.type", myShare.type, -1},
      {"MyShareNode.linkCount", myShare.linkCount, 0},
  });
  EXPECT_TRUE(item.name.empty() && item.fingerprint.hash.empty() && entry.name.empty());
}

TEST(Records, ShareAndRequestRecordDefaults) {
  const ShareUserInfo shareUser;
  const SystemUserInfo systemUser;
  const PageParam page;
  const ShareNodeEx invitee;
  const EmailNodeParams mailParams;
  const ShareLinkNode link;
  // The sizes are cast because turning an unsigned size into int64_t inside braces is a narrowing
  // conversion, which the language rejects for values that are not constants.
  checkNumbers({
      {"PageParam.offset", page.offset, 0},
      {"PageParam.limit", page.limit, 100},
      {"PageParam.order size", static_cast<int64_t>(page.order.size()), 0},
      {"PageParam.thumbnail size", static_cast<int64_t>(page.thumbnail.size()), 0},
      {"PageParam.paging", page.paging, 1},
      {"EmailNodeParams.ownerId", mailParams.ownerId, -1},
      {"EmailNodeParams.nodeId", mailParams.nodeId, -1},
      {"EmailNodeParams.nodeType", mailParams.nodeType, 0},
      {"ShareLinkNode.effectiveAt", link.effectiveAt, 0},
      {"ShareLinkNode.expireAt", link.expireAt, 0},
      {"ShareUserInfo.cloudUserId", shareUser.cloudUserId, 0},
  });
  // The share user reader depends on this default: it does not take the role key, so a parsed user
  // still has viewer even when the reply says editor.
  EXPECT_EQ("viewer", shareUser.role);
  EXPECT_EQ("viewer", systemUser.role);
  EXPECT_EQ("user", invitee.type);
  EXPECT_TRUE(link.identities.empty());
}

TEST(Records, TeamRecordDefaults) {
  const TeamspaceNode teamspace;
  const TeamspaceMembership membership;
  const MsgNode message;
  const FileNodeInfo trashFile;
  const FolderNodeInfo trashFolder;
  const GroupNode group;
  const AccesNode acl;
  // The teamspace defaults of 2 for status and -1 for the limits differ from what the teamspace
  // readers store for missing keys, which is 0. A parsed record can therefore hold other values
  // than a new one, even where the reply said nothing. The teamspace nested in a membership starts
  // with the same status as a separate one.
  checkNumbers({
      {"TeamspaceNode.status", teamspace.status, 2},
      {"TeamspaceNode.maxVersions", teamspace.maxVersions, -1},
      {"TeamspaceNode.maxMembers", teamspace.maxMembers, -1},
      {"TeamspaceMembership.teamRole", membership.teamRole, 4},
      {"TeamspaceMembership.member.type", membership.member.type, 3},
      {"TeamspaceMembership.teamspace.status", membership.teamspace.status, 2},
      {"MsgNode.id", message.id, -1},
      {"MsgNode.providerId", message.providerId, -1},
      {"MsgNode.receiverId", message.receiverId, -1},
      {"MsgNode.status (unread)", message.status, 1},
      {"MsgNode.type", message.type, 0},
      {"MsgNode.params.nodeId", message.params.nodeId, -1},
      {"MsgNode.params.teamSpaceId", message.params.teamSpaceId, -1},
      {"MsgNode.params.groupId", message.params.groupId, -1},
      {"MsgNode.params.announcementId", message.params.announcementId, -1},
      {"MsgNode.params.nodeType", message.params.nodeType, 0},
      {"FileNodeInfo.type (file)", trashFile.type, 1},
      {"FolderNodeInfo.type (folder)", trashFolder.type, 0},
      {"GroupNode.maxMembers", group.maxMembers, 0},
      {"AccesNode.resource.permission.authorize", acl.resource.permission.authorize, 0},
  });
  EXPECT_TRUE(trashFile.thumbnailUrlList.empty());
}

// Records with run-time type information are deleted through their base
// pointer by the callers of list readers; copies are independent.
TEST(Records, PolymorphicRecordsCopyMemberwise) {
  // The source lives on the heap so that it can be destroyed before its copy is examined.
  FileItem* item = new FileItem;
  item->setName("a");
  FingerprintInfo print;
  print.algorithm = 1;
  print.hash = "h";
  item->setFingerprint(print);
  FileItem copy = *item;
  // The order matters: the source is gone before the copy is read. A copy that still shared the
  // name or hash storage with it would read freed memory in the checks below.
  delete item;
  EXPECT_EQ("a", copy.name);
  EXPECT_EQ(1, copy.fingerprint.algorithm);
  EXPECT_EQ("h", copy.fingerprint.hash);
}
