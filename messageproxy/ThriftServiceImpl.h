// The SevrinThriftService handler of the proxy: one object per server start,
// called concurrently by the server's workers, keeping no state. Every
// operation finds the logged-in user's context anew on each call.
//
// Operations whose behaviour is not built yet answer as when no user is
// logged in: -1000 for a status, 4 (uninitial) for the service status, -1
// for an id, an empty text or list, false, a SevrinThriftService::File_Node with id -1, a
// SevrinThriftService::TransTask_RootNode with an empty group and every number 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "idl/ThriftService.h"

class AsyncTaskMgr;
class UserContext;

class ThriftServiceImpl : public SevrinThriftService::ThriftServiceIf {
 public:
  // Creates the proxy's LanguageConf when none exists.
  ThriftServiceImpl();
  // Deletes the proxy's LanguageConf.
  ~ThriftServiceImpl() override;

  // The three ways an operation finds its user context. Each failure is one
  // ERROR record (category "MessageProxy", code -1000) under the function
  // name "ThriftServiceImpl::" followed by `operation`.
  //
  // The default context: the first of UserContextMgr, the logged-in user's
  // own space; null ("can not find default usercontext.") when none.
  UserContext* getDefaultContext(const char* operation);
  // The context of a user id and user type sent by the client: found by id,
  // or made for a teamspace (type 2) or another child space (4, 16) of the
  // default context; null ("can not find usercontext of %I64d.") otherwise.
  UserContext* getUserContextOf(int64_t userId, int32_t userType, const char* operation);
  // The context of an owner id: null at once, without a record, for a
  // negative id; the context with that id (the own space for the user's
  // cloud user id), else a teamspace child of the default context (asked
  // as type 1 when the id is the login user id, 2 otherwise).
  UserContext* GetUserContext(int64_t ownerId, const char* operation = "GetUserContext");

