#pragma once
// Marks the inline state readers of the hidden manager classes that the
// tests call. The tests live outside the library and cannot see the type
// information of its hidden classes, so those readers skip the sanitizer's
// dynamic-type check (the one check that needs it).
#define VD_INSPECTOR __attribute__((no_sanitize("vptr")))
