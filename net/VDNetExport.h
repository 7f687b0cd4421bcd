#pragma once
// Symbols of libVDNet.so that other modules call. The library is built with
// hidden visibility; only what carries VDNET_API is exported.
#define VDNET_API __attribute__((visibility("default")))
