// The share, link, mail, group, task, role, declaration, teamspace and member
// operations of RestClient against the fake cloud server: one table maps each
// call to the request the server received and the result it gives, and the
// same table shows how each operation takes an HTTP 201 reply.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/net/test_shares_support.h"

using sharestest::SharesFixture;
using sharestest::World;

namespace {

// How an operation takes an HTTP 201 reply.
enum class On201 {
  // The 201 test maps this value to -1005 and the other three to 0, so the table alone does not
  // tell ReadOnly201, Zero and Read apart. The Created tests further down check that the out
  // parameters are filled on 201 and untouched on 200.
  Report,       // returns -1005 as a failure
  ReadOnly201,  // reads the reply only on 201 (200 gives 0 without reading)
  Zero,         // returns 0 without reading
  Read,         // reads the reply on 200 and on 201
};

// One row of the table, read by both CallTable tests. The out parameters are locals inside each
// run function, so a row checks the request and the result code but not the parsed values.
struct Call {
  // Becomes the suffix of the gtest test name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // The first client acts as alice and the second as bob. Rows such as quitShared,
  // listReceiveShareRes and exitTeamspace use bob's client because they act on his own share or
  // membership.
  std::function<int(RestClient& alice, RestClient& bob, const World& w)> run;
  const char* method;
  // Compared without decoding, so percent escapes have to be written out here as they appear in
  // the request, as in "t%201%2F2".
  const char* path;   // raw path; "$alice", "$file", ... stand for the world's ids
  const char* query;  // raw query
  // Members the request sends beyond these are accepted, but "" is strict: it demands that the
  // request has no body at all.
  const char* body;   // "" for none, else JSON whose members the body must hold
  // Not 0 in every row: getFileInfoByShareLink expects -1400 and createShareLink expects -1005.
  int result;         // the result with the server's own answer
  On201 on201;
};

// The rows that use it expect the defaults of PageParam on the wire, a limit of 100 and, where
// they check it, an offset of 0.
PageParam firstPage() { return PageParam(); }

// The type member keeps its default, which the share rows expect to see sent as "user". An empty
// role is the default because only setShareResV2 is checked for a role name.
ShareNodeEx userOf(int64_t id, const char* role = "") {
  ShareNodeEx user;
  user.id = id;
  user.roleName = role;
  return user;
}

// To cover another operation, add a row here; the instantiation at the end of the table tests
// picks it up for both the request check and the 201 check.
const Call kCalls[] = {
    // Shares and directory users.
    {"createLdapUser",
     [](RestClient& c, RestClient&, const World&) {
       // The id that comes back is not looked at here; LdapUserIdIsReadFrom201AndLeftAloneOn200
       // checks it.
       int64_t id = 0;
       return c.createLdapUser("dave", id);
     },
     "POST", "/uam/api/v1/users/ldapuser", "", R"({"loginName":"dave"})", 0, On201::ReadOnly201},
    {"setShareRes",
     [](RestClient& c, RestClient&, const World& w) { return c.setShareRes(w.alice, w.file, userOf(w.carol)); }, "PUT",
     "/ufm/api/v1/shareships/$alice/$file", "", R"({"sharedUser":{"id":$carol,"type":"user"}})", 0, On201::Report},
    {"setShareResV2",
     [](RestClient& c, RestClient&, const World& w) {
       // The role travels as roleName beside sharedUser, not inside it.
       return c.setShareResV2(w.alice, w.file, userOf(w.carol, "editor"));
     },
     "PUT", "/ufm/api/v1/shareships/$alice/$file", "",
     R"({"roleName":"editor","sharedUser":{"id":$carol,"type":"user"}})", 0, On201::Report},
    {"delShareResOwnerOneUser",
     [](RestClient& c, RestClient&, const World& w) { return c.delShareResOwner(w.alice, w.file, userOf(w.bob)); },
     "DELETE", "/ufm/api/v1/shareships/$alice/$file", "userId=$bob&type=user", "", 0, On201::Report},
    {"delShareResOwnerEveryone",
     [](RestClient& c, RestClient&, const World& w) { return c.delShareResOwner(w.alice, w.file, userOf(-1)); },
     "DELETE", "/ufm/api/v1/shareships/$alice/$file", "", "", 0, On201::Report},
    {"exitGroup", [](RestClient& c, RestClient&, const World& w) { return c.exitGroup(w.group, w.bob); }, "DELETE",
     "/ufm/api/v1/groups/$group/memberships/$bob", "", "", 0, On201::Report},
    {"quitShared", [](RestClient&, RestClient& b, const World& w) { return b.quitShared(w.file, w.alice); }, "DELETE",
     "/ufm/api/v1/share/reject/$alice/$file", "", "", 0, On201::Report},
    {"listDomainUsersShareForm",
     [](RestClient& c, RestClient&, const World&) {
       // The element type of the vector selects the overload. This form trims the keyword, " bo "
       // being sent as "bo", and adds an offset and the type "auto".
       std::vector<ShareUserInfo> users;
       return c.listDomainUsers(" bo ", users, 5);
     },
     "POST", "/uam/api/v1/users/search", "", R"({"keyword":"bo","limit":5,"offset":0,"type":"auto"})", 0,
     On201::Report},
    {"listDomainUsersSystemForm",
     [](RestClient& c, RestClient&, const World&) {
       // With SystemUserInfo elements the other overload is called; only its keyword and limit are
       // required in the body.
       std::vector<SystemUserInfo> users;
       return c.listDomainUsers("car", users, 2);
     },
     "POST", "/uam/api/v1/users/search", "", R"({"keyword":"car","limit":2})", 0, On201::Report},
    {"listShareRes",
     [](RestClient& c, RestClient&, const World& w) {
       // The query also carries method=dept, which the caller does not pass. The value left in
       // next is covered by the paging tests.
       std::vector<ShareNode> shares;
       int64_t next = 0;
       return c.listShareRes(w.alice, w.file, shares, next, 0, 100);
     },
     "GET", "/ufm/api/v1/shareships/$alice/$file", "offset=0&limit=100&method=dept", "", 0, On201::Report},
    {"listReceiveShareRes",
     [](RestClient&, RestClient& b, const World&) {
       // Bob asks here because the list is that of the client's own user, who must be the
       // recipient of the shares.
       int64_t total = 0;
       std::vector<ShareNode> shares;
       return b.listReceiveShareRes("plan", firstPage(), total, shares);
     },
     "POST", "/ufm/api/v1/shares/received", "", R"({"keyword":"plan","limit":100,"offset":0})", 0, On201::Report},
    {"listDistributeShareRes",
     [](RestClient& c, RestClient&, const World&) {
       // The empty keyword still has to be in the body as an empty text, because a missing member
       // would fail the comparison.
       int64_t total = 0;
       std::list<MyShareNode> nodes;
       return c.listDistributeShareRes("", firstPage(), total, nodes);
     },
     "POST", "/ufm/api/v1/shares/distributed", "", R"({"keyword":"","limit":100})", 0, On201::Report},

    // Share links.
    {"getShareLink",
     [](RestClient& c, RestClient&, const World& w) {
       // Without a link code the query stays empty; the next row passes a code and finds it in the
       // query.
       ShareLinkNode link;
       return c.getShareLink(w.file, w.alice, link);
     },
     "GET", "/ufm/api/v1/links/$alice/$file", "", "", 0, On201::Report},
    {"getShareLinkByCode",
     [](RestClient& c, RestClient&, const World& w) {
       // The world's link code contains a space and an ampersand, sent as %20 and %26. An
       // unescaped ampersand would end the linkCode value and start a new query parameter.
       ShareLinkNode link;
       return c.getShareLink(w.file, w.alice, w.linkCode, link);
     },
     "GET", "/ufm/api/v1/links/$alice/$file", "linkCode=a%20b%26c", "", 0, On201::Report},
    {"addShareLink",
     [](RestClient& c, RestClient&, const World& w) {
       // This overload sends an empty plainAccessCode whatever the record holds, as
       // AddShareLinkSendsTheDefaultsWhateverTheRecordHolds checks.
       ShareLinkNode link;
       return c.addShareLink(w.file, w.alice, link);
     },
     "POST", "/ufm/api/v1/links/$alice/$file", "", R"({"plainAccessCode":""})", 0, On201::ReadOnly201},
    {"addShareLinkWithMode",
     [](RestClient& c, RestClient&, const World& w) {
       // The overload with a mode posts to the same path but with another body: the mode, an empty
       // identities array and an empty role.
       ShareLinkNode link;
       return c.addShareLink(w.file, w.alice, "static", link);
     },
     "POST", "/ufm/api/v1/links/$alice/$file", "", R"({"accessCodeMode":"static","identities":[],"role":""})", 0,
     On201::ReadOnly201},
    {"modifyShareLink",
     [](RestClient& c, RestClient&, const World& w) {
       // Only the changed setting is required in the body; what is sent for the untouched settings
       // is not pinned by this row.
       ShareLinkNodeEx settings;
       settings.plainAccessCode = "n3w";
       ShareLinkNode link;
       return c.modifyShareLink(w.file, w.alice, settings, link);
     },
     "PUT", "/ufm/api/v1/links/$alice/$file", "", R"({"plainAccessCode":"n3w"})", 0, On201::Report},
    {"modifyShareLinkByCode",
     [](RestClient& c, RestClient&, const World& w) {
       ShareLinkNodeEx settings;
       settings.role = "viewer";
       settings.identities = {"x@example.com"};
       ShareLinkNode link;
       return c.modifyShareLink(w.file, w.alice, w.linkCode, settings, link);
     },
     "PUT", "/ufm/api/v1/links/$alice/$file", "linkCode=a%20b%26c",
     R"({"role":"viewer","identities":[{"identity":"x@example.com"}]})", 0, On201::Report},
    {"delShareLink", [](RestClient& c, RestClient&, const World& w) { return c.delShareLink(w.file, w.alice); },
     "DELETE", "/ufm/api/v1/links/$alice/$file", "", "", 0, On201::Report},
    {"delShareLinkByCode",
     [](RestClient& c, RestClient&, const World& w) { return c.delShareLink(w.file, w.alice, w.linkCode, "link"); },
     "DELETE", "/ufm/api/v1/links/$alice/$file", "linkCode=a%20b%26c&type=link", "", 0, On201::Report},
    {"listShareLinkByFile",
     [](RestClient& c, RestClient&, const World& w) {
       int64_t total = 0;
       std::vector<ShareLinkNode> links;
       return c.listShareLinkByFile(w.file, w.alice, total, links);
     },
     "GET", "/ufm/api/v1/nodes/$alice/$file/links", "", "", 0, On201::Report},
    {"listFilesHadShareLink",
     [](RestClient& c, RestClient&, const World& w) {
       // The owner id goes into the body as ownedBy, as a number and not as part of the path.
       int64_t total = 0;
       std::list<MyShareNode> nodes;
       return c.listFilesHadShareLink(w.alice, firstPage(), total, nodes);
     },
     "POST", "/ufm/api/v1/links/items", "", R"({"ownedBy":$alice,"limit":100,"offset":0})", 0, On201::Report},
    {"sendShareLinkByEmail",
     [](RestClient& c, RestClient&, const World& w) {
       std::vector<std::string> mails = {"a@example.com", "b@example.com"};
       return c.sendShareLinkByEmail(w.file, w.alice, "https://example.com/p/abc", mails);
     },
     "PUT", "/ufm/api/v1/link/$alice/$file/sendemail", "",
     R"({"emails":"a@example.com;b@example.com;","linkUrl":"https://example.com/p/abc"})", 0, On201::Report},
    {"getFileInfoByShareLink",
     [](RestClient& c, RestClient&, const World&) {
       // The request goes out with no body and the server's own answer makes the call fail with
       // -1400. With the scripted 201 it fails with -1005 instead.
       ShareLinkNode link;
       return c.getFileInfoByShareLink(link, FileItem());
     },
     "POST", "/ufm/api/v1/links/node", "", "", -1400, On201::Report},
    {"createShareLink",
     [](RestClient& c, RestClient&, const World& w) {
       // The expected result is -1005 although the request reaches the server: a POST to this path
       // is answered with 201, which addShareLink reads but createShareLink reports as a failure.
       ShareLinkNodeEx settings;
       settings.plainAccessCode = "pc";
       ShareLinkNode link;
       return c.createShareLink(w.file, w.alice, "public", settings, link);
     },
     "POST", "/ufm/api/v1/links/$alice/$file", "", R"({"access":"public","plainAccessCode":"pc"})", -1005,
     On201::Report},

    // Mail, groups, server tasks, roles, declarations.
    {"getMailInfo",
     [](RestClient& c, RestClient&, const World& w) {
       // The source text is escaped in the query, so "share & link" becomes "share%20%26%20link"
       // and stays a single value.
       EmailInfoNode info;
       return c.getMailInfo(w.alice, w.file, "share & link", info);
     },
     "GET", "/ufm/api/v1/mailmsgs/$alice/$file", "source=share%20%26%20link", "", 0, On201::Report},
    {"setMailInfo",
     [](RestClient& c, RestClient&, const World& w) {
       // Only the three texts set here are required in the body. MailTemplateIsStoredAndReadBack
       // checks what the call writes back into the record.
       EmailInfoNode info;
       info.source = "share";
       info.subject = "Hi";
       info.message = "See the plan";
       return c.setMailInfo(w.alice, w.file, info);
     },
     "PUT", "/ufm/api/v1/mailmsgs/$alice/$file", "", R"({"message":"See the plan","source":"share","subject":"Hi"})", 0,
     On201::Report},
    {"listGroups",
     [](RestClient& c, RestClient&, const World&) {
       int64_t total = 0;
       std::vector<GroupNode> groups;
       return c.listGroups("Des", "all", firstPage(), total, groups);
     },
     "POST", "/ufm/api/v1/groups/all", "", R"({"keyword":"Des","type":"all","limit":100,"offset":0})", 0,
     On201::Report},
    {"addRestTask",
     [](RestClient& c, RestClient&, const World& w) {
       // Each source node id is wrapped in an object with a srcNodeId member, and the flag true is
       // sent as autoRename. Source and destination owner are both alice here, so only the folder
       // tells source from destination.
       std::string id;
       return c.addRestTask(w.alice, {w.file}, w.alice, w.folder, "copy", true, id);
     },
     "PUT", "/ufm/api/v1/tasks/nodes", "",
     R"({"autoRename":true,"destFolderId":$folder,"destOwnerId":$alice,"srcNodeList":[{"srcNodeId":$file}],"srcOwnerId":$alice,"type":"copy"})",
     0, On201::ReadOnly201},
    {"queryTaskStatus",
     [](RestClient& c, RestClient&, const World& w) {
       // The task id contains a space and a slash. The slash has to be sent as %2F, otherwise it
       // would split the id into two path segments.
       std::string status;
       return c.queryTaskStatus(w.taskId, status);
     },
     "GET", "/ufm/api/v1/tasks/nodes/t%201%2F2", "", "", 0, On201::Report},
    {"queryTrashTaskStatus",
     [](RestClient& c, RestClient&, const World& w) {
       // Sends the same request as queryTaskStatus; the difference is the second text that this
       // call takes for its result.
       std::string status, conflicts;
       return c.queryTrashTaskStatus(w.taskId, status, conflicts);
     },
     "GET", "/ufm/api/v1/tasks/nodes/t%201%2F2", "", "", 0, On201::Report},
    {"listSystemRole",
     [](RestClient& c, RestClient&, const World&) {
       std::vector<SysRoleInfoEx> roles;
       return c.listSystemRole(roles);
     },
     "GET", "/uam/api/v1/roles", "", "", 0, On201::Report},
    {"getDeclaration",
     [](RestClient& c, RestClient&, const World&) {
       DeclarationInfo info;
       return c.getDeclaration("pc", info);
     },
     "GET", "/uam/api/v1/declaration/pc", "", "", 0, On201::Report},
    {"signDeclaration",
     [](RestClient& c, RestClient&, const World&) {
       // The id stays a JSON string. The comparison respects types, so a body with the number 1
       // would fail.
       bool isSigned = false;
       return c.signDeclaration("1", isSigned);
     },
     "PUT", "/uam/api/v1/declaration/sign", "", R"({"id":"1"})", 0, On201::Report},

    // Teamspaces.
    {"listAllTeamspaces",
     [](RestClient& c, RestClient&, const World&) {
       // The sort field and its direction are sent as one object inside the order array, and that
       // array is compared whole.
       std::list<TeamspaceNode> spaces;
       int64_t total = 0;
       return c.listAllTeamspaces(spaces, total, "Apo", 0, 10, "name", "asc");
     },
     "POST", "/ufm/api/v1/teamspaces/all", "",
     R"({"keyword":"Apo","limit":10,"offset":0,"order":[{"direction":"asc","field":"name"}]})", 0, On201::Report},
    {"listTeamspacesByUser",
     [](RestClient& c, RestClient&, const World& w) {
       // The sort arguments are passed but not required in the body; the row pins only the user
       // id, limit and offset.
       std::list<TeamspaceMembership> memberships;
       int64_t total = 0;
       return c.listTeamspacesByUser(memberships, total, w.alice, 0, 10, "name", "asc");
     },
     "POST", "/ufm/api/v1/teamspaces/items", "", R"({"userId":$alice,"limit":10,"offset":0})", 0, On201::Report},
    {"createTeamspace",
     [](RestClient& c, RestClient&, const World&) {
       // The status is sent as the number behind the enum, 0 here, while the update row shows
       // TEAMSPACE_STATUS_DEFAULT going out as 2. This is one of the two operations that read the
       // reply on 201 as well as on 200.
       TeamspaceNode space;
       return c.createTeamspace(space, "Gemini", "second", 1000, static_cast<TeamspaceStatus>(0), 5, 10, 1);
     },
     "POST", "/ufm/api/v1/teamspaces", "",
     R"({"description":"second","maxMembers":10,"maxVersions":5,"name":"Gemini","regionId":1,"spaceQuota":1000,"status":0})",
     0, On201::Read},
    {"updateTeamspace",
     [](RestClient& c, RestClient&, const World& w) {
       // The empty description and the region -1 are absent from the expected body, so this row
       // does not fix how they are sent.
       TeamspaceNode space;
       return c.updateTeamspace(space, w.teamspace, "Apollo 2", "", 2000, TEAMSPACE_STATUS_DEFAULT, 3, 20, -1);
     },
     "PUT", "/ufm/api/v1/teamspaces/$ts", "",
     R"({"maxMembers":20,"maxVersions":3,"name":"Apollo 2","spaceQuota":2000,"status":2})", 0, On201::Report},
    {"setTeamspaceExtAttribute",
     [](RestClient& c, RestClient&, const World& w) {
       // The attribute name is sent in the body here, unescaped, while getTeamspaceExtAttribute
       // puts it in the query, where its space becomes %20.
       return c.setTeamspaceExtAttribute(w.teamspace, "dept name", "R&D");
     },
     "PUT", "/ufm/api/v1/teamspaces/$ts/attributes", "", R"({"name":"dept name","value":"R&D"})", 0, On201::Report},
    {"getTeamspaceExtAttribute",
     [](RestClient& c, RestClient&, const World& w) {
       std::string value;
       return c.getTeamspaceExtAttribute(value, w.teamspace, "dept name");
     },
     "GET", "/ufm/api/v1/teamspaces/$ts/attributes", "name=dept%20name", "", 0, On201::Report},
    {"getTeamspace",
     [](RestClient& c, RestClient&, const World& w) {
       TeamspaceNode space;
       return c.getTeamspace(space, w.teamspace);
     },
     "GET", "/ufm/api/v1/teamspaces/$ts", "", "", 0, On201::Report},
    {"deleteTeamspace", [](RestClient& c, RestClient&, const World& w) { return c.deleteTeamspace(w.teamspace); },
     "DELETE", "/ufm/api/v1/teamspaces/$ts", "", "", 0, On201::Report},

    // Teamspace members, the member directory and shared members.
    {"addTeamspaceMembers",
     [](RestClient& c, RestClient&, const World& w) { return c.addTeamspaceMembers(w.teamspace, {w.carol}, "viewer"); },
     "POST", "/ufm/api/v1/teamspaces/$ts/memberships/batch", "", R"({"role":"viewer","userIds":[$carol]})", 0,
     On201::Zero},
    {"addTeamspaceMember",
     [](RestClient& c, RestClient&, const World& w) {
       // The enums are sent as texts: TEAMSPACE_ROLE_MANAGER as "manager" in teamRole and
       // TEAMSPACE_MEMBER_USER as "user" in the member's type. The separate role text goes into
       // role.
       TeamspaceMembership membership;
       return c.addTeamspaceMember(membership, w.teamspace, TEAMSPACE_ROLE_MANAGER, "editor", w.carol,
                                   TEAMSPACE_MEMBER_USER);
     },
     "POST", "/ufm/api/v1/teamspaces/$ts/memberships", "",
     R"({"member":{"id":$carol,"type":"user"},"role":"editor","teamRole":"manager"})", 0, On201::Read},
    {"getTeamspaceMembership",
     [](RestClient& c, RestClient&, const World& w) {
       // The last path segment is the id of bob's membership, not his user id; the two are
       // different place holders, $bm and $bob.
       TeamspaceMembership membership;
       return c.getTeamspaceMembership(membership, w.teamspace, w.bobMembership);
     },
     "GET", "/ufm/api/v1/teamspaces/$ts/memberships/$bm", "", "", 0, On201::Report},
    {"updateTeamspaceMembership",
     [](RestClient& c, RestClient&, const World& w) {
       TeamspaceMembership membership;
       return c.updateTeamspaceMembership(membership, w.teamspace, w.bobMembership, TEAMSPACE_ROLE_MANAGER, "editor");
     },
     "PUT", "/ufm/api/v1/teamspaces/$ts/memberships/$bm", "", R"({"role":"editor","teamRole":"manager"})", 0,
     On201::Report},
    {"listTeamspaceMembers",
     [](RestClient& c, RestClient&, const World& w) {
       // TEAMSPACE_ROLE_ALL is sent as the text "all" and method "dept" is added by the call
       // itself. The sort arguments are not checked by this row.
       std::list<TeamspaceMembership> memberships;
       int64_t total = 0;
       return c.listTeamspaceMembers(memberships, total, w.teamspace, "bo", TEAMSPACE_ROLE_ALL, 0, 10, "name", "asc");
     },
     "POST", "/ufm/api/v1/teamspaces/$ts/memberships/items", "",
     R"({"keyword":"bo","limit":10,"method":"dept","offset":0,"teamRole":"all"})", 0, On201::Report},
    {"changeTeamspaceMembersRole",
     [](RestClient& c, RestClient&, const World& w) {
       // The batch operations take user ids, sent as memberIds, whereas the calls for a single
       // membership take the membership id. Mixing them up would address another record.
       return c.changeTeamspaceMembersRole(w.teamspace, {w.bob}, "editor");
     },
     "PUT", "/ufm/api/v1/teamspaces/$ts/memberships/batch", "", R"({"memberIds":[$bob],"role":"editor"})", 0,
     On201::Zero},
    {"deleteTeamspaceMembers",
     [](RestClient& c, RestClient&, const World& w) { return c.deleteTeamspaceMembers(w.teamspace, {w.bob}); },
     "DELETE", "/ufm/api/v1/teamspaces/$ts/memberships/batch", "", R"({"memberIds":[$bob]})", 0, On201::Report},
    {"deleteTeamspaceMember",
     [](RestClient& c, RestClient&, const World& w) { return c.deleteTeamspaceMember(w.teamspace, w.bobMembership); },
     "DELETE", "/ufm/api/v1/teamspaces/$ts/memberships/$bm", "", "", 0, On201::Report},
    {"exitTeamspace",
     [](RestClient&, RestClient& b, const World& w) { return b.exitTeamspace(w.teamspace, w.bobMembership); }, "DELETE",
     "/ufm/api/v1/teamspaces/$ts/memberships/$bm/exit", "", "", 0, On201::Report},
    {"listTeamMembers",
     [](RestClient& c, RestClient&, const World&) {
       // The number 1 is the department id. The single false among the three flags arrives as
       // onlyDept; the two true ones arrive as onlyUsers and recursion.
       std::list<std::shared_ptr<TeamMemberlist>> users, departments;
       return c.listTeamMembers(users, departments, 1, true, false, true);
     },
     "POST", "/uam/api/v1/memberManager/queryDepartmentUsers", "",
     R"({"id":1,"onlyDept":false,"onlyUsers":true,"recursion":true})", 0, On201::Report},
    {"getEnterpriseName",
     [](RestClient& c, RestClient&, const World&) {
       // A POST without any body; the record is used for the result only.
       TeamMemberlist enterprise;
       return c.getEnterpriseName(enterprise);
     },
     "POST", "/uam/api/v1/memberManager/queryEnterpriseName", "", "", 0, On201::Report},
    {"searchUsers",
     [](RestClient& c, RestClient&, const World&) {
       // Unlike listDomainUsers, which refuses an empty keyword with -1000, this search sends the
       // empty name to the server.
       std::vector<TeamMemberlist> members;
       return c.searchUsers("", members);
     },
     "POST", "/uam/api/v1/memberManager/queryUsers", "", R"({"searchName":""})", 0, On201::Report},
    {"deleteSharedUser",
     [](RestClient& c, RestClient&, const World& w) {
       // The ids are joined by a plain comma in one userId parameter. In the next row an empty
       // list drops the whole query, the type included, so a caller with an empty list sends the
       // request for everyone.
       return c.deleteSharedUser(w.alice, w.file, {w.bob, w.carol}, "user");
     },
     "DELETE", "/ufm/api/v1/deleteSharedUsers/$alice/$file", "userId=$bob,$carol&type=user", "", 0, On201::Report},
    {"deleteSharedUserEveryone",
     [](RestClient& c, RestClient&, const World& w) { return c.deleteSharedUser(w.alice, w.file, {}, "user"); },
     "DELETE", "/ufm/api/v1/deleteSharedUsers/$alice/$file", "", "", 0, On201::Report},
    {"deleteSharedMembers",
     [](RestClient& c, RestClient&, const World& w) { return c.deleteSharedMembers(w.alice, w.file); }, "DELETE",
     "/ufm/api/v1share/ShareAPI/deleteSharedUsers/$alice/$file", "", "", 0, On201::Report},
    {"addSharedMembers",
     [](RestClient& c, RestClient&, const World& w) {
       // The ids go out as one comma separated text and not as an array, unlike userIds in
       // addTeamspaceMembers.
       return c.addSharedMembers(w.alice, w.file, {w.bob, w.carol}, "viewer");
     },
     "PUT", "/ufm/api/v1/addShares/$alice/$file", "", R"({"roleName":"viewer","sharedUserIds":"$bob,$carol"})", 0,
     On201::Report},
};

// Replaces the "$name" place holders by the world's ids.
std::string expand(std::string text, const World& w) {
  // No name may be the beginning of another one: with "$a" listed before "$alice", the text
  // "$alice" would turn into the id followed by "lice".
  const std::pair<const char*, int64_t> names[] = {
      {"$alice", w.alice}, {"$bob", w.bob},      {"$carol", w.carol},        {"$folder", w.folder},   {"$file", w.file},
      {"$group", w.group}, {"$ts", w.teamspace}, {"$am", w.aliceMembership}, {"$bm", w.bobMembership}};
  for (const auto& name : names) {
    const std::string key = name.first;
    // The search goes on from the place just replaced. An id in decimal holds no dollar sign, so
    // the inserted text cannot match again and the loop ends.
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at))
      text.replace(at, key.size(), std::to_string(name.second));
  }
  // A name that is not in the list stays in the text as it is, which makes the later comparison
  // fail and shows the misspelt name.
  return text;
}

