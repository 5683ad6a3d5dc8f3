# Fails when a source or header of the fingerprint library names a floating
# type or includes the floating-point math headers.
#   cmake -DSOURCE_DIR=<fingerprint/lib> -P no_floating_point.cmake
file(GLOB_RECURSE files "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.cc")
set(found "")
foreach(f ${files})
  file(STRINGS "${f}" lines)
  set(n 0)
  foreach(line IN LISTS lines)
    math(EXPR n "${n} + 1")
    # A space on both sides lets the word match at the line's ends.
    if(" ${line} " MATCHES "[^A-Za-z0-9_](float|double|long double|_Float[0-9]+|__float128)[^A-Za-z0-9_]"
       OR line MATCHES "#[ \t]*include[ \t]*<(cmath|math\\.h|cfloat|float\\.h|tgmath\\.h|ctgmath)>")
      string(APPEND found "${f}:${n}: ${line}\n")
    endif()
  endforeach()
endforeach()
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()
if(found)
  message(FATAL_ERROR "floating point in the fingerprint library:\n${found}")
endif()
message(STATUS "${count} files of the fingerprint library use no floating point")
