#pragma once
// Symbols of libVDCommon.so that other modules call. The library is built
// with hidden visibility; only what carries VDCOMMON_API is exported.
#define VDCOMMON_API __attribute__((visibility("default")))
