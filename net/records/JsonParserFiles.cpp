// Readers of folder listings, file and folder objects, permission sets and
// file versions.

#include "net/records/JsonParser.h"

#include <memory>
#include <new>

#include "foundation/ResultCodes.h"
#include "net/records/internal/JsonParserRead.h"
#include "net/records/JsonValue.h"

using namespace vdparse;

namespace {

struct PermissionKey {
  const char* key;
  int bit;
};

// Keys of the "permission" object of a listing entry.
const PermissionKey kListingPermissionKeys[] = {
    {"browse", FP_BROWSE},
    {"preview", FP_PREVIEW},
    {"download", FP_DOWNLOAD},
    {"upload", FP_UPLOAD},
    {"editFile", FP_EDIT},
    {"delete", FP_DELETE},
    {"publishLink", FP_PUBLISH_LINK},
    {"authorize", FP_AUTHORIZE},
    {"folderAuthorization", FP_AUTHORIZE},
    {"newFolder", FP_NEW_FOLDER},
    {"newFile", FP_NEW_FILE},
    {"updatedVersion", FP_UPDATED_VERSION},
    {"replyVersion", FP_REPLY_VERSION},
    {"deleteVersion", FP_DELETE_VERSION},
    {"deleteFolder", FP_DELETE_FOLDER},
    {"deleteFile", FP_DELETE_FILE},
    {"copy", FP_COPY},
    {"move", FP_MOVE},
    {"renameFile", FP_RENAME_FILE},
    {"renameFolder", FP_RENAME_FOLDER},
    {"forwardPersonalSpace", FP_FORWARD_PERSONAL_SPACE},
    {"sendEmail", FP_SEND_EMAIL},
    {"managingMembers", FP_MANAGING_MEMBERS},
    {"viewLog", FP_VIEW_LOG},
    {"viewVersion", FP_VIEW_VERSION},
    {"fileLock", FP_FILE_LOCK},
    {"onlineZip", FP_ONLINE_ZIP},
};

// Keys of the "permission" object of a node's permission reply.
const PermissionKey kNodePermissionKeys[] = {
    {"browse", FP_BROWSE},
    {"preview", FP_PREVIEW},
    {"download", FP_DOWNLOAD},
    {"upload", FP_UPLOAD},
    {"edit", FP_EDIT},
    {"delete", FP_DELETE},
    {"publishLink", FP_PUBLISH_LINK},
    {"authorize", FP_AUTHORIZE},
    {"deleteFolder", FP_DELETE_FOLDER},
    {"deleteFile", FP_DELETE_FILE},
    {"copy", FP_COPY},
    {"move", FP_MOVE},
    {"renameFile", FP_RENAME_FILE},
    {"renameFolder", FP_RENAME_FOLDER},
};

// True when v is the JSON integer 1 (not a boolean, text or real).
bool isIntegerOne(const Json::Value& v) {
  return (v.type() == Json::intValue || v.type() == Json::uintValue) && v.asLargestInt() == 1;
}

// Returns the set of bits whose key holds the integer 1 in `permission`.
template <size_t N>
int permissionBits(const Json::Value& permission, const PermissionKey (&keys)[N]) {
  int bits = 0;
  for (const PermissionKey& k : keys) {
    if (isIntegerOne(member(permission, k.key))) bits |= k.bit;
  }
  return bits;
}

// Fingerprint from "sha1" or else "md5" when present and not null, taken in
// their text form; algorithm 2 and no hash otherwise. blockMD5 is emptied.
FingerprintInfo fingerprintFromAnyValue(const Json::Value& v) {
  FingerprintInfo fp;
  const Json::Value& sha1 = member(v, "sha1");
  const Json::Value& md5 = member(v, "md5");
  if (!sha1.isNull()) {
    fp.algorithm = 0;
    fp.hash = readRawText(sha1);
  } else if (!md5.isNull()) {
    fp.algorithm = 1;
    fp.hash = readRawText(md5);
  }
  return fp;
}

// Fingerprint from "sha1" or else "md5" when it is a string; algorithm 2 and
// no hash otherwise. blockMD5 is emptied.
FingerprintInfo fingerprintFromString(const Json::Value& v) {
  FingerprintInfo fp;
  const Json::Value& sha1 = member(v, "sha1");
  const Json::Value& md5 = member(v, "md5");
  if (sha1.isString()) {
    fp.algorithm = 0;
    fp.hash = sha1.asString();
  } else if (md5.isString()) {
    fp.algorithm = 1;
    fp.hash = md5.asString();
  }
  return fp;
}

// A time read with the unsigned rule and converted to FILETIME.
int64_t unsignedTime(const Json::Value& v, const char* key) {
  return fileTimeFromMsNonNegative(readUInt64(member(v, key)));
}

// A time read with the signed rule and converted to FILETIME (negative 0).
int64_t signedTime(const Json::Value& v, const char* key) {
  return fileTimeFromMsNonNegative(readInt64(member(v, key)));
}

}  // namespace

