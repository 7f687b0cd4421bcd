/*
 * Expands the code lists into the cases of one switch, so a code added to a list used here gets
 * its name without an edit; two equal values would not compile.
 */
#include "foundation/ResultCodes.h"

const char* resultCodeName(int code) {
  switch (code) {
#define VD_RESULT_CODE_CASE(name, value) \
  case value:                            \
    return #name;
    VD_RESULT_CODES_COMMON(VD_RESULT_CODE_CASE)
    VD_RESULT_CODES_REST(VD_RESULT_CODE_CASE)
    VD_RESULT_CODES_CONTEXT(VD_RESULT_CODE_CASE)
    VD_RESULT_CODES_TRANSFER(VD_RESULT_CODE_CASE)
    VD_RESULT_CODES_RESOURCES(VD_RESULT_CODE_CASE)
    VD_RESULT_CODES_BACKUP(VD_RESULT_CODE_CASE)
    VD_RESULT_CODES_SERVICE(VD_RESULT_CODE_CASE)
#undef VD_RESULT_CODE_CASE
    default:
      return "RC_UNKNOWN";
  }
}