  int32_t getServiceStatus() override;
  int64_t getCurrentUserId() override;
  int64_t getPersonOnoff() override;
  void listRemoteDir(std::vector<SevrinThriftService::File_Node>& _return, const int64_t fileId, const int64_t userId,
                     const int32_t userType) override;
  void listLocalDir(std::vector<SevrinThriftService::File_Node>& _return, const std::string& localPath) override;
  void GetPathName(std::string& _return, const int64_t fileId) override;
  bool checkFileExist(const int64_t fileId) override;
  int32_t upload(const std::string& localPath, const int64_t remoteParentId, const int64_t userId,
                 const int32_t userType, const std::string& group) override;
  void getTask(SevrinThriftService::TransTask_RootNode& _return, const std::string& group) override;
  int32_t pauseTask(const std::string& group) override;
  int32_t delTask(const std::string& group) override;
  int32_t resumeTask(const std::string& group) override;
  int32_t isTaskExist(const std::string& group) override;
  void createShareLink(std::string& _return, const int64_t fileId) override;
  int32_t addNotify(const int64_t handle) override;
  int32_t removeNotify(const int64_t handle) override;
  void listTeamspace(std::vector<SevrinThriftService::TeamSpace_Node>& _return) override;
  void listTeamspaceMembers(std::vector<SevrinThriftService::TeamSpaceMember_Node>& _return,
                            const int64_t teamspaceId) override;
  int32_t sendMessage(const int32_t type, const std::string& msg1, const std::string& msg2, const std::string& msg3,
                      const std::string& msg4, const std::string& msg5) override;
  int32_t getFilePermissions(const int64_t userId, const int32_t userType, const int64_t parentId) override;
  void getNewName(std::string& _return, const int64_t userId, const int32_t userType, const int64_t parentId,
                  const std::string& defaultName) override;
  void createFolder(SevrinThriftService::File_Node& _return, const int64_t userId, const int32_t userType,
                    const int64_t parentId, const std::string& name) override;
  void createFolderNoSync(SevrinThriftService::File_Node& _return, const int64_t userId, const int32_t userType,
                          const int64_t parentId, const std::string& name, const int32_t extraType) override;
  int32_t renameFolder(const int64_t userId, const int32_t userType, const int64_t fileId,
                       const std::string& name) override;
  int32_t uploadOutlook(const std::string& localPath, const int64_t remoteParentId, const std::string& group) override;
  int32_t renameFolderEx(const int64_t userId, const int32_t userType, const int64_t fileId, const std::string& name,
                         const int32_t filetype) override;
  int32_t uploadOffice(const std::string& localPath, const int64_t remoteParentId, const std::string& group) override;
  bool needAddFullBackup(const std::string& strPath) override;
  int32_t addFullBackup(const std::string& strPath) override;
  bool isAdministratorUser() override;
  void getServiceFullPath(std::string& _return) override;
  int32_t updateFileStatus(const std::string& filePath, const int64_t ownerId, const int32_t status) override;
  void ListTeamspaceByUser(std::vector<SevrinThriftService::UserTeamSpaceInfo>& _return, const int64_t userid) override;
  int32_t Remove(const int64_t ownerid, const int64_t parentid, const std::vector<int64_t>& fileids) override;
  int32_t Copy(const int64_t srcownerid, const int64_t srcparentid,
               const std::vector<SevrinThriftService::Select_Files>& fileids, const int64_t destownerid,
               const int64_t destparentid) override;
  int32_t Move(const int64_t srcownerid, const int64_t srcparentid,
               const std::vector<SevrinThriftService::Select_Files>& fileids, const int64_t destownerid,
               const int64_t destparentid) override;
  int32_t downloadFile(const int64_t fileid, const int64_t size, const int64_t ownerid, const std::string& target,
                       const SevrinThriftService::File_Type::type fileType, const std::string& localpath,
                       const std::string& group) override;
  void getUserName(std::string& _return) override;
  void setCurrentFolder(const int64_t remoteid, const int64_t parentid, const int64_t ownerid) override;
  void setSelectFile(const std::vector<SevrinThriftService::Select_Files>& filelist) override;
  void Open(const std::vector<SevrinThriftService::Select_Files>& filelist, const std::string& group) override;
  void OpenAs(const std::vector<SevrinThriftService::Select_Files>& filelist, const std::string& group) override;
  void GetFilePermission(std::vector<SevrinThriftService::File_Permission>& _return,
                         const std::vector<SevrinThriftService::Select_Files>& files) override;
  void SetCurrentHWND(const int64_t hWnd) override;
  bool IsChangeUser() override;
  void WriteClipboard(const std::vector<SevrinThriftService::Select_Files>& files) override;
  void GetUserQuato(std::string& _return) override;
  void GetTeamQuato(std::string& _return, const int64_t teamid, const int64_t id) override;
  void GetExplorerMsg(std::vector<SevrinThriftService::Explorer_Message>& _return) override;
  void GetFileLockStatus(SevrinThriftService::File_Edit_Lock& _return,
                         const SevrinThriftService::Select_Files& file) override;
  void ReleaseFileLockStatus(const int64_t fileid, const int64_t ownerid, const int64_t parentid,
                             const std::string& name) override;

 private:
  // Helpers of the operations; `operation` names the operation in log lines.
  //
  // Creates a remote folder (extra type 0 or 1) and fills `_return`; 0 or
  // the failure, logged, with the failed node in `_return`.
  int createRemoteFolder(const char* operation, SevrinThriftService::File_Node& _return, UserContext* context,
                         int64_t parentId, const std::string& name, int extraType);
  // Copy and Move: the server-side task on the remote ids of `files`; the
  // server-task manager's result, -1000 for refused arguments.
  int32_t addServerTask(const char* operation, int64_t srcownerid, int64_t srcparentid,
                        const std::vector<SevrinThriftService::Select_Files>& files, int64_t destownerid,
                        int64_t destparentid, bool move);
  // The upload body shared by upload, uploadOutlook and uploadOffice.
  int32_t uploadImpl(const std::string& localPath, int64_t remoteParentId, UserContext* context, int type,
                     const std::string& group);
  // pauseTask, delTask, resumeTask, isTaskExist: `action` on the default
  // context's engine with the group as received.
  int32_t onTaskGroup(const char* operation, const std::string& group,
                      const std::function<int(AsyncTaskMgr&, const std::wstring&)>& action);
};
