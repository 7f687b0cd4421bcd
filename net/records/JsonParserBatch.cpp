// Reader of the reply of a batch pre-upload.

#include "net/records/JsonParser.h"

#include "net/records/internal/JsonParserRead.h"

using namespace vdparse;

namespace {

// A time read as a signed integer and converted to FILETIME (negative 0).
int64_t timeOf(const Json::Value& v, const char* key) { return fileTimeFromMsNonNegative(readInt64(member(v, key))); }

}  // namespace

// Replaces the three lists of `out` (upload addresses, files already held,
// refused files) with those of the reply; a missing list empties its
// container. Returns 0.
int JsonParser::parseBatchPreUploadInfo(DATA_BUFFER_STRU& in, BatchPreUploadResponse& out) {
  // The three lists are built in locals and reach `out` only through the swaps at the end, so an
  // exception thrown while reading leaves `out` with its earlier contents. Keep all writes to
  // `out` behind the last loop.
  return guard(0, [&] {
    const Json::Value root = replyValue(in);

    std::list<UploadUrl> urls;
    const Json::Value& urlList = member(root, "uploadUrlList");
    for (Json::ArrayIndex i = 0; i < count(urlList); ++i) {
      const Json::Value& v = element(urlList, i);
      UploadUrl url;
      url.name = readString(member(v, "name"));
      url.fileId = readInt64(member(v, "fileId"));
      url.uploadUrl = readString(member(v, "uploadUrl"));
      urls.push_back(url);
    }

    // These items are held by value, unlike the FileItem pointers of parseListFolderResult, so the
    // caller has nothing to delete.
    std::vector<FileItem> uploaded;
    const Json::Value& uploadedList = member(root, "uploadedList");
    for (Json::ArrayIndex i = 0; i < count(uploadedList); ++i) {
      const Json::Value& v = element(uploadedList, i);
      FileItem item;
      item.id = readInt64(member(v, "id"));
      item.type = readInt(member(v, "type"));
      item.setName(readString(member(v, "name")));
      item.size = readInt64(member(v, "size"));
      item.setObjectId(readString(member(v, "objectId")));
      item.versions = readInt(member(v, "versions"));
      // The status is read as a boolean and stored as 1 or 0, so the status 4 that parseFileObj
      // answers with -1404 can't appear in this list.
      item.status = readBool(member(v, "status")) ? 1 : 0;
      item.parent = readInt64(member(v, "parent"));
      item.ownedBy = readInt64(member(v, "ownedBy"));
      item.createdBy = readInt64(member(v, "createdBy"));
      item.createdAt = timeOf(v, "createdAt");
      item.modifiedAt = timeOf(v, "modifiedAt");
      item.contentCreatedAt = timeOf(v, "contentCreatedAt");
      item.contentModifiedAt = timeOf(v, "contentModifiedAt");
      item.isShare = readBool(member(v, "isShare"));
      item.isSync = readBool(member(v, "isSync"));
      item.isEncrypt = readBool(member(v, "isEncrypt"));
      item.isSharelink = readBool(member(v, "isSharelink"));
      uploaded.push_back(item);
    }

    std::list<FailedInfo> failed;
    const Json::Value& failedList = member(root, "failedList");
    for (Json::ArrayIndex i = 0; i < count(failedList); ++i) {
      const Json::Value& v = element(failedList, i);
      FailedInfo info;
      info.name = readString(member(v, "name"));
      // The reason for the refusal sits one level deeper, in the entry's own "exception" object,
      // so these four texts are read from `e` and not from `v`.
      const Json::Value& e = member(v, "exception");
      info.exception.type = readString(member(e, "type"));
      info.exception.code = readString(member(e, "code"));
      info.exception.message = readString(member(e, "message"));
      info.exception.requestId = readString(member(e, "requestId"));
      failed.push_back(info);
    }

    // Swapping replaces instead of appending: if `out` held five addresses and the reply brings
    // two, two remain. The old entries go into the locals and are destroyed with them. Each local
    // must keep the same container type as its field.
    out.uploadUrlList.swap(urls);
    out.uploadedList.swap(uploaded);
    out.failedList.swap(failed);
    return 0;
  });
}
