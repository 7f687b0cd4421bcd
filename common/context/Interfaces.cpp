// The exported members of the manager interfaces: they hold no state, so
// construction, copy and destruction do nothing.
#include "common/context/ConfigureMgr.h"
#include "common/context/CredentialMgr.h"
#include "common/context/FileObjectId.h"
#include "common/context/FilterMgr.h"
#include "common/context/NetworkMgr.h"
#include "common/context/NotifyMgr.h"
#include "common/context/PathMgr.h"
#include "common/context/SysConfigureMgr.h"
#include "common/context/UserInfoMgr.h"
#include "common/context/WorkModeMgr.h"

// A class listed below must declare all four members itself, as FilterMgr does, or its definitions
// here do not compile. The destructor's line brings its own semicolon, so the uses carry none.
// NotifyMgr gets only its destructor here and stays out of the list.
#define VD_EMPTY_INTERFACE(Name)                       \
  Name::Name() = default;                              \
  Name::Name(const Name&) = default;                   \
  Name& Name::operator=(const Name&) { return *this; } \
  Name::~Name() = default;

VD_EMPTY_INTERFACE(ConfigureMgr)
VD_EMPTY_INTERFACE(PathMgr)
VD_EMPTY_INTERFACE(NetworkMgr)
VD_EMPTY_INTERFACE(WorkModeMgr)
VD_EMPTY_INTERFACE(CredentialMgr)
VD_EMPTY_INTERFACE(UserInfoMgr)
VD_EMPTY_INTERFACE(SysConfigureMgr)
VD_EMPTY_INTERFACE(FilterMgr)

#undef VD_EMPTY_INTERFACE

NotifyMgr::~NotifyMgr() = default;

// The base answer ignores the mode and returns 0.
int IWorkModeChangeNotify::changeWorkMode(const int&) { return 0; }
IWorkModeChangeNotify::~IWorkModeChangeNotify() = default;

// The code is set explicitly because a built-in integer is not zeroed by itself; HotKeyMgr starts
// from this form and then sets the code.
NOTIFY_PARAM::NOTIFY_PARAM() : code(0) {}
// Texts a notice does not use are passed as L"", as NetworkMgrImpl does for all seven.
NOTIFY_PARAM::NOTIFY_PARAM(int c, const std::wstring& p1, const std::wstring& p2, const std::wstring& p3,
                           const std::wstring& p4, const std::wstring& p5, const std::wstring& p6,
                           const std::wstring& p7)
    : code(c), param1(p1), param2(p2), param3(p3), param4(p4), param5(p5), param6(p6), param7(p7) {}
NOTIFY_PARAM::NOTIFY_PARAM(const NOTIFY_PARAM&) = default;
NOTIFY_PARAM& NOTIFY_PARAM::operator=(const NOTIFY_PARAM&) = default;
NOTIFY_PARAM::~NOTIFY_PARAM() = default;
