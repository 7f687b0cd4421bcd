// The interface through which the shell and office integration clients and
// the edit-watch window reach the logged-in user's files, transfers, share
// links, teamspaces, locks, local editing and explorer messages. Served on
// 127.0.0.1:21001 over a buffered transport with the binary protocol.
//
// Field names, ids and types are the wire contract; the spellings
// "premission", "premisson" and "ownerBy" are part of it.

namespace cpp SevrinThriftService
namespace py SevrinThriftService

enum Service_Status {
  Service_Status_Online = 0,
  Service_Status_Offline = 1,
  Service_Status_Error = 2,
  Service_Status_Pause = 3,
  Service_Status_Uninitial = 4
}

enum File_Type {
  File_Type_Dir = 0,
  File_Type_File = 1
}

enum TeamspaceRoleType {
  TeamspaceRoleType_Admin = 0,
  TeamspaceRoleType_Manager = 1,
  TeamspaceRoleType_Member = 2,
  TeamspaceRoleType_All = 3,
  TeamspaceRoleType_Invalid = 4
}

enum TeamspaceMemberType {
  TeamspaceMemberType_User = 0,
  TeamspaceMemberType_Group = 1,
  TeamspaceMemberType_All = 2,
  TeamspaceMemberType_Invalid = 3
}

struct File_Node {
  1: i64 id,
  2: i64 parent,
  3: string name,
  4: i32 type,
  5: i64 size,
  6: i64 mtime,
  7: i64 ctime,
  8: i32 flags,
  9: i32 extraType,
  10: string version,
  11: i32 sync,
  12: string ownername,
  13: i32 premission,
  14: bool setAuthor
}

struct TransTask_RootNode {
  1: string group,
  2: string source,
  3: string parent,
  4: string name,
  5: i32 type,
  6: i32 fileType,
  7: i32 status,
  8: i32 statusEx,
  9: i64 userId,
  10: i32 userType,
  11: string userName,
  12: i32 priority,
  13: i64 size,
  14: i64 transedSize,
  15: i32 errorCode
}

struct TeamSpaceInfo {
  1: i64 id,
  2: string name,
  3: string description,
  4: i32 curNumbers,
  5: i64 createdAt,
  6: i64 createdBy,
  7: string createdByUserName,
  8: byte status,
  9: i64 spaceQuota,
  10: i64 usedQuota,
  11: i64 ownerBy,
  12: string ownerByUserName,
  13: i32 maxVersions,
  14: i32 maxMembers,
  15: i32 regionId
}

struct TeamSpaceMemberInfo {
  1: i64 id,
  2: string loginName,
  3: string type,
  4: string name,
  5: string desc
}

struct UserTeamSpaceInfo {
  1: i64 id,
  2: i64 teamId,
  3: string teamRole,
  4: string role,
  5: TeamSpaceInfo teamInfo,
  6: TeamSpaceMemberInfo member
}

struct TeamSpace_Node {
  1: i64 id,
  2: string name
}

struct TeamSpaceMember_Node {
  1: i64 id,
  2: string role
}

struct Select_Files {
  1: i64 remoteid,
  2: i64 parentid,
  3: i64 ownerid,
  4: string name,
  5: i32 type,
  6: i64 size,
  7: i32 premisson,
  8: bool conflict
}

struct File_Permission {
  1: i64 remoteid,
  2: i64 parentid,
  3: i64 ownerid,
  4: i32 permission
}

struct Explorer_Message {
  1: i32 msg,
  2: string param
}

struct File_Edit_Lock {
  1: i32 status,
  2: string name
}

service ThriftService {
  i32 getServiceStatus(),
  i64 getCurrentUserId(),
  i64 getPersonOnoff(),
  list<File_Node> listRemoteDir(1: i64 fileId, 2: i64 userId, 3: i32 userType),
  list<File_Node> listLocalDir(1: string localPath),
  string GetPathName(1: i64 fileId),
  bool checkFileExist(1: i64 fileId),
  i32 upload(1: string localPath, 2: i64 remoteParentId, 3: i64 userId, 4: i32 userType, 5: string group),
  TransTask_RootNode getTask(1: string group),
  i32 pauseTask(1: string group),
  i32 delTask(1: string group),
  i32 resumeTask(1: string group),
  i32 isTaskExist(1: string group),
  string createShareLink(1: i64 fileId),
  i32 addNotify(1: i64 handle),
  i32 removeNotify(1: i64 handle),
  list<TeamSpace_Node> listTeamspace(),
  list<TeamSpaceMember_Node> listTeamspaceMembers(1: i64 teamspaceId),
  i32 sendMessage(1: i32 type, 2: string msg1, 3: string msg2, 4: string msg3, 5: string msg4, 6: string msg5),
  i32 getFilePermissions(1: i64 userId, 2: i32 userType, 3: i64 parentId),
  string getNewName(1: i64 userId, 2: i32 userType, 3: i64 parentId, 4: string defaultName),
  File_Node createFolder(1: i64 userId, 2: i32 userType, 3: i64 parentId, 4: string name),
  File_Node createFolderNoSync(1: i64 userId, 2: i32 userType, 3: i64 parentId, 4: string name, 5: i32 extraType),
  i32 renameFolder(1: i64 userId, 2: i32 userType, 3: i64 fileId, 4: string name),
  i32 uploadOutlook(1: string localPath, 2: i64 remoteParentId, 3: string group),
  i32 renameFolderEx(1: i64 userId, 2: i32 userType, 3: i64 fileId, 4: string name, 5: i32 filetype),
  i32 uploadOffice(1: string localPath, 2: i64 remoteParentId, 3: string group),
  bool needAddFullBackup(1: string strPath),
  i32 addFullBackup(1: string strPath),
  bool isAdministratorUser(),
  string getServiceFullPath(),
  i32 updateFileStatus(1: string filePath, 2: i64 ownerId, 3: i32 status),
  list<UserTeamSpaceInfo> ListTeamspaceByUser(1: i64 userid),
  i32 Remove(1: i64 ownerid, 2: i64 parentid, 3: list<i64> fileids),
  i32 Copy(1: i64 srcownerid, 2: i64 srcparentid, 3: list<Select_Files> fileids, 4: i64 destownerid, 5: i64 destparentid),
  i32 Move(1: i64 srcownerid, 2: i64 srcparentid, 3: list<Select_Files> fileids, 4: i64 destownerid, 5: i64 destparentid),
  i32 downloadFile(1: i64 fileid, 2: i64 size, 3: i64 ownerid, 4: string target, 5: File_Type fileType, 6: string localpath, 7: string group),
  string getUserName(),
  void setCurrentFolder(1: i64 remoteid, 2: i64 parentid, 3: i64 ownerid),
  void setSelectFile(1: list<Select_Files> filelist),
  void Open(1: list<Select_Files> filelist, 2: string group),
  void OpenAs(1: list<Select_Files> filelist, 2: string group),
  list<File_Permission> GetFilePermission(1: list<Select_Files> files),
  void SetCurrentHWND(1: i64 hWnd),
  bool IsChangeUser(),
  void WriteClipboard(1: list<Select_Files> files),
  string GetUserQuato(),
  string GetTeamQuato(1: i64 teamid, 2: i64 id),
  list<Explorer_Message> GetExplorerMsg(),
  File_Edit_Lock GetFileLockStatus(1: Select_Files file),
  void ReleaseFileLockStatus(1: i64 fileid, 2: i64 ownerid, 3: i64 parentid, 4: string name)
}
