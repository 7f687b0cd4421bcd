# CTest entries for a GoogleTest binary: one process per test suite.
#
# A sanitized test binary costs a few tenths of a second of processor time
# only to start and end (the loader's relocations of the project's libraries,
# the sanitizers' set-up, the leak check at exit), which is more than most of
# its cases take. So CTest runs each suite of a binary as one entry,
# `<binary> --gtest_filter=<suite>.*` named `<binary>:<suite>` (two binaries
# may hold suites of one name), and a failing entry shows GoogleTest's own
# report: the name of every failed case and its output.
#
# A case that must have a process of its own (it changes what the process
# holds for good), or that runs so long that it should start on its own,
# is named in the table given to vendrel_test_groups(): it becomes an entry
# of its own, `<binary>:<suite>.<case>`, and its suite's entry leaves it out.
#
# The entries are made when CTest starts (as gtest_discover_tests does in its
# PRE_TEST mode): the binary lists its cases once after each build, and the
# list is kept beside it.

cmake_policy(VERSION 3.25)
set(VENDREL_TEST_GROUPS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# vendrel_test_groups(<target> TABLE <file> [ENVIRONMENT <env>...]
#                     [PROPERTIES <name> <value>...])
# <file> holds lines "<binary>:<suite>.<case> [<cost>] [# reason]": the cases
# that run as entries of their own, with the cost that orders them on a first
# run. A line "<binary>:<suite>.*" runs each case of the suite as an entry
# of its own; a line "<binary>:<suite> <cost>" gives a suite's entry a cost.
function(vendrel_test_groups target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TABLE" "ENVIRONMENT;PROPERTIES")
  set(binary_dir ${CMAKE_CURRENT_BINARY_DIR})
  set(list_file "${binary_dir}/${target}_groups_tests.cmake")
  set(include_file "${binary_dir}/${target}_groups_include.cmake")
  get_property(emulator TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR)
  # One argument holds the whole list (PARSE_ARGV keeps its ';' escaped).
  string(REPLACE "\\;" ";" env "${arg_ENVIRONMENT}")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(VENDREL_GROUP_BINARY [==[$<TARGET_FILE:${target}>]==])
set(VENDREL_GROUP_LIST [==[${list_file}]==])
if(NOT EXISTS \"\${VENDREL_GROUP_BINARY}\")
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
  return()
endif()
if(NOT EXISTS \"\${VENDREL_GROUP_LIST}\" OR \"\${VENDREL_GROUP_BINARY}\" IS_NEWER_THAN \"\${VENDREL_GROUP_LIST}\"
   OR [==[${arg_TABLE}]==] IS_NEWER_THAN \"\${VENDREL_GROUP_LIST}\"
   OR [==[${VENDREL_TEST_GROUPS_SCRIPT}]==] IS_NEWER_THAN \"\${VENDREL_GROUP_LIST}\")
  include([==[${VENDREL_TEST_GROUPS_SCRIPT}]==])
  vendrel_test_groups_write(
    [==[${target}]==] \"\${VENDREL_GROUP_BINARY}\" \"\${VENDREL_GROUP_LIST}\" [==[${arg_TABLE}]==]
    [==[${binary_dir}]==] [==[${emulator}]==] [==[${env}]==] [==[${arg_PROPERTIES}]==])
endif()
include(\"\${VENDREL_GROUP_LIST}\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# A bracket argument of CMake's language holding `text`.
function(_vendrel_quote text out)
  set(eq "=")
  while(text MATCHES "]${eq}]")
    string(APPEND eq "=")
  endwhile()
  set(${out} "[${eq}[${text}]${eq}]" PARENT_SCOPE)
endfunction()

# Runs when CTest reads the include file above and the list is out of date:
# lists the binary's cases and writes the entries.
function(vendrel_test_groups_write target binary list_file table working_dir emulator env properties)
  execute_process(COMMAND ${emulator} "${binary}" --gtest_list_tests
    WORKING_DIRECTORY "${working_dir}" TIMEOUT 60
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    # An entry that fails with the reason, rather than a run without the
    # binary's tests.
    file(WRITE "${list_file}.tmp"
      "add_test([==[${target}_LIST_FAILED]==] /bin/sh -c [==[echo \"${binary} --gtest_list_tests: ${result}\"; exit 1]==])\n")
    file(RENAME "${list_file}.tmp" "${list_file}")
    message(WARNING "${binary} --gtest_list_tests ended with ${result}:\n${errors}")
    return()
  endif()

  # The table: cases of their own, with costs.
  set(alone)
  if(EXISTS "${table}")
    file(STRINGS "${table}" rows)
    foreach(row IN LISTS rows)
      string(REGEX REPLACE "#.*" "" row "${row}")
      string(STRIP "${row}" row)
      if(row STREQUAL "")
        continue()
      endif()
      string(REGEX REPLACE "[ \t]+" ";" row "${row}")
      list(GET row 0 name)
      if(NOT name MATCHES "^${target}:(.+)$")
        continue()
      endif()
      set(name "${CMAKE_MATCH_1}")
      list(APPEND alone "${name}")
      list(LENGTH row fields)
      if(fields GREATER 1)
        list(GET row 1 cost)
        set("cost_${name}" ${cost})
      endif()
    endforeach()
  endif()

  # The suites in the binary's order, and the cases of each.
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(suites)
  set(suite "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " *#.*" "" line "${line}")
    if(line MATCHES "^([^ ].*)\\.$")
      set(suite "${CMAKE_MATCH_1}")
      list(APPEND suites "${suite}")
      set("cases_${suite}")
    elseif(line MATCHES "^  +(.+)$" AND NOT suite STREQUAL "")
      list(APPEND "cases_${suite}" "${CMAKE_MATCH_1}")
    endif()
  endforeach()

  _vendrel_quote("${env}" env_arg)
  set(script "")
  set(found_alone)
  foreach(suite IN LISTS suites)
    set(left_out)
    set(entries)
    foreach(case IN LISTS "cases_${suite}")
      if("${suite}.${case}" IN_LIST alone OR "${suite}.*" IN_LIST alone)
        list(APPEND left_out "${suite}.${case}")
        list(APPEND found_alone "${suite}.${case}")
      endif()
    endforeach()
    list(LENGTH "cases_${suite}" case_count)
    list(LENGTH left_out left_count)
    # name, filter, cost
    if(case_count GREATER left_count)
      set(filter "${suite}.*")
      if(left_out)
        string(REPLACE ";" ":" minus "${left_out}")
        string(APPEND filter "-${minus}")
      endif()
      list(APPEND entries "${suite}|${filter}|${cost_${suite}}")
    endif()
    foreach(name IN LISTS left_out)
      list(APPEND entries "${name}|${name}|${cost_${name}}")
    endforeach()
    foreach(entry IN LISTS entries)
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 name)
      list(GET entry 1 filter)
      list(GET entry 2 cost)
      _vendrel_quote("${target}:${name}" name_arg)
      _vendrel_quote("${binary}" binary_arg)
      _vendrel_quote("--gtest_filter=${filter}" filter_arg)
      set(command "")
      foreach(part IN LISTS emulator)
        _vendrel_quote("${part}" part_arg)
        string(APPEND command "${part_arg} ")
      endforeach()
      string(APPEND script "add_test(${name_arg} ${command}${binary_arg} ${filter_arg})\n")
      string(APPEND script "set_tests_properties(${name_arg} PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==] ENVIRONMENT ${env_arg}")
      if(NOT cost STREQUAL "")
        string(APPEND script " COST ${cost}")
      endif()
      foreach(part IN LISTS properties)
        _vendrel_quote("${part}" part_arg)
        string(APPEND script " ${part_arg}")
      endforeach()
      string(APPEND script ")\n")
    endforeach()
  endforeach()

  # A row of this binary that names no suite or case of it is stale: it
  # fails the run rather than leave a case to its suite unnoticed.
  foreach(name IN LISTS alone)
    string(REGEX REPLACE "\\.\\*$" "" whole_suite "${name}")
    if(NOT name IN_LIST found_alone AND NOT whole_suite IN_LIST suites)
      _vendrel_quote("${target}:UNKNOWN:${name}" name_arg)
      string(APPEND script
        "add_test(${name_arg} /bin/sh -c [==[echo \"${table}: ${target} has no suite or case ${name}\"; exit 1]==])\n")
    endif()
  endforeach()
  file(WRITE "${list_file}.tmp" "${script}")
  file(RENAME "${list_file}.tmp" "${list_file}")
endfunction()