// Reads one listing entry into `item`. Returns 0, or -1000 for an entry that
// is null or not an object (then `item` is unchanged).
int JsonParser::getFolderUnitFromJson(const Json::Value& value, FileItem& item) {
  if (!value.isObject()) return RC_INVALID_PARAM;
  item.id = readInt64(member(value, "id"));
  item.type = readInt(member(value, "type"));
  item.setName(readString(member(value, "name")));
  item.setMenderName(readString(member(value, "menderName")));
  item.parent = readInt64(member(value, "parent"));
  item.ownedBy = readInt64(member(value, "ownedBy"));
  item.size = readInt64(member(value, "size"));
  item.createdAt = signedTime(value, "createdAt");
  item.modifiedAt = signedTime(value, "modifiedAt");
  item.setObjectId(readString(member(value, "objectId")));
  item.versions = readInt(member(value, "versions"));
  item.isShare = readBool(member(value, "isShare"));
  item.isSync = readBool(member(value, "isSync"));
  item.setAuthor = readBool(member(value, "setAuthor"));
  item.isEncrypt = readBool(member(value, "isEncrypt"));
  item.isSharelink = readBool(member(value, "isSharelink"));
  item.modifiedBy = readInt64(member(value, "modifiedBy"));
  item.status = readInt(member(value, "status"));
  item.fileLockedStatus = readInt(member(value, "fileLockedStatus"));
  item.setFingerprint(fingerprintFromAnyValue(value));
  const std::string extraType = readString(member(value, "extraType"));
  if (!extraType.empty()) item.setExtraType(extraType);
  item.permissions = permissionBits(member(value, "permission"), kListingPermissionKeys);
  return 0;
}

namespace {

// Appends a new FileItem for each entry of the array `key` of `root`; an
// entry that is refused is skipped. Returns -1000 for a null root, else the
// result of the last entry read (0 when there is none), or -9201 when memory
// runs out.
int appendFileItems(const Json::Value& root, const char* key, std::list<FileItem*>& out,
                    int (*readEntry)(const Json::Value&, FileItem&)) {
  if (root.isNull()) return RC_INVALID_PARAM;
  const Json::Value& entries = member(root, key);
  int result = 0;
  for (Json::ArrayIndex i = 0; i < count(entries); ++i) {
    // Owned here until the list holds it, so that an allocation failure
    // while the entry is read or appended frees it.
    std::unique_ptr<FileItem> item(new (std::nothrow) FileItem());
    if (!item) return RC_NO_MEMORY;
    result = readEntry(element(entries, i), *item);
    if (result != 0) continue;
    try {
      out.push_back(item.get());
    } catch (const std::bad_alloc&) {
      return RC_NO_MEMORY;
    }
    item.release();
  }
  return result;
}

// Appends the entries of "folders", then (when that gave 0) of "files", each
// read by `readEntry`. Returns what appendFileItems returns.
int appendFoldersThenFiles(const Json::Value& root, std::list<FileItem*>& out,
                           int (*readEntry)(const Json::Value&, FileItem&)) {
  int result = appendFileItems(root, "folders", out, readEntry);
  if (result == 0) result = appendFileItems(root, "files", out, readEntry);
  return result;
}

}  // namespace

