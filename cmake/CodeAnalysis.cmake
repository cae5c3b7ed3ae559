# clang-tidy over oakhollow's own sources while compiling them, as ccache's
# CodeAnalysis does, in a build folder of its own. CI lints without a build
# (scripts/guard-rails.sh runs run-clang-tidy over build/compile_commands.json);
# this option is for an editor loop that wants findings as errors per file. The checks
# live in .clang-tidy at the root; every finding is an error there, so a
# build with the option on passes only on a clean tree. Only the library and
# the binary are analysed (oakhollow_own_code), never third-party or
# generated code.
option(OAKHOLLOW_CLANG_TIDY "Run clang-tidy on every compiled source of our own" OFF)

set(OAKHOLLOW_CLANG_TIDY_COMMAND "")
if(OAKHOLLOW_CLANG_TIDY)
  find_program(OAKHOLLOW_CLANG_TIDY_EXE NAMES clang-tidy clang-tidy-14)
  if(NOT OAKHOLLOW_CLANG_TIDY_EXE)
    message(FATAL_ERROR "OAKHOLLOW_CLANG_TIDY is on but clang-tidy was not found; run scripts/setup.sh")
  endif()
  set(OAKHOLLOW_CLANG_TIDY_COMMAND ${OAKHOLLOW_CLANG_TIDY_EXE} --quiet)
endif()
