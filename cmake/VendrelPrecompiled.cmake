# Precompiled headers: each library of the program and each test program
# parses the system headers that most of its sources include once, into a
# precompiled header, instead of once per source. The test programs add
# GoogleTest and GoogleMock.
#
# A source must still include what it uses: a build with -DVENDREL_PCH=OFF
# shows a missing include.
#
# With ccache as the compiler launcher, the sources that use a precompiled
# header are only cached with CCACHE_SLOPPINESS=pch_defines,time_macros
# (ccache's own rule); vendrel_ccache_launcher() sets it in the launcher.
option(VENDREL_PCH "Precompile the widely included system headers of each library and test program" ON)

set(VENDREL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cinttypes> <condition_variable> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <list> <map> <memory> <mutex> <set> <sstream> <string> <thread> <utility> <vector>)
set(VENDREL_TEST_PCH_HEADERS ${VENDREL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# vendrel_precompile(<target>...): the program's system headers, precompiled
# for each target.
function(vendrel_precompile)
  if(VENDREL_PCH)
    foreach(target IN LISTS ARGN)
      target_precompile_headers(${target} PRIVATE ${VENDREL_PCH_HEADERS})
    endforeach()
  endif()
endfunction()

# vendrel_precompile_test(<target>): the same with GoogleTest and GoogleMock.
function(vendrel_precompile_test target)
  if(VENDREL_PCH)
    target_precompile_headers(${target} PRIVATE ${VENDREL_TEST_PCH_HEADERS})
  endif()
endfunction()

# A ccache launcher (CMAKE_<LANG>_COMPILER_LAUNCHER=ccache) runs with the
# sloppiness that lets it cache sources compiled with a precompiled header.
function(vendrel_ccache_launcher)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(VENDREL_PCH AND launcher MATCHES "(^|/)ccache$")
      set(CMAKE_${lang}_COMPILER_LAUNCHER
        /usr/bin/env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime" ${launcher}
        PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
