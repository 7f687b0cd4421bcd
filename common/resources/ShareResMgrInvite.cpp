// Share invitations: for each requested member the share manager creates the
// directory user when the server does not know it yet (id 0), records the
// shareship and asks the server to mail the member; after a sent mail the
// message becomes the node's mail template (not for the local-path form).
//
// The walk stops at the first member that cannot be handled (an invalid id,
// a refused user creation or share request, a group whose members cannot be
// listed) and returns its code; the members before it stay shared and mailed.
#include <cinttypes>
#include <memory>

#include "common/context/UserContext.h"
#include "common/resources/BorrowedClient.h"
#include "common/resources/ShareResMgrImpl.h"
#include "foundation/LogAssist.h"
#include "foundation/ResultCodes.h"
#include "foundation/Utility.h"
#include "net/rest/RestClient.h"

namespace {

const char* const kLogCategory = "ShareResMgr";

// The three invitation forms.
enum class InviteForm {
  LocalPath,  // slot 3: node from a local path, mail result not looked at
  Named,      // slot 2: node type and name given, template after a sent mail
  WithRoles,  // slot 26: role names, group members mailed one by one
};

const char* functionOf(InviteForm form) {
  return form == InviteForm::WithRoles ? "ShareResMgrImpl::setShareV2Wrapprt" : "ShareResMgrImpl::setShare";
}

// The mail template stored for the node after a sent invitation.
EmailInfoNode shareTemplate(int64_t sender, int64_t nodeId, const std::string& message) {
  EmailInfoNode info;
  info.sender = sender;
  info.source = "share";
  info.subject = std::string();
  info.message = message;
  info.nodeId = nodeId;
  return info;
}

// Runs the invitation of every member in the form given.
class Invitation {
 public:
  Invitation(ShareResMgrImpl& manager, NetworkMgr* network, InviteForm form, int64_t nodeId, int nodeType,
             const std::wstring& nodeName, const std::string& message, int64_t owner, const std::string& sender)
      : manager_(manager), network_(network), form_(form), nodeId_(nodeId), message_(message), owner_(owner) {
    mail_.type = "share";
    mail_.params.message = message;
    mail_.params.nodeName = Utility::wideToUtf8(nodeName);
    mail_.params.sender = sender;
    mail_.params.nodeType = nodeType;
    mail_.params.ownerId = owner;
    mail_.params.nodeId = nodeId;
  }

  int run(std::vector<ShareNodeEx>& members) {
    for (ShareNodeEx& member : members) {
      int rc = invite(member);
      if (rc != RC_OK) return rc;
    }
    return RC_OK;
  }

 private:
  int invite(ShareNodeEx& member) {
    const char* function = functionOf(form_);
    if (member.id == -1) {
      VD_LOG_AS(function, LEVEL_ERROR, -1, "invalid sharedUserId.");
      return -1;
    }
    if (member.id == 0) {
      int64_t newId = -1;
      BorrowedClient client(network_);
      if (client.get() == nullptr) return RC_NO_MEMORY;
      int rc = client->createLdapUser(member.loginName, newId);
      if (rc != RC_OK) {
        VD_LOG_AS(function, LEVEL_ERROR, rc, "createLdapUser loginName:%s error.", member.loginName.c_str());
        return rc;
      }
      member.id = newId;
    }

    // The share request; the local-path form gives its client back at once,
    // the others hold it until the member is done.
    std::unique_ptr<BorrowedClient> held(new BorrowedClient(network_));
    if (held->get() == nullptr) return RC_NO_MEMORY;
    int rc = form_ == InviteForm::WithRoles ? (*held)->setShareResV2(owner_, nodeId_, member)
                                            : (*held)->setShareRes(owner_, nodeId_, member);
    if (rc != RC_OK) return rc;
    if (form_ == InviteForm::LocalPath) held.reset();

    if (form_ != InviteForm::WithRoles || member.type == "user") {
      mailTo(member.email);
      return RC_OK;
    }
    return mailGroup(member.id);
  }

