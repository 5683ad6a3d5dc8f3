# The layering rule over the system's sources, beside the include paths that
# enforce it at compile time: outside a deliverable's host/ folder no file
# includes a header that steers the platform's models ("platform/..."), and
# no file reaches around its include paths with a relative path ("../x.h",
# "other/x.h"): a group sees another group's headers only where its CMake
# target names that group.
#   cmake -DROOT=<checkout> -DDIRS="board;drivers;..." -P system_includes.cmake
set(problems "")
foreach(dir ${DIRS})
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${dir}/*.cpp ${ROOT}/${dir}/*.h)
  foreach(source ${sources})
    if(source MATCHES "(^|/)host/")
      continue()
    endif()
    file(STRINGS ${ROOT}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" header "${line}")
      if(header MATCHES "^platform/")
        list(APPEND problems "${source}: includes the model header ${header}")
      elseif(header MATCHES "\\.\\.|/" AND NOT line MATCHES "<")
        list(APPEND problems "${source}: includes ${header} by a path")
      endif()
    endforeach()
  endforeach()
endforeach()
if(problems)
  list(JOIN problems "\n" text)
  message(FATAL_ERROR "system code outside host/ breaks the layering:\n${text}")
endif()
message(STATUS "system includes: every file keeps to its include paths")
