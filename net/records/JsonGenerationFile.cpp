// Body writers of files, folders, uploads, searches, server tasks and locks.
#include "net/records/JsonGeneration.h"
#include "net/records/internal/JsonGenerationCommon.h"

using namespace bodytext;

// The body of a rename.
int JsonGeneration::genNewName(const std::string& name, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["name"] = text(name);
  return finish(root, out);
}

// The body of a move or copy.
int JsonGeneration::genDestFolder(const int64_t& destParent, const int64_t& destOwnerId, bool autoRename,
                                  DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["autoRename"] = autoRename;
  root["destOwnerId"] = integer(destOwnerId);
  root["destParent"] = integer(destParent);
  return finish(root, out);
}

// The body of a folder creation; kind 1 marks a computer, 2 a disk.
int JsonGeneration::genNewFolder(const std::string& name, const int64_t& parent, const int64_t& contentCreatedAt,
                                 const int64_t& contentModifiedAt, const int& kind, bool autoMerge,
                                 DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["autoMerge"] = autoMerge;
  root["contentCreatedAt"] = time(contentCreatedAt);
  root["contentModifiedAt"] = time(contentModifiedAt);
  if (kind == 1) {
    root["extraType"] = text("computer");
  } else if (kind == 2) {
    root["extraType"] = text("disk");
  }
  root["name"] = text(name);
  root["parent"] = integer(parent);
  root["rootFolderId"] = integer(parent);
  return finish(root, out);
}

// The body of the pre-upload of one file, with its hash by algorithm.
int JsonGeneration::genUploadReq(const FileItem& file, const std::string& encryptKey, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  if (file.fingerprint.algorithm == 0) {
    root["sha1"] = text(file.fingerprint.hash);
  } else if (file.fingerprint.algorithm == 1) {
    root["md5"] = text(file.fingerprint.hash);
    root["blockMD5"] = text(file.fingerprint.blockMD5);
  }
  root["contentCreatedAt"] = time(file.contentCreatedAt);
  root["contentModifiedAt"] = time(file.contentModifiedAt);
  root["encryptKey"] = text(encryptKey);
  root["name"] = text(file.name);
  root["parent"] = integer(file.parent);
  root["rootFolderId"] = integer(file.parent);
  root["size"] = integer(file.size);
  return finish(root, out);
}

// The body of an upload address refresh.
int JsonGeneration::genUploadUrl(const std::string& uploadUrl, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["uploadUrl"] = text(uploadUrl);
  return finish(root, out);
}

// The body of the commit of an upload in parts.
int JsonGeneration::genPartList(const std::list<int>& parts, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["parts"] = integerObjectArray("partId", parts);
  return finish(root, out);
}

// The body of one page of a folder's children.
int JsonGeneration::genListFolder(const PageParam& page, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = unsignedInteger(page.limit);
  root["offset"] = integer(page.offset);
  if (!page.order.empty()) {
    root["order"] = orderArray(page);
  }
  root["withExtraType"] = text("true");
  return finish(root, out);
}

// The body of a search.
int JsonGeneration::genSearch(const PageParam& page, const std::string& name, bool withPath, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["limit"] = unsignedInteger(page.limit);
  root["name"] = text(trimmed(name));
  root["offset"] = integer(page.offset);
  if (!page.order.empty()) {
    root["order"] = orderArray(page);
  }
  if (!page.thumbnail.empty()) {
    root["thumbnail"] = thumbnailArray(page);
  }
  if (withPath) {
    root["withPath"] = true;
  }
  return finish(root, out);
}

// The body of a server-side copy, move or delete task.
int JsonGeneration::genTaskInfo(int64_t srcOwnerId, const std::list<int64_t>& srcNodeIds, int64_t destOwnerId,
                                int64_t destFolderId, const std::string& type, bool autoRename, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["autoRename"] = autoRename;
  root["destFolderId"] = integer(destFolderId);
  root["destOwnerId"] = integer(destOwnerId);
  root["srcNodeList"] = integerObjectArray("srcNodeId", srcNodeIds);
  root["srcOwnerId"] = integer(srcOwnerId);
  root["type"] = text(type);
  return finish(root, out);
}

// The body of a batch pre-upload; optional file members only when set.
int JsonGeneration::genBatchPreUploadReq(const BatchPreUploadRequest& request, DATA_BUFFER_STRU& out) {
  Json::Value files(Json::arrayValue);
  for (const BatchPreUploadFile& file : request.files) {
    Json::Value entry(Json::objectValue);
    if (!file.blockMD5.empty()) {
      entry["blockMD5"] = text(file.blockMD5);
    }
    if (file.contentCreatedAt > 0) {
      entry["contentCreatedAt"] = integer(file.contentCreatedAt);
    }
    if (file.contentModifiedAt > 0) {
      entry["contentModifiedAt"] = integer(file.contentModifiedAt);
    }
    if (!file.encryptKey.empty()) {
      entry["encryptKey"] = text(file.encryptKey);
    }
    if (!file.md5.empty()) {
      entry["md5"] = text(file.md5);
    }
    entry["name"] = text(file.name);
    entry["size"] = integer(file.size);
    files.append(entry);
  }
  Json::Value root(Json::objectValue);
  root["files"] = files;
  root["parent"] = integer(request.parent);
  root["rootFolderId"] = integer(request.parent);
  root["tokenTimeout"] = integer(request.tokenTimeout);
  return finish(root, out);
}

// The body that sets a gateway lock status.
int JsonGeneration::genSetGWLockStatus(int64_t fileId, const std::string& token, const std::string& objectId,
                                       bool encrypted, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["did"] = integer(0);
  root["encryptStatus"] = integer(encrypted ? 1 : 0);
  root["fileId"] = integer(fileId);
  if (!objectId.empty()) {
    root["objectId"] = text(objectId);
  }
  if (!token.empty()) {
    root["token"] = text(token);
  }
  return finish(root, out);
}

// The body that asks for a gateway lock status.
int JsonGeneration::genGetGWLockStatus(int64_t fileId, int64_t parentId, DATA_BUFFER_STRU& out) {
  Json::Value root(Json::objectValue);
  root["did"] = integer(0);
  root["fileId"] = integer(fileId);
  root["parentId"] = integer(parentId);
  return finish(root, out);
}

// The body of the edit-lock query, request and release.
int JsonGeneration::genLockFileStatus(DATA_BUFFER_STRU& out, int source) {
  Json::Value root(Json::objectValue);
  root["source"] = integer(source);
  return finish(root, out);
}