// Whether every member of `expected` is in `actual` with the same value
// (objects compared member by member, everything else whole).
bool holds(const Json::Value& actual, const Json::Value& expected) {
  // This also covers arrays: they must match in length, order and content, so an extra member
  // inside an array element counts as a difference although one in a plain object does not.
  if (!expected.isObject()) return actual == expected;
  // Needed before the member lookups below, which jsoncpp supports only on objects and null.
  if (!actual.isObject()) return false;
  // With expected {"a":1} the object {"a":1,"b":2} passes, while the reverse fails because b is
  // missing. An empty expected object is satisfied by any object.
  for (const std::string& key : expected.getMemberNames())
    if (!actual.isMember(key) || !holds(actual[key], expected[key])) return false;
  return true;
}

// Joins the fixture, which supplies the server, both clients and the world, with the row that the
// test is run for.
class CallTable : public SharesFixture, public ::testing::WithParamInterface<Call> {};

// Runs a row against the server's normal behaviour and compares the recorded request piece by
// piece.
TEST_P(CallTable, SendsItsRequestAndGetsTheServersAnswer) {
  const Call& call = GetParam();
  // Drops what was recorded before the call, so the last request can only come from the operation
  // under test.
  server->clearRequests();
  // EXPECT and not ASSERT, so that the request is still compared when the result is wrong. The
  // request is checked for rows that expect a failure too.
  EXPECT_EQ(call.result, call.run(*rest, *bobRest, world));
  // Only the latest request is compared, so for an operation that sent several it would be the
  // final one.
  const devserver::RecordedRequest r = lastRequest();
  EXPECT_EQ(call.method, r.method);
  EXPECT_EQ(expand(call.path, world), r.path);
  EXPECT_EQ(expand(call.query, world), r.query);
  if (std::string(call.body).empty()) {
    // Empty means that a body is forbidden, not that it is ignored.
    EXPECT_EQ("", bodyText(r));
  } else {
    Json::Value expected;
    // A row whose JSON does not parse stops here and prints its raw text, since there would be
    // nothing to compare with.
    ASSERT_TRUE(Json::Reader().parse(expand(call.body, world), expected)) << call.body;
    EXPECT_TRUE(holds(bodyJson(r), expected)) << bodyText(r);
  }
}

