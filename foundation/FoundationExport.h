#pragma once
// Symbols of the common foundation that the shared libraries linking it
// (VDCommon, VDExtensions) export to their own users. The libraries are built
// with hidden visibility; only what carries VDFOUNDATION_API is exported.
#define VDFOUNDATION_API __attribute__((visibility("default")))
