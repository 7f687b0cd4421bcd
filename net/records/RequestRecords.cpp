#include "net/records/RequestRecords.h"

#include "net/records/Records.h"

// A fresh login body: no reserved value, all texts empty.
LoginReqInfo::LoginReqInfo() : reserved(0) {}

LoginReqInfo::~LoginReqInfo() = default;

// Builds the ShareLinkNode that the link writers send from its request form.
ShareLinkNode toShareLinkNode(const ShareLinkNodeEx& in) {
  ShareLinkNode node;
  node.plainAccessCode = in.plainAccessCode;
  node.effectiveAt = in.effectiveAt;
  node.expireAt = in.expireAt;
  node.role = in.role;
  node.accessCodeMode = in.accessCodeMode;
  node.downLoadTimes = in.downLoadTimes;
  node.downLoadRealTimes = in.downLoadRealTimes;
  for (const std::string& identity : in.identities) node.identities.push_back(identity);
  return node;
}