  // Mails one recipient; after a sent mail the named forms store the template.
  void mailTo(const std::string& address) {
    const char* function = functionOf(form_);
    if (address.empty()) {
      VD_LOG_AS(function, LEVEL_ERROR, -1, "mailto is empty.");
      return;
    }
    EmailNode mail = mail_;
    mail.email = address;
    int rc = RC_OK;
    if (form_ == InviteForm::WithRoles) {
      rc = manager_.sendEmail(mail);  // logs its own failure
    } else {
      BorrowedClient client(network_);
      if (client.get() == nullptr) return;
      rc = client->sendEmail(mail);
      if (form_ == InviteForm::LocalPath) return;
    }
    if (rc == RC_OK) {
      EmailInfoNode info = shareTemplate(owner_, nodeId_, message_);
      manager_.setMailInfo(nodeId_, info);  // logs its own failure
    }
  }

  // Mails the members of a group member (the first page of 100), each at the
  // address the user directory holds for its login name.
  int mailGroup(int64_t groupId) {
    std::vector<UserGroupNodeInfo> memberships;
    int64_t total = 0;
    {
      BorrowedClient client(network_);
      if (client.get() == nullptr) return RC_NO_MEMORY;
      int rc = client->getGroupListMemberInfo(groupId, std::string(), "all", PageParam(), total, memberships);
      if (rc != RC_OK) {
        VD_LOG_AS(functionOf(form_), LEVEL_ERROR, rc, "getGroupListMemberInfo of %" PRId64 " failed.", groupId);
        return rc;
      }
    }
    for (const UserGroupNodeInfo& membership : memberships) {
      std::vector<ShareUserInfo> users;
      if (manager_.listDomainUsers(membership.member.loginName, users, 100) != RC_OK || users.empty()) continue;
      mailGroupMember(users.front().email);
    }
    return RC_OK;
  }

  void mailGroupMember(const std::string& address) {
    if (address.empty()) {
      VD_LOG_AS(functionOf(form_), LEVEL_ERROR, -1, "mailto is empty.");
      return;
    }
    EmailNode mail = mail_;
    mail.email = address;
    BorrowedClient client(network_);
    if (client.get() == nullptr) return;
    if (client->sendEmail(mail) == RC_OK) {
      EmailInfoNode info = shareTemplate(owner_, nodeId_, message_);
      manager_.setMailInfo(nodeId_, info);
    }
  }

  ShareResMgrImpl& manager_;
  NetworkMgr* network_;
  InviteForm form_;
  int64_t nodeId_;
  std::string message_;
  int64_t owner_;
  EmailNode mail_;
};

}  // namespace

int ShareResMgrImpl::setShare(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
                              const std::string& message) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  Invitation invitation(*this, network_, InviteForm::Named, nodeId, nodeType, nodeName, message, owner(), senderName());
  return invitation.run(shares);
}

int ShareResMgrImpl::setShare(int64_t nodeId, std::vector<ShareNodeEx>& shares, const std::string& localPath,
                              const std::string& message) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  const std::wstring path = Utility::utf8ToWide(localPath);
  const int nodeType = Utility::isDirectory(path) ? FILE_TYPE_DIR : FILE_TYPE_FILE;
  Invitation invitation(*this, network_, InviteForm::LocalPath, nodeId, nodeType, Utility::getFileName(path), message,
                        owner(), senderName());
  return invitation.run(shares);
}

void ShareResMgrImpl::setShareV2(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType, std::wstring nodeName,
                                 const std::string& message, int& result) {
  result = setShareV2Wrapprt(nodeId, shares, nodeType, nodeName, message);
}

int ShareResMgrImpl::setShareV2Wrapprt(int64_t nodeId, std::vector<ShareNodeEx>& shares, int nodeType,
                                       std::wstring nodeName, const std::string& message) {
  if (nodeId == -1) return RC_INVALID_PARAM;
  Invitation invitation(*this, network_, InviteForm::WithRoles, nodeId, nodeType, nodeName, message, owner(),
                        senderName());
  return invitation.run(shares);
}
