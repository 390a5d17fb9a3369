# cmake -DFILE=F -DLIMIT=BYTES -DWHAT=NAME -P check_size.cmake: fails the build when F is larger
# than the partition it is made for.
file(SIZE ${FILE} size)
if(size GREATER LIMIT)
  message(FATAL_ERROR "the ${WHAT} image ${FILE} is ${size} bytes: it does not fit its ${LIMIT}-byte partition")
endif()
message(STATUS "${WHAT}: ${size} of ${LIMIT} bytes")
