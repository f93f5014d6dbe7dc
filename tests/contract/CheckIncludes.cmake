# Fails when a file of the contract suite includes a header of the simulated desktop: the suite
# must build against any backend. Run as: cmake -DDIR=<tests/contract> -P CheckIncludes.cmake
file(GLOB files "${DIR}/*.h" "${DIR}/*.cpp")
set(found "")
foreach(file ${files})
  file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]Sim/")
  if(lines)
    list(APPEND found "${file}: ${lines}")
  endif()
endforeach()
if(found)
  message(FATAL_ERROR "the contract suite includes simulator headers:\n${found}")
endif()
