# libFuzzer targets (fuzz/*_fuzz.cpp), built with clang when OAKHOLLOW_FUZZ
# is on. Each target links the same core library as the binary, so there is
# no second list of sources to keep in step. Fuzzing implies the sanitizers:
# a finding is an ASan or UBSan report, or a failed invariant.
option(OAKHOLLOW_FUZZ "Build the libFuzzer targets under fuzz/ (needs clang)" OFF)

if(OAKHOLLOW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "OAKHOLLOW_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang")
  endif()
  set(OAKHOLLOW_SANITIZE ON)
  file(GLOB OAKHOLLOW_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cpp)
  foreach(source ${OAKHOLLOW_FUZZ_SOURCES})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE oakhollow_core oakhollow_warnings oakhollow_instrument)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
  endforeach()
endif()
