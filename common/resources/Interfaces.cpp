// The exported members of the share and trash manager interfaces: they hold
// no state, so construction, copy and destruction do nothing.
#include "common/resources/ShareResMgr.h"
#include "common/resources/TrashResMgr.h"

ShareResMgr::ShareResMgr() = default;
ShareResMgr::ShareResMgr(const ShareResMgr&) = default;
ShareResMgr& ShareResMgr::operator=(const ShareResMgr&) { return *this; }
ShareResMgr::~ShareResMgr() = default;

TrashResMgr::TrashResMgr() = default;
TrashResMgr::TrashResMgr(const TrashResMgr&) = default;
TrashResMgr& TrashResMgr::operator=(const TrashResMgr&) { return *this; }
TrashResMgr::~TrashResMgr() = default;
