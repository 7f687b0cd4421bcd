#pragma once
// Symbols of libVDExtensions.so that other modules call. The library is built
// with hidden visibility; only what carries VDEXTENSIONS_API is exported.
#define VDEXTENSIONS_API __attribute__((visibility("default")))
