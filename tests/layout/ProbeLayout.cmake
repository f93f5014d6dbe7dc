# The wall check must catch a forbidden include: an agent file that includes the simulated
# desktop, in a small tree made for the probe. Run as: cmake -DPROBE=<folder> -P ProbeLayout.cmake
include("${CMAKE_CURRENT_LIST_DIR}/CheckLayout.cmake" NO_POLICY_SCOPE)
file(REMOVE_RECURSE "${PROBE}")
file(WRITE "${PROBE}/VanekeyAgent/Probe.cpp" "#include \"VanekeyAgent/Probe.h\"\n#include \"Platform/Value.h\"\n#include \"Sim/Desktop.h\"\n")
file(WRITE "${PROBE}/Companion/Probe.cpp" "#include \"Store/PreferencesFile.h\"\n#include \"Sim/Render/PngFile.h\"\n")
file(WRITE "${PROBE}/tools/Probe.cpp" "#include \"Scenario/Scenario.h\"\n")
vanekey_check_walls("${PROBE}" found)
set(expected
  "VanekeyAgent/Probe.cpp: includes \"Sim/Desktop.h\", outside what VanekeyAgent/ may include"
  "Companion/Probe.cpp: includes \"Sim/Render/PngFile.h\", outside what Companion/ may include"
  "tools/Probe.cpp: includes \"Scenario/Scenario.h\", outside what tools/ may include")
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  string(REPLACE ";" "\n" found "${found}")
  message(FATAL_ERROR "the wall check did not report exactly the probe's forbidden includes; it said:\n${found}")
endif()
message(STATUS "the wall check caught every forbidden include of the probe")
