// Error mapping of the REST exchange: the server's error names of failed
// HTTP 400 and 404 replies, and the reasons of HTTP 412 replies.
#include "foundation/ResultCodes.h"
#include "net/records/DataBuffer.h"
#include "net/records/JsonParser.h"
#include "net/rest/RestClient.h"

// Names looked up for a 400 reply; the match is exact and case-sensitive. The codes -9501 to -9508
// do not overlap those of the 404 table, so a code also tells which status it came from.
const std::map<std::string, int> RestClient::badRequestCodes_ = {
    {"InvalidParameter", -9501}, {"InvalidPart", -9502},          {"InvalidRange", -9503},
    {"InvalidTeamRole", -9504},  {"InvalidRegion", -9505},        {"InvalidPermissionRole", -9506},
    {"InvalidFileType", -9507},  {"UnmatchedDownloadUrl", -9508},
};

// Names looked up for a 404 reply, coded -9511 to -9537 without a gap. A new name needs a code
// that neither table uses, or callers could not tell two errors apart.
const std::map<std::string, int> RestClient::notFoundCodes_ = {
    {"NoSuchUser", -9511},       {"NoSuchItem", -9512},          {"NoSuchFolder", -9513},
    {"NoSuchFile", -9514},       {"NoSuchVersion", -9515},       {"NoSuchToken", -9516},
    {"NoSuchLink", -9517},       {"NoSuchShare", -9518},         {"NoSuchRegion", -9519},
    {"NoSuchParent", -9520},     {"NoSuchApplication", -9521},   {"NoSuchRole", -9522},
    {"LinkNotEffective", -9523}, {"LinkExpired", -9524},         {"NoSuchSource", -9525},
    {"NoSuchDest", -9526},       {"NoThumbnail", -9527},         {"NoSuchOption", -9528},
    {"NoSuchEnterprise", -9529}, {"AbnormalTeamStatus", -9530},  {"NoSuchGroup", -9531},
    {"NoSuchMember", -9532},     {"AbnormalGroupStatus", -9533}, {"NoSuchTeamspace", -9534},
    {"NoSuchACL", -9535},        {"ObjectNotFound", -9536},      {"NoSuchClient", -9537},
};

// Returns 0 with `code` replaced, or -1 with `code` unchanged, so a caller can fall back on the
// plain HTTP code. A 404 naming "NoSuchFile" gives -9514; the same name in a 400 gives -1, because
// each status searches its own table only.
int RestClient::errorCodeDispatch(int& code, int status, const Malloc_Buffer& reply) const {
  const std::map<std::string, int>* table = nullptr;
  if (status == RC_HTTP_BAD_REQUEST) {
    table = &badRequestCodes_;
  } else if (status == RC_HTTP_NOT_FOUND) {
    table = &notFoundCodes_;
  } else {
    return -1;
  }
  std::string name;
  // The reader's result is not checked: a name that stays empty is in neither table and ends as -1
  // below.
  JsonParser::getErrorMessageFromJson(reply, name);
  auto found = table->find(name);
  if (found == table->end()) return -1;
  code = found->second;
  return 0;
}

int RestClient::getHttpPerconditionErrorCode(const std::string& body) const {
  static const struct {
    const char* name;
    int code;
  } kReasons[] = {
      {"ExceedMaxLinkNum", RC_LINK_LIMIT_EXCEEDED},
      {"FileScanning", RC_FILE_SCANNING},
      {"TooManyRequests", RC_TOO_MANY_REQUESTS},
      {"EmailChangeConflict", RC_EMAIL_CHANGE_CONFLICT},
      {"ExceedUserMaxNodeNum", RC_NODE_LIMIT_EXCEEDED},
      {"ExceedQuota", RC_QUOTA_EXCEEDED},
      {"ExceedMaxMembers", RC_MEMBER_LIMIT_EXCEEDED},
      {"FileConverting", RC_FILE_CONVERTING},
      {"FileConvertNotSupport", RC_FILE_CONVERT_UNSUPPORTED},
      {"FileConvertFailed", RC_FILE_CONVERT_FAILED},
  };
  // The body is searched as plain text, not parsed, so a name counts wherever it stands. If a body
  // holds two of the names, the one listed first wins; with none, the general 412 code is
  // returned.
  for (const auto& reason : kReasons) {
    if (body.find(reason.name) != std::string::npos) return reason.code;
  }
  return RC_HTTP_PRECONDITION_FAILED;
}
