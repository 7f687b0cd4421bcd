// A table that calls every reply reader once, each with fresh outputs: the
// malformed-reply tests and the fuzz target run it over hostile texts.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/records/DataBuffer.h"
#include "net/records/JsonParser.h"

namespace parsetest {

using ReaderCall = std::function<void(DATA_BUFFER_STRU&)>;

// One call of every reader, each with fresh outputs.
inline std::vector<std::pair<const char*, ReaderCall>> allReaders() {
  // The names are string literals, so the stored pointers stay valid for the whole run. Overloads
  // that share a name get a suffix such as "(list)" or "(wide)" to keep a failure traceable to one
  // entry.
  std::vector<std::pair<const char*, ReaderCall>> r;
  // This helper captures r by reference and is usable only inside this function. The lambdas
  // passed to it capture nothing, so the returned table holds no reference to a local.
  auto add = [&](const char* name, ReaderCall call) { r.emplace_back(name, std::move(call)); };
  // Return codes are dropped here and in the entries below, because malformed text may rightly
  // give success or an error. What counts is that the call returns without a crash, a bad read or
  // a leak.
  add("parseListFolderResult", [](DATA_BUFFER_STRU& in) {
    std::list<FileItem*> out;
    int64_t total = 0;
    JsonParser::parseListFolderResult(in, out, total);
    // The list holds raw pointers that the caller must delete. The loop runs whatever the reader
    // returned, so items added before a failure are released too.
    for (FileItem* item : out) delete item;
  });
  // Same ownership as above: each FileItem in the list is deleted here after the call.
  add("parseFileFolders", [](DATA_BUFFER_STRU& in) {
    std::list<FileItem*> out;
    JsonParser::parseFileFolders(in, out);
    for (FileItem* item : out) delete item;
  });
  // The readers of one object fill a FileItem the caller provides, so a local is enough and
  // nothing has to be deleted.
  add("parseFileObj", [](DATA_BUFFER_STRU& in) {
    FileItem f;
    JsonParser::parseFileObj(in, f);
  });
  add("parseFolderObj", [](DATA_BUFFER_STRU& in) {
    FileItem f;
    JsonParser::parseFolderObj(in, f);
  });
  add("parseExistFileObj", [](DATA_BUFFER_STRU& in) {
    FileItem f;
    JsonParser::parseExistFileObj(in, f);
  });
  add("parseFilePermissions", [](DATA_BUFFER_STRU& in) {
    File_Permissions p;
    JsonParser::parseFilePermissions(in, p);
  });
  // Totals are set to zero before the call, so a reader that gives up early leaves a defined value
  // behind.
  add("parseFileVersionInfo", [](DATA_BUFFER_STRU& in) {
    std::vector<FileVersionItem> out;
    int64_t total = 0;
    JsonParser::parseFileVersionInfo(in, out, total);
  });
  add("parseLoginRespInfo", [](DATA_BUFFER_STRU& in) {
    LoginRespInfo i;
    JsonParser::parseLoginRespInfo(in, i);
  });
  add("parseLoginRespInfoEx", [](DATA_BUFFER_STRU& in) {
    LoginRespInfo i;
    JsonParser::parseLoginRespInfoEx(in, i);
  });
  // This overload takes a std::wstring instead of a buffer, so the entry first has to turn the
  // reply bytes into wide characters.
  add("parseLoginRespInfoEx(wide)", [](DATA_BUFFER_STRU& in) {
    LoginRespInfo i;
    std::wstring text;
    // Each byte becomes one wide character, without any UTF-8 decoding. The data check covers an
    // empty reply, which has no block to read. Going through unsigned char keeps a byte such as
    // 0xE9 at 0x00E9; where char is signed, a direct cast would extend the sign and give a
    // different character.
    for (int64_t k = 0; in.data && k < in.length; ++k)
      text += static_cast<wchar_t>(static_cast<unsigned char>(in.data[k]));
    JsonParser::parseLoginRespInfoEx(text, i);
  });
  add("parseVipRespInfo", [](DATA_BUFFER_STRU& in) {
    VipRespInfo i;
    JsonParser::parseVipRespInfo(in, i);
  });
  add("parseDownloadTimesInfo", [](DATA_BUFFER_STRU& in) {
    DownloadTimesInfo i;
    JsonParser::parseDownloadTimesInfo(in, i);
  });
  add("parseQrLoginInfo", [](DATA_BUFFER_STRU& in) {
    std::string m;
    JsonParser::parseQrLoginInfo(in, m);
  });
  add("parseLoginSSORespInfo", [](DATA_BUFFER_STRU& in) {
    LoginSSORespInfo i;
    JsonParser::parseLoginSSORespInfo(in, i);
  });
  add("parseCurUserInfo", [](DATA_BUFFER_STRU& in) {
    StorageUserInfo i;
    JsonParser::parseCurUserInfo(in, i);
  });
  // There is no output argument; the reader's answer is its return value, which is ignored here.
  add("parsePhoneOnOff", [](DATA_BUFFER_STRU& in) { JsonParser::parsePhoneOnOff(in); });
  add("parseUploadInfo", [](DATA_BUFFER_STRU& in) {
    UploadInfo i;
    JsonParser::parseUploadInfo(in, i);
  });
  add("parseUploadUrl", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseUploadUrl(in, s);
  });
  add("parsePartInfo", [](DATA_BUFFER_STRU& in) {
    std::vector<PartInfo> v;
    JsonParser::parsePartInfo(in, v);
  });
  add("parseDownloadInfo", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseDownloadInfo(in, s);
  });
  // This reader and the next both write into a DownloadFile. Each gets its own object, so neither
  // sees values left by the other.
  add("parseNewDownloadInfo", [](DATA_BUFFER_STRU& in) {
    DownloadFile f;
    JsonParser::parseNewDownloadInfo(in, f);
  });
  add("parseDownloadPdfSize", [](DATA_BUFFER_STRU& in) {
    DownloadFile f;
    JsonParser::parseDownloadPdfSize(in, f);
  });
  add("parseListenerUrl", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseListenerUrl(in, s);
  });
  // Like parsePhoneOnOff, this one reports only through its return value.
  add("parseLockFileInfo", [](DATA_BUFFER_STRU& in) { JsonParser::parseLockFileInfo(in); });
  add("getErrorMessageFromJson", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::getErrorMessageFromJson(in, s);
  });
  add("parseShareNodeList", [](DATA_BUFFER_STRU& in) {
    std::vector<ShareNode> v;
    int64_t t = 0;
    JsonParser::parseShareNodeList(in, v, t);
  });
  // The container has to match the reader's parameter exactly: a std::list here, while
  // parseShareNodeList above takes a std::vector.
  add("parseMyShareNodeList", [](DATA_BUFFER_STRU& in) {
    std::list<MyShareNode> v;
    int64_t t = 0;
    JsonParser::parseMyShareNodeList(in, v, t);
  });
  add("parseShareUserId", [](DATA_BUFFER_STRU& in) {
    int64_t id = 0;
    JsonParser::parseShareUserId(in, id);
  });
  add("parseShareUserInfoList", [](DATA_BUFFER_STRU& in) {
    std::vector<ShareUserInfo> v;
    JsonParser::parseShareUserInfoList(in, v);
  });
  add("parseSystemUserInfoList", [](DATA_BUFFER_STRU& in) {
    std::vector<SystemUserInfo> v;
    JsonParser::parseSystemUserInfoList(in, v);
  });
  add("parseShareLinkNode", [](DATA_BUFFER_STRU& in) {
    ShareLinkNode l;
    JsonParser::parseShareLinkNode(in, l);
  });
  // Fills the same ShareLinkNode type as the entry before it, through a separate reader, so both
  // need their own entry.
  add("parseShareLinkNodeV2", [](DATA_BUFFER_STRU& in) {
    ShareLinkNode l;
    JsonParser::parseShareLinkNodeV2(in, l);
  });
  add("parseShareLinkNodeList", [](DATA_BUFFER_STRU& in) {
    std::vector<ShareLinkNode> v;
    int64_t t = 0;
    JsonParser::parseShareLinkNodeList(in, v, t);
  });
  // One reply fills two objects here, the link and the file it refers to.
  add("parseFileInfoByShareLink", [](DATA_BUFFER_STRU& in) {
    ShareLinkNode l;
    FileItem f;
    JsonParser::parseFileInfoByShareLink(in, l, f);
  });
  add("parseFilesHadShareLink", [](DATA_BUFFER_STRU& in) {
    std::list<MyShareNode> v;
    int64_t t = 0;
    JsonParser::parseFilesHadShareLink(in, v, t);
  });
  add("parseServerSysConfig", [](DATA_BUFFER_STRU& in) {
    ServerSysConfig c;
    JsonParser::parseServerSysConfig(in, c);
  });
  add("parseUpdateInfo", [](DATA_BUFFER_STRU& in) {
    UpdateInfoNew u;
    JsonParser::parseUpdateInfo(in, u);
  });
  add("parseFeatureCode", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseFeatureCode(in, s);
  });
  // The string is both input and output: it holds a path on entry, and the reader puts the server
  // address in front of it. Starting with "/p" instead of an empty string makes that joining step
  // work on real text.
  add("parseServerUrl", [](DATA_BUFFER_STRU& in) {
    std::string s = "/p";
    JsonParser::parseServerUrl(in, s);
  });
  add("parseRegionInfo", [](DATA_BUFFER_STRU& in) {
    std::vector<RegionIdInfo> v;
    JsonParser::parseRegionInfo(in, v);
  });
  // The account id is fixed at 1, so only entries with accountId 1 get as far as having their
  // value examined; other ids exercise the search alone.
  add("parseAllowShareLink", [](DATA_BUFFER_STRU& in) { JsonParser::parseAllowShareLink(in, 1); });
  // The argument list picks the overload: a list and a total select this form, and a lone MsgNode
  // selects the "(single)" entry further down.
  add("parseMsgInfo(list)", [](DATA_BUFFER_STRU& in) {
    std::list<MsgNode> v;
    int64_t t = 0;
    JsonParser::parseMsgInfo(in, v, t);
  });
  add("parseSysMsgInfo", [](DATA_BUFFER_STRU& in) {
    std::list<MsgNode> v;
    int64_t t = 0;
    JsonParser::parseSysMsgInfo(in, v, t);
  });
  add("parseMsgInfo(single)", [](DATA_BUFFER_STRU& in) {
    MsgNode m;
    JsonParser::parseMsgInfo(in, m);
  });
  add("parseEmailInfoNode", [](DATA_BUFFER_STRU& in) {
    EmailInfoNode e;
    JsonParser::parseEmailInfoNode(in, e);
  });
  add("parseZipInnerInfo", [](DATA_BUFFER_STRU& in) {
    std::list<FILE_DIR_INFO> v;
    JsonParser::parseZipInnerInfo(in, v);
  });
  // These two readers take a std::string, so the buffer is copied first using its explicit length,
  // as the data has no terminating zero. The null check is needed because building a std::string
  // from a null pointer is undefined.
  add("getInt64FromJson", [](DATA_BUFFER_STRU& in) {
    const std::string text = in.data ? std::string(in.data, static_cast<size_t>(in.length)) : std::string();
    // Both typed lookups run for each key, six calls per text, so a member of the wrong type is
    // met as well as one of the right type.
    for (const char* key : {"id", "a", "totalCount"}) {
      JsonParser::getInt64FromJson(text, key);
      JsonParser::getStringFromJson(text, key);
    }
  });
  // As with parseMsgInfo, the overload is chosen by the arguments: a vector and a total here, a
  // single GroupNode in the next entry.
  add("parseGroupNode(list)", [](DATA_BUFFER_STRU& in) {
    std::vector<GroupNode> v;
    int64_t t = 0;
    JsonParser::parseGroupNode(in, v, t);
  });
  add("parseGroupNode(single)", [](DATA_BUFFER_STRU& in) {
    GroupNode g;
    JsonParser::parseGroupNode(in, g);
  });
  add("parseGroupUserInfoList", [](DATA_BUFFER_STRU& in) {
    std::vector<UserGroupNodeInfo> v;
    int64_t t = 0;
    JsonParser::parseGroupUserInfoList(in, v, t);
  });
  add("parseGroupMemberInfo", [](DATA_BUFFER_STRU& in) {
    UserGroupNodeInfo u;
    JsonParser::parseGroupMemberInfo(in, u);
  });
  add("parseSystemRoleList", [](DATA_BUFFER_STRU& in) {
    std::vector<PermissionRole> v;
    JsonParser::parseSystemRoleList(in, v);
  });
  add("parseSysRoleInfo", [](DATA_BUFFER_STRU& in) {
    std::vector<SysRoleInfoEx> v;
    JsonParser::parseSysRoleInfo(in, v);
  });
  add("parseAccessNode", [](DATA_BUFFER_STRU& in) {
    AccesNode a;
    JsonParser::parseAccessNode(in, a);
  });
  // The total comes before the vector in this call, the reverse of the other list readers in the
  // table.
  add("parseAccessNodeList", [](DATA_BUFFER_STRU& in) {
    std::vector<AccesNode> v;
    int64_t t = 0;
    JsonParser::parseAccessNodeList(in, t, v);
  });
  add("parseGetAccessNode", [](DATA_BUFFER_STRU& in) {
    AccesNode a;
    JsonParser::parseGetAccessNode(in, a);
  });
  add("parseTaskInfo", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseTaskInfo(in, s);
  });
  add("parseTrashNodeTask", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseTrashNodeTask(in, s);
  });
  add("parseTaskStatus", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseTaskStatus(in, s);
  });
  // Ids and names come back in two separate vectors filled from the same reply.
  add("parseFilePath", [](DATA_BUFFER_STRU& in) {
    std::vector<int64_t> ids;
    std::vector<std::string> names;
    JsonParser::parseFilePath(in, ids, names);
  });
  add("parseFilePathError", [](DATA_BUFFER_STRU& in) {
    int c = 0;
    JsonParser::parseFilePathError(in, c);
  });
  // The output is a map keyed by a 64-bit id, so it can hold just one name for an id that the
  // reply repeats.
  add("parsePathInfo", [](DATA_BUFFER_STRU& in) {
    std::map<int64_t, std::wstring> m;
    JsonParser::parsePathInfo(in, m);
  });
  add("parseDeclarationInfo", [](DATA_BUFFER_STRU& in) {
    DeclarationInfo d;
    JsonParser::parseDeclarationInfo(in, d);
  });
  add("parseSignDeclaration", [](DATA_BUFFER_STRU& in) {
    bool b = false;
    JsonParser::parseSignDeclaration(in, b);
  });
  add("parseEnterpriseName", [](DATA_BUFFER_STRU& in) {
    TeamMemberlist t;
    JsonParser::parseEnterpriseName(in, t);
  });
  // The elements are shared pointers, so they are freed with the two lists and need no delete loop
  // like the one for FileItem. Both lists have the same type, and swapping them would still
  // compile.
  add("parseMemberList", [](DATA_BUFFER_STRU& in) {
    std::list<std::shared_ptr<TeamMemberlist>> u, d;
    JsonParser::parseMemberList(in, u, d);
  });
  add("parseSearchMemberList", [](DATA_BUFFER_STRU& in) {
    std::vector<TeamMemberlist> v;
    JsonParser::parseSearchMemberList(in, v);
  });
  add("parseGetGWLockStatus", [](DATA_BUFFER_STRU& in) {
    bool b = false;
    JsonParser::parseGetGWLockStatus(in, b);
  });
  // The two strings have the same type, so the compiler would not notice if they changed places;
  // their order has to follow the reader's declaration.
  add("parseEditFileLockStatus", [](DATA_BUFFER_STRU& in) {
    int s = 0;
    std::string u, m;
    JsonParser::parseEditFileLockStatus(in, s, u, m);
  });
  add("parseBatchPreUploadInfo", [](DATA_BUFFER_STRU& in) {
    BatchPreUploadResponse b;
    JsonParser::parseBatchPreUploadInfo(in, b);
  });
  add("parseTeamspaces", [](DATA_BUFFER_STRU& in) {
    std::list<TeamspaceNode> v;
    int64_t t = 0;
    JsonParser::parseTeamspaces(in, v, t);
  });
  add("parseTeamspaceMemberships", [](DATA_BUFFER_STRU& in) {
    std::list<TeamspaceMembership> v;
    int64_t t = 0;
    JsonParser::parseTeamspaceMemberships(in, v, t);
  });
  add("parseTeamspace", [](DATA_BUFFER_STRU& in) {
    TeamspaceNode t;
    JsonParser::parseTeamspace(in, t);
  });
  add("parseTeamspaceMembership", [](DATA_BUFFER_STRU& in) {
    TeamspaceMembership m;
    JsonParser::parseTeamspaceMembership(in, m);
  });
  add("parseAttribute", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseAttribute(in, s);
  });
  add("parseFavorNode", [](DATA_BUFFER_STRU& in) {
    FavorNodeInfo f;
    JsonParser::parseFavorNode(in, f);
  });
  add("parseFavorNodeList", [](DATA_BUFFER_STRU& in) {
    std::list<FavorNodeInfo> v;
    int64_t t = 0;
    JsonParser::parseFavorNodeList(in, v, t);
  });
  // Files and folders in the trash are read into different node types, by this reader and the next
  // one.
  add("parseTrashNodeFileList", [](DATA_BUFFER_STRU& in) {
    std::list<FileNodeInfo> v;
    int64_t t = 0;
    JsonParser::parseTrashNodeFileList(in, v, t);
  });
  add("parseTrashNodeFolderList", [](DATA_BUFFER_STRU& in) {
    std::list<FolderNodeInfo> v;
    int64_t t = 0;
    JsonParser::parseTrashNodeFolderList(in, v, t);
  });
  add("parseTrashNodeRestoreFailedNodeIdsStr", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseTrashNodeRestoreFailedNodeIdsStr(in, s);
  });
  // Two strings are filled from one reply, again told apart only by their position.
  add("parseTrashTaskStatus", [](DATA_BUFFER_STRU& in) {
    std::string s, c;
    JsonParser::parseTrashTaskStatus(in, s, c);
  });
  add("parseLoginStatus", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseLoginStatus(in, s);
  });
  add("parseSendResult", [](DATA_BUFFER_STRU& in) {
    std::string s;
    JsonParser::parseSendResult(in, s);
  });
  // Entries keep the order in which they were added. Outputs are created inside each call, so an
  // entry can be run repeatedly on different texts without carrying anything over. A new reader is
  // covered by the users of this table only once it has an entry here.
  return r;
}

}  // namespace parsetest