// Appends a new FileItem for each listing entry of the array member `key`
// (entries that are refused are skipped). Returns -1000 for a null value,
// else the result of the last entry (0 without entries), or -9201.
int JsonValue::getFileItemList(const std::string& key, std::list<FileItem*>& out) {
  int (*const readEntry)(const Json::Value&, FileItem&) = &JsonParser::getFolderUnitFromJson;
  return guard(RC_NO_MEMORY, [&] { return appendFileItems(*this, key.c_str(), out, readEntry); });
}

// Appends the entries of "folders", then (when that gave 0) of "files";
// `total` = "totalCount" as a 32-bit value. Returns 0, -1000 or -9201.
int JsonParser::parseListFolderResult(DATA_BUFFER_STRU& in, std::list<FileItem*>& out, int64_t& total) {
  return guard(RC_NO_MEMORY, [&] {
    const Json::Value root = replyValue(in);
    total = readInt(member(root, "totalCount"));
    return appendFoldersThenFiles(root, out, &JsonParser::getFolderUnitFromJson);
  });
}

// Appends the children found by parent and name: "folders", then "files".
// Returns 0, -1000 or -9201.
int JsonParser::parseFileFolders(DATA_BUFFER_STRU& in, std::list<FileItem*>& out) {
  return guard(RC_NO_MEMORY, [&] {
    const Json::Value root = replyValue(in);
    return appendFoldersThenFiles(root, out, &JsonParser::getFolderUnitFromJson);
  });
}

// Reads a file object into `item`; every key read stores its zero value when
// missing. Returns 0, or -1404 right after a "status" of 4.
int JsonParser::parseFileObj(DATA_BUFFER_STRU& in, FileItem& item) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    item.id = readUInt64(member(root, "id"));
    item.type = readInt(member(root, "type"));
    item.setName(readString(member(root, "name")));
    item.setDescription(readString(member(root, "description")));
    item.parent = readUInt64(member(root, "parent"));
    item.ownedBy = readUInt64(member(root, "ownedBy"));
    item.createdBy = readUInt64(member(root, "createdBy"));
    item.modifiedBy = readUInt64(member(root, "modifiedBy"));
    item.size = readInt64(member(root, "size"));
    item.status = readInt(member(root, "status"));
    if (item.status == 4) return RC_HTTP_NOT_FOUND;
    item.createdAt = unsignedTime(root, "createdAt");
    item.modifiedAt = unsignedTime(root, "modifiedAt");
    item.contentCreatedAt = unsignedTime(root, "contentCreatedAt");
    item.contentModifiedAt = unsignedTime(root, "contentModifiedAt");
    item.setObjectId(readString(member(root, "objectId")));
    item.versions = readInt(member(root, "versions"));
    item.isShare = readBool(member(root, "isShare"));
    item.isSync = readBool(member(root, "isSync"));
    item.isEncrypt = readBool(member(root, "isEncrypt"));
    item.isSharelink = readBool(member(root, "isSharelink"));
    item.setFingerprint(fingerprintFromString(root));
    return 0;
  });
}

// Reads a folder object into `item`. Returns 0, or -1404 right after a
// "status" of 4.
int JsonParser::parseFolderObj(DATA_BUFFER_STRU& in, FileItem& item) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    item.id = readUInt64(member(root, "id"));
    item.type = readInt(member(root, "type"));
    item.setName(readString(member(root, "name")));
    item.setDescription(readString(member(root, "description")));
    item.size = readUInt64(member(root, "size"));
    item.status = readInt(member(root, "status"));
    if (item.status == 4) return RC_HTTP_NOT_FOUND;
    item.parent = readUInt64(member(root, "parent"));
    item.ownedBy = readUInt64(member(root, "ownedBy"));
    item.createdBy = readUInt64(member(root, "createdBy"));
    item.createdAt = unsignedTime(root, "createdAt");
    item.modifiedAt = unsignedTime(root, "modifiedAt");
    item.contentCreatedAt = unsignedTime(root, "contentCreatedAt");
    item.contentModifiedAt = unsignedTime(root, "contentModifiedAt");
    item.isShare = readBool(member(root, "isShare"));
    item.isSync = readBool(member(root, "isSync"));
    item.isEncrypt = readBool(member(root, "isEncrypt"));
    item.isSharelink = readBool(member(root, "isSharelink"));
    const std::string extraType = readString(member(root, "extraType"));
    if (!extraType.empty()) item.setExtraType(extraType);
    return 0;
  });
}

