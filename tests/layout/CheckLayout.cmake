# The walls between the repository's folders: every quoted include of every C++ file is checked
# against what its folder may include. Fails with one line per include outside the walls.
# Run as: cmake -DROOT=<repository> -P CheckLayout.cmake
#
# Each row: a folder, then the prefixes its files may include, separated by commas (a folder's own prefix is always
# allowed). "*" allows anything; tests/ and the composition roots join everything.
set(VANEKEY_WALLS
  "Platform|"
  "VanekeyAgent|Platform/,Companion/Protocol.h"
  "Store|Platform/"
  "Unicode|Platform/"
  "Bus|Platform/,Store/PropertyListConversion.h,Store/BinaryPropertyList.h"
  "Companion|Platform/,Store/"
  "Sim|Platform/,Store/,Bus/,Unicode/"
  "Linux|Platform/,Store/,Bus/,Unicode/"
  "Scenario|Platform/,Sim/,Companion/,Store/,Bus/"
  "App|Platform/,VanekeyAgent/,Companion/,Store/,Bus/,Unicode/,Sim/,Scenario/,Linux/"
  "tools|Platform/,Companion/,Store/,Bus/"
  "tests/contract|Platform/,contract/"
  "tests/programs|Platform/,Companion/,Store/,support/"
  "fuzz|*"
  "bench|*"
  "tests|*"
  "scripts|*")

function(vanekey_check_walls root out)
  set(found "")
  foreach(row ${VANEKEY_WALLS})
    string(REGEX MATCH "^[^|]*" folder "${row}")
    string(REGEX REPLACE "^[^|]*[|]" "" allowed "${row}")
    string(REPLACE "," ";" allowed "${allowed}")
    if(allowed STREQUAL "*")
      continue()
    endif()
    file(GLOB_RECURSE files "${root}/${folder}/*.h" "${root}/${folder}/*.cpp")
    foreach(file ${files})
      file(RELATIVE_PATH relative "${root}" "${file}")
      # A file under a folder with a row of its own is checked by that row.
      set(owner "")
      foreach(other ${VANEKEY_WALLS})
        string(REGEX MATCH "^[^|]*" other_folder "${other}")
        string(LENGTH "${other_folder}" other_length)
        string(LENGTH "${owner}" owner_length)
        if(relative MATCHES "^${other_folder}/" AND other_length GREATER owner_length)
          set(owner "${other_folder}")
        endif()
      endforeach()
      if(NOT owner STREQUAL folder)
        continue()
      endif()
      get_filename_component(own "${folder}" NAME)
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" included "${line}")
        set(ok FALSE)
        foreach(prefix "${own}/" ${allowed})
          string(LENGTH "${prefix}" length)
          string(SUBSTRING "${included}" 0 ${length} head)
          if(head STREQUAL prefix)
            set(ok TRUE)
          endif()
        endforeach()
        if(NOT ok)
          list(APPEND found "${relative}: includes \"${included}\", outside what ${folder}/ may include")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(DEFINED ROOT)
  vanekey_check_walls("${ROOT}" found)
  if(found)
    string(REPLACE ";" "\n" found "${found}")
    message(FATAL_ERROR "includes outside the walls:\n${found}")
  endif()
  message(STATUS "every include stays inside its folder's walls")
endif()
