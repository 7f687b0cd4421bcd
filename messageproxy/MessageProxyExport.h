#pragma once
// Symbols of libVDMessageProxy.so that the program calls. The library is
// built with hidden visibility; only what carries VDMESSAGEPROXY_API is
// exported.
#define VDMESSAGEPROXY_API __attribute__((visibility("default")))