// Reads the object that a pre-upload reports as already stored; "status"
// and "description" are not read. Returns 0.
int JsonParser::parseExistFileObj(const DATA_BUFFER_STRU& in, FileItem& item) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    item.id = readInt64(member(root, "id"));
    item.type = readInt(member(root, "type"));
    item.setName(readString(member(root, "name")));
    item.parent = readInt64(member(root, "parent"));
    item.ownedBy = readInt64(member(root, "ownedBy"));
    item.size = readInt64(member(root, "size"));
    item.createdAt = signedTime(root, "createdAt");
    item.modifiedAt = signedTime(root, "modifiedAt");
    item.contentCreatedAt = signedTime(root, "contentCreatedAt");
    item.contentModifiedAt = signedTime(root, "contentModifiedAt");
    item.setObjectId(readString(member(root, "objectId")));
    item.versions = readInt(member(root, "versions"));
    item.isShare = readBool(member(root, "isShare"));
    item.isSync = readBool(member(root, "isSync"));
    item.isEncrypt = readBool(member(root, "isEncrypt"));
    item.isSharelink = readBool(member(root, "isSharelink"));
    item.setFingerprint(fingerprintFromAnyValue(root));
    return 0;
  });
}

// Sets `permissions` to the bits of the reply's "permission" object (the
// empty set without one). Returns 0.
int JsonParser::parseFilePermissions(const DATA_BUFFER_STRU& in, File_Permissions& permissions) {
  return guard(0, [&] {
    permissions = static_cast<File_Permissions>(0);
    const Json::Value root = parseReply(in);
    permissions = static_cast<File_Permissions>(permissionBits(member(root, "permission"), kNodePermissionKeys));
    return 0;
  });
}

// Appends the entries of "versions" when "totalCount" is not 0. Returns 0,
// or -4 for a total of 0 (nothing appended).
int JsonParser::parseFileVersionInfo(DATA_BUFFER_STRU& in, std::vector<FileVersionItem>& out, int64_t& total) {
  return guard(0, [&] {
    const Json::Value root = replyValue(in);
    total = readInt64(member(root, "totalCount"));
    if (total == 0) return -4;
    const Json::Value& versions = member(root, "versions");
    for (Json::ArrayIndex i = 0; i < count(versions); ++i) {
      const Json::Value& v = element(versions, i);
      FileVersionItem item;
      item.id = readInt64(member(v, "id"));
      item.name = readString(member(v, "name"));
      item.createdByName = readString(member(v, "createdByName"));
      item.type = readInt(member(v, "type"));
      item.parent = readInt64(member(v, "parent"));
      item.ownedBy = readInt64(member(v, "ownedBy"));
      item.size = readInt64(member(v, "size"));
      item.createdAt = signedTime(v, "createdAt");
      item.modifiedAt = signedTime(v, "modifiedAt");
      item.objectId = readString(member(v, "objectId"));
      item.isEncrypt = readBool(member(v, "isEncrypt"));
      item.status = readInt(member(v, "status"));
      item.contentCreatedAt = signedTime(v, "contentCreatedAt");
      item.contentModifiedAt = signedTime(v, "contentModifiedAt");
      item.createdBy = readInt64(member(v, "createdBy"));
      item.modifiedBy = readInt64(member(v, "modifiedBy"));
      item.fingerprint = fingerprintFromString(v);
      out.push_back(item);
    }
    return 0;
  });
}
