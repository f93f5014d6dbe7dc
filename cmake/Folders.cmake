# One folder, one library: a library's users reach its headers as "Folder/File.h" through an
# include root that holds only that folder (a link into the source tree), so that nothing else
# of the repository is on their include path. Including a folder that a target does not link
# then fails to compile.
function(vanekey_expose target scope path)
  set(root "${CMAKE_BINARY_DIR}/include/${target}")
  get_filename_component(parent "${root}/${path}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  if(NOT EXISTS "${root}/${path}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${path}" "${root}/${path}" SYMBOLIC)
  endif()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

# Each desktop suite runs a whole private desktop (an X server, buses, an input method
# framework, GTK programs and the agent): it counts as four of ctest's jobs, so that `-j8` runs
# two at a time beside other tests and a two-core machine is not swamped by eight desktops.
function(vanekey_weigh_desktop_tests)
  get_directory_property(tests TESTS)
  foreach(test ${tests})
    get_test_property(${test} LABELS labels)
    if(labels AND "desktop" IN_LIST labels)
      set_tests_properties(${test} PROPERTIES PROCESSORS 4)
    endif()
  endforeach()
endfunction()
