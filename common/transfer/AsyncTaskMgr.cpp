/*
 * Gives the abstract manager its defaulted constructors, copy assignment and virtual destructor.
 */
#include "common/transfer/AsyncTaskMgr.h"

AsyncTaskMgr::AsyncTaskMgr() = default;
AsyncTaskMgr::AsyncTaskMgr(const AsyncTaskMgr&) = default;
AsyncTaskMgr& AsyncTaskMgr::operator=(const AsyncTaskMgr&) = default;
AsyncTaskMgr::~AsyncTaskMgr() = default;
