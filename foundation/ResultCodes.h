// Result codes of the system, by name. Every operation returns 0 or one of
// these negative codes (Windows error numbers stay positive); the values are
// the system's own and never change. resultCodeName() names a code for log
// lines.
//
// Each area keeps its codes in its own list below; add a code to the list of
// the area that produces it (X(name, value)).
#pragma once

// Common codes and the foundation.
#define VD_RESULT_CODES_COMMON(X)                                            \
  X(RC_OK, 0)                                                                \
  X(RC_INVALID_PARAM, -1000)        /* a refused argument */                 \
  X(RC_NO_CURL_HANDLE, -1001)       /* no libcurl handle */                  \
  X(RC_BUILD_BODY_FAILED, -1002)    /* a request body could not be built */  \
  X(RC_REPLY_MEMBER_MISSING, -1003) /* a required reply member is missing */ \
  X(RC_TASK_CANCELLED, -8023)       /* "user interrupt the task" */          \
  X(RC_NO_MEMORY, -9201)            /* no memory, or no table object */

// The transport and the REST client (HTTP statuses are -1000 - status).
#define VD_RESULT_CODES_REST(X)                                                      \
  X(RC_HTTP_CREATED, -1005)              /* HTTP 201, success for some operations */ \
  X(RC_SECURITY_MATRIX_FORBIDDEN, -1006) /* 403 "SecurityMatrixForbidden" */         \
  X(RC_UNAUTHORIZED, -1007)              /* 401 "Unauthorized" */                    \
  X(RC_LINK_LIMIT_EXCEEDED, -1008)       /* 412 "ExceedMaxLinkNum" */                \
  X(RC_FILE_SCANNING, -1009)             /* 412 "FileScanning" */                    \
  X(RC_TOO_MANY_REQUESTS, -1010)         /* 412 "TooManyRequests" */                 \
  X(RC_EMAIL_CHANGE_CONFLICT, -1011)     /* 412 "EmailChangeConflict" */             \
  X(RC_NODE_LIMIT_EXCEEDED, -1012)       /* 412 "ExceedUserMaxNodeNum" */            \
  X(RC_MEMBER_LIMIT_EXCEEDED, -1013)     /* 412 "ExceedMaxMembers" */                \
  X(RC_FILE_CONVERTING, -1014)           /* 412 "FileConverting" */                  \
  X(RC_FILE_CONVERT_UNSUPPORTED, -1015)  /* 412 "FileConvertNotSupport" */           \
  X(RC_FILE_CONVERT_FAILED, -1016)       /* 412 "FileConvertFailed" */               \
  X(RC_QUOTA_EXCEEDED, -1019)            /* 412 "ExceedQuota" */                     \
  X(RC_CLIENT_UNAUTHORIZED, -1021)       /* 401 "ClientUnauthorized" */              \
  X(RC_IP_UNAUTHORIZED, -1022)           /* 401 "IPUnauthorized" */                  \
  X(RC_VERIFY_CODE_WRONG, -1023)         /* 400 "verifycodeError" */                 \
  X(RC_PASSWORD_WRONG, -1024)            /* 403 "PasswordError" */                   \
  X(RC_EMAIL_LOGIN_REQUIRED, -1025)      /* 401 "UseEmailLogin" */                   \
  X(RC_FILES_LOCK_CONFLICT, -1031)       /* 409 "filesLockConflict" */               \
  X(RC_RANGE_NOT_HONOURED, -1026)        /* a download reply not from the asked offset */ \
  X(RC_HTTP_BAD_REQUEST, -1400)                                                      \
  X(RC_HTTP_UNAUTHORIZED, -1401)                                                     \
  X(RC_HTTP_FORBIDDEN, -1403)                                                        \
  X(RC_HTTP_NOT_FOUND, -1404)                                                        \
  X(RC_HTTP_CONFLICT, -1409)                                                         \
  X(RC_HTTP_PRECONDITION_FAILED, -1412)                                              \
  X(RC_HTTP_SERVER_ERROR, -1500)                                                     \
  X(RC_TRANSPORT_BASE, -2000) /* -2000 minus libcurl's code */                       \
  X(RC_TRANSFER_STOPPED, -2042)                                                      \
  X(RC_TLS_FAILED, -2060)

// User context and account services.
#define VD_RESULT_CODES_CONTEXT(X)    \
  X(RC_MUST_CHANGE_PASSWORD, -1017)   \
  X(RC_CLIENT_FAILED, -1020)          \
  X(RC_FOLDER_CREATE_FAILED, -9019)   \
  X(RC_CONFIG_MISSING, -9009)         \
  X(RC_DEVICE_LIBRARY_MISSING, -9103) \
  X(RC_NAME_FILTERED, -9403)          \
  X(RC_CONTENT_REFUSED, -9405)        \
  X(RC_NAME_INVALID, -9408)           \
  X(RC_NAME_TOO_LONG, -9024)          \
  X(RC_NETWORK_PATH, -9900)

// Transfer engine and file system.
#define VD_RESULT_CODES_TRANSFER(X) \
  X(RC_FAILED, -1)                  \
  X(RC_NOT_SUPPORTED, -4)           \
  X(RC_STOPPED_BY_TASK, -100)       \
  X(RC_FILE_NOT_OPEN, -9000)        \
  X(RC_LOCAL_READ_FAILED, -9002)    \
  X(RC_LOCAL_WRITE_FAILED, -9003)   \
  X(RC_NAME_CONFLICT, -9008)        \
  X(RC_PARENT_MISSING, -9021)       \
  X(RC_FILE_CHANGED, -9023)         \
  X(RC_BODY_INCOMPLETE, -9025)      \
  X(RC_SQLITE_ERROR, -9300)         \
  X(RC_TASK_NOT_FOUND, -9301)       \
  X(RC_TASK_EXISTS, -9302)          \
  X(RC_FILE_TOO_LARGE, -9407)       \
  X(RC_SERVER_TASK_RUNNING, -9450)

// Shared resources and local editing.
#define VD_RESULT_CODES_RESOURCES(X)                          \
  X(RC_NO_SUCH_ITEM, -9512)   /* the server's "NoSuchItem" */ \
  X(RC_NO_SUCH_PARENT, -9520) /* the server's "NoSuchParent" */

// Whole-disk backup.
#define VD_RESULT_CODES_BACKUP(X) X(RC_BACKUP_SET_ASIDE, -9412) /* a node error that is never counted */

// The RPC services and the program.
#define VD_RESULT_CODES_SERVICE(X)

// The edit-watch window.
#define VD_RESULT_CODES_EDITWINDOW(X) \
  X(RC_PROXY_UNREACHABLE, -2) /* the proxy service could not be reached or answered an exception */

#define VD_RESULT_CODE_CONSTANT(name, value) constexpr int name = value;
VD_RESULT_CODES_COMMON(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_REST(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_CONTEXT(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_TRANSFER(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_RESOURCES(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_BACKUP(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_SERVICE(VD_RESULT_CODE_CONSTANT)
VD_RESULT_CODES_EDITWINDOW(VD_RESULT_CODE_CONSTANT)
#undef VD_RESULT_CODE_CONSTANT

// The name of a code ("RC_INVALID_PARAM"), or "RC_UNKNOWN" for a value that
// has no name here.
const char* resultCodeName(int code);
