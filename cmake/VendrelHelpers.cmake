# vendrel_glob_sources(<var> <dir>...): the .cpp files of the given folders.
# Sources are globbed so that adding a file to a module needs no build edit.
function(vendrel_glob_sources var)
  set(all)
  foreach(dir IN LISTS ARGN)
    file(GLOB found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND all ${found})
  endforeach()
  set(${var} ${all} PARENT_SCOPE)
endfunction()
