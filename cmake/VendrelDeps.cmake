# Every dependency comes from Debian packages (see scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost REQUIRED COMPONENTS thread system date_time)
pkg_check_modules(LOG4CPP REQUIRED IMPORTED_TARGET log4cpp)
pkg_check_modules(JSONCPP REQUIRED IMPORTED_TARGET jsoncpp)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
# Apache Thrift: the runtime library and the code generator of the two RPC
# interfaces (Debian's thrift-compiler and libthrift-dev).
pkg_check_modules(THRIFT REQUIRED IMPORTED_TARGET thrift)
find_program(THRIFT_COMPILER thrift REQUIRED)
# ZIP archives (Debian's libzip-dev); the X11 record and test extensions are
# loaded at run time, their headers come from libxtst-dev and libx11-dev.
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_path(XTST_RECORD_INCLUDE_DIR X11/extensions/record.h REQUIRED)