// Replaces the server's answer by a fixed 201 and checks only the result code, as the same reply
// serves every row.
TEST_P(CallTable, TakesAnHttp201AsItsOperationDefines) {
  const Call& call = GetParam();
  devserver::ScriptedReply created;
  created.status = 201;
  // One body for all rows, so it mixes a text id, numeric ids, a name and a count; the rows that
  // read the reply must get 0 from it.
  created.body = R"({"id":"t9","cloudUserId":77,"iNodeId":5,"nodeId":5,"name":"x","totalCount":1})";
  // Every path in the table starts with one of these two prefixes, and the "*" accepts any method.
  // A row for another service would need its prefix added here.
  for (const char* service : {"/ufm", "/uam"}) server->script({"*", service, devserver::MatchKind::Prefix}, created);
  // Only Report is a failure. ReadOnly201, Zero and Read share the result 0.
  int expected = call.on201 == On201::Report ? -1005 : 0;
  EXPECT_EQ(expected, call.run(*rest, *bobRest, world));
}

// Naming the tests after the rows makes a failure point at its operation, where gtest would
// otherwise show only an index.
INSTANTIATE_TEST_SUITE_P(Operations, CallTable, ::testing::ValuesIn(kCalls),
                         [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

// ---- the operations that read only a 201 reply ----

class Created : public SharesFixture {
 protected:
  // Answers the next request to `path` with `status` and `body`.
  void answer(const std::string& path, int status, const std::string& body) {
    devserver::ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    // The final 1 limits the script to one request. The tests rely on this: their first call gets
    // the scripted reply and the next one to the same path gets the server's own.
    server->script({"*", path, devserver::MatchKind::Exact}, reply, 1);
  }
};

// Starts both ids at -7 so that an untouched variable can be told from one that was written.
TEST_F(Created, LdapUserIdIsReadFrom201AndLeftAloneOn200) {
  int64_t id = -7;
  EXPECT_EQ(0, rest->createLdapUser("erin", id));
  EXPECT_GT(id, 0);
  // Looks the user up in the server's own data, which shows that the id is the real one and not
  // merely positive.
  EXPECT_EQ(id, seed().userIdByName("erin"));
  // The user exists now: the server answers 200, which leaves the id alone.
  int64_t again = -7;
  EXPECT_EQ(0, rest->createLdapUser("erin", again));
  EXPECT_EQ(-7, again);
}

// Puts a marker in the url, then calls twice with the same record: first against a scripted 200,
// then against the server's own 201.
TEST_F(Created, LinkIsReadFrom201AndLeftAloneOn200) {
  ShareLinkNode link;
  link.url = "untouched";
  // The scripted link is complete, so the url would change if the reply were read on 200.
  answer("/ufm/api/v1/links/" + std::to_string(world.alice) + "/" + std::to_string(world.file), 200,
         R"({"id":"zz","url":"https://x/p/zz"})");
  EXPECT_EQ(0, rest->addShareLink(world.file, world.alice, link));
  EXPECT_EQ("untouched", link.url);
  // The script is used up by now, so this call creates a real link, and the record is filled from
  // it, including the mode passed here.
  EXPECT_EQ(0, rest->addShareLink(world.file, world.alice, "random", link));
  EXPECT_EQ(world.file, link.iNodeId);
  EXPECT_EQ("random", link.accessCodeMode);
  EXPECT_NE("untouched", link.url);
}

// The record is an output only: values the caller has put in it must not leak into the request.
TEST_F(Created, AddShareLinkSendsTheDefaultsWhateverTheRecordHolds) {
  ShareLinkNode link;
  link.plainAccessCode = "secret";
  link.effectiveAt = 130000000000000000;
  ASSERT_EQ(0, rest->addShareLink(world.file, world.alice, link));
  // The first call has filled the record with the created link. The second call therefore starts
  // from different contents, and equal bodies show that neither set of values is sent.
  const std::string first = bodyText(lastRequest());
  ASSERT_EQ(0, rest->addShareLink(world.file, world.alice, link));
  EXPECT_EQ(first, bodyText(lastRequest()));
  EXPECT_EQ(std::string::npos, first.find("secret"));
}

// Same pattern as for links: the 200 with a plausible id must leave "none" in place, and the
// following real request must replace it.
TEST_F(Created, TaskIdIsReadFrom201AndLeftAloneOn200) {
  std::string id = "none";
  answer("/ufm/api/v1/tasks/nodes", 200, R"({"id":"other"})");
  EXPECT_EQ(0, rest->addRestTask(world.alice, {world.file}, world.alice, world.folder, "move", false, id));
  EXPECT_EQ("none", id);
  EXPECT_EQ(0, rest->addRestTask(world.alice, {world.file}, world.alice, world.folder, "move", false, id));
  EXPECT_NE("none", id);
  // Confirms with the server's own data that the returned id belongs to a task that exists.
  EXPECT_TRUE(seed().hasTask(id));
}

// ---- argument checks ----

TEST_F(SharesFixture, RefusedArgumentsGiveMinus1000WithoutARequest) {
  // The table below holds functions that capture these locals by reference, so the locals must
  // outlive it, and outputs of all calls land in the same few variables.
  const World& w = world;
  std::vector<ShareUserInfo> shareUsers;
  std::vector<SystemUserInfo> systemUsers;
  std::vector<ShareNode> shares;
  std::vector<std::string> mails;
  ShareLinkNode link;
  DeclarationInfo declaration;
  bool isSigned = false;
  std::list<TeamspaceMembership> memberships;
  TeamspaceMembership membership;
  TeamspaceNode space;
  int64_t total = 0;
  // A marker that refused calls must leave alone. A call that is sent and fails behaves
  // differently and sets it to 0, see NextOffsetMovesByTheLimitAndWrapsAtTheTotal.
  int64_t next = 40;
  // The calls are only stored here and run in the loop below, after the recorded requests have
  // been cleared.
  const std::pair<const char*, std::function<int()>> refused[] = {
      {"empty keyword", [&] { return rest->listDomainUsers("", shareUsers, 10); }},
      {"empty keyword, system form", [&] { return rest->listDomainUsers("", systemUsers, 10); }},
      {"negative offset", [&] { return rest->listShareRes(w.alice, w.file, shares, next, -1, 100); }},
      {"negative limit", [&] { return rest->listShareRes(w.alice, w.file, shares, next, 0, -1); }},
      {"empty link address", [&] { return rest->sendShareLinkByEmail(w.file, w.alice, "", mails); }},
      {"empty access text", [&] { return rest->createShareLink(w.file, w.alice, "", ShareLinkNodeEx(), link); }},
      {"empty client type", [&] { return rest->getDeclaration("", declaration); }},
      {"empty declaration id", [&] { return rest->signDeclaration("", isSigned); }},
      {"negative user id", [&] { return rest->listTeamspacesByUser(memberships, total, -5, 0, 10, "", ""); }},
      {"empty teamspace name",
       [&] { return rest->createTeamspace(space, "", "", 0, TEAMSPACE_STATUS_DEFAULT, 1, 1, 1); }},
      {"update with empty name",
       [&] { return rest->updateTeamspace(space, w.teamspace, "", "", 0, TEAMSPACE_STATUS_DEFAULT, 1, 1, 1); }},
      {"update of id -1",
       [&] { return rest->updateTeamspace(space, -1, "x", "", 0, TEAMSPACE_STATUS_DEFAULT, 1, 1, 1); }},
      {"add members to -1", [&] { return rest->addTeamspaceMembers(-1, {w.bob}, "viewer"); }},
      {"add member to -1",
       [&] {
         return rest->addTeamspaceMember(membership, -1, TEAMSPACE_ROLE_MEMBER, "", w.bob, TEAMSPACE_MEMBER_USER);
       }},
      {"membership of -1", [&] { return rest->getTeamspaceMembership(membership, -1, w.bobMembership); }},
      {"membership -1", [&] { return rest->getTeamspaceMembership(membership, w.teamspace, -1); }},
      {"update membership -1",
       [&] { return rest->updateTeamspaceMembership(membership, w.teamspace, -1, TEAMSPACE_ROLE_MEMBER, ""); }},
      {"roles in -1", [&] { return rest->changeTeamspaceMembersRole(-1, {w.bob}, "viewer"); }},
  };
  server->clearRequests();
  // The label is printed with a failure, since the loop runs all entries on one source line.
  for (const auto& entry : refused) EXPECT_EQ(-1000, entry.second()) << entry.first;
  // Shows that the -1000 is decided in the client: nothing has reached the server.
  EXPECT_TRUE(server->requests().empty());
  EXPECT_EQ(40, next);
  EXPECT_TRUE(shareUsers.empty() && systemUsers.empty() && shares.empty());
}

// Zero, an empty keyword of the directory search and empty texts that the
// server may refuse are still sent.
TEST_F(SharesFixture, BorderlineArgumentsAreSent) {
  std::list<TeamspaceMembership> memberships;
  int64_t total = 0;
  server->clearRequests();
  // The check refuses negative user ids only, so 0 goes through and the server answers with -1403.
  EXPECT_EQ(-1403, rest->listTeamspacesByUser(memberships, total, 0, 0, 10, "", ""));
  TeamspaceNode space;
  // For teamspaces -1 is refused locally, while 0 is sent and comes back as -1404; the path below
  // proves that it was sent.
  EXPECT_EQ(-1404, rest->updateTeamspace(space, 0, "Zero", "", 0, TEAMSPACE_STATUS_DEFAULT, 1, 1, 1));
  EXPECT_EQ("/ufm/api/v1/teamspaces/0", lastRequest().path);
  std::vector<std::string> none;
  // An empty list of addresses is accepted, in contrast to the empty link address, which is
  // refused.
  EXPECT_EQ(0, rest->sendShareLinkByEmail(world.file, world.alice, "https://example.com/p/q", none));
  std::vector<ShareNode> shares;
  int64_t next = 0;
  // Zero is the lowest limit that is sent. It succeeds and returns an empty page.
  EXPECT_EQ(0, rest->listShareRes(world.alice, world.file, shares, next, 0, 0));
  EXPECT_EQ("offset=0&limit=0&method=dept", lastRequest().query);
  EXPECT_TRUE(shares.empty());
}

// ---- paging of a node's shares ----

TEST_F(SharesFixture, PagingOverHundredsOfSharesReturnsEachOnce) {
  const int kUsers = 349;  // plus bob's share: 350
  for (int i = 0; i < kUsers; ++i)
    seed().addShare(world.alice, world.file, addUser("user" + std::to_string(i), "pw").cloudUserId);
  // The vector is passed to each page request without being cleared, and the totals after the loop
  // rely on the pages being appended to it.
  std::vector<ShareNode> shares;
  int64_t next = 0;
  int pages = 0;
  // The offsets asked for are 0, 100, 200 and 300. After the last one 300 + 100 passes the total
  // of 350, so next becomes 0 and the loop ends after four pages.
  do {
    // The same variable gives the offset to ask for and receives the following one.
    ASSERT_EQ(0, rest->listShareRes(world.alice, world.file, shares, next, next, 100));
    // Stops a loop that would never end if next did not return to 0.
    ASSERT_LT(++pages, 10);
  } while (next != 0);
  EXPECT_EQ(4, pages);
  // Equal sizes of this set and the vector mean that no share came twice; the count of 350 means
  // that none was skipped.
  std::set<int64_t> users;
  for (const ShareNode& share : shares) {
    users.insert(share.sharedUserId);
    EXPECT_EQ(world.file, share.nodeId);
    EXPECT_EQ("plan.txt", share.name);
  }
  EXPECT_EQ(350u, shares.size());
  EXPECT_EQ(350u, users.size());
}

TEST_F(SharesFixture, NextOffsetMovesByTheLimitAndWrapsAtTheTotal) {
  devserver::ScriptedReply page;
  // The total is 250 but no entries are delivered, so the next offset must come from the offset,
  // limit and total and not from the number of entries received.
  page.body = R"({"totalCount":250,"contents":[]})";
  server->script({"GET", "/ufm/api/v1/shareships/*", devserver::MatchKind::Glob}, page);
  std::vector<ShareNode> shares;
  int64_t next = 0;
  EXPECT_EQ(0, rest->listShareRes(world.alice, world.file, shares, next, 0, 100));
  // 0 + 100 is below 250, so there is another page at 100.
  EXPECT_EQ(100, next);
  // Set to a value other than 0, so that the 0 expected below must have been written by the call:
  // 200 + 100 is beyond 250.
  next = 200;
  EXPECT_EQ(0, rest->listShareRes(world.alice, world.file, shares, next, 200, 100));
  EXPECT_EQ(0, next);
  // A failed request leaves no total: the next offset wraps to 0 as well.
  server->clearScripts();
  next = 100;
  // With the script gone the server itself answers, and it refuses bob the list of shares of
  // alice's file.
  EXPECT_EQ(-1403, bobRest->listShareRes(world.alice, world.file, shares, next, 100, 100));
  EXPECT_EQ(0, next);
  // The failed page is logged with the server's reply.
  const std::string log = vendrel::test::readFile(drives->root('C') + "/.config/Vendrel/Log/VendrelSDK.log");
  const size_t line = log.find("RapidjsonParser::listShareRes, jsonStr:{");
  ASSERT_NE(std::string::npos, line);
  // The search starts at the log entry found above, so an earlier "Forbidden" in the log does not
  // count.
  EXPECT_NE(std::string::npos, log.find("Forbidden", line));
}

}  // namespace
