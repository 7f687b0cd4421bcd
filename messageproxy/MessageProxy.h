// The two plain functions of libVDMessageProxy.so. Between them a worker
// thread of the library serves SevrinThriftService on 127.0.0.1:21001 (port
// from VENDREL_PROXY_PORT when set). The host calls them strictly in turn,
// startService first, from one thread at a time.
#pragma once

#include "messageproxy/MessageProxyExport.h"

// Starts the library's file log ("VendrelMessageProxy.log") and the worker
// thread that builds and runs the server. Returns 0 once the worker runs
// (the server is built afterwards: a server that cannot listen is only
// logged); -1 when the worker thread cannot be created.
extern "C" VDMESSAGEPROXY_API int startService();

// Stops the running server, waits for the worker thread to end, shuts the
// file log down and deletes the service instance. Returns 0, or -1 when
// stopping the server raised a Thrift exception.
extern "C" VDMESSAGEPROXY_API int stopService();
