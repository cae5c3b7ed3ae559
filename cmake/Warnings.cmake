# The warning set for oakhollow's own code, in the manner of ccache's
# DevModeWarnings: one named list, attached to our targets through the
# oakhollow_warnings interface library, so third-party code and generated
# sources (the tree-sitter grammars, the embedded templates) keep their own
# flags. OAKHOLLOW_WERROR (on in CI) turns every one of them into an error.
#
# Why these: -Wshadow catches a local hiding a member or an outer name,
# -Wnon-virtual-dtor and -Woverloaded-virtual catch interface mistakes in the
# fakeable seams (process runner, HTTP client, chat model), -Wnull-dereference
# and -Wformat=2 catch what the compiler can prove wrong, -Wundef a misspelt
# macro, -Wcast-qual and
# -Wold-style-cast keep casts visible and honest, -Wpedantic keeps us inside
# standard C++17. -Wextra's missing-field-initializers is off: records have
# default member values, and a brace list that leaves the later fields to
# them is the intended way to write one.
set(OAKHOLLOW_WARNINGS
  -Wall
  -Wextra
  -Wpedantic
  -Wshadow
  -Wnon-virtual-dtor
  -Woverloaded-virtual
  # GCC reports this one from deep inlining inside nlohmann-json, so only
  # clang (the sanitizer and fuzz builds) checks it.
  $<$<CXX_COMPILER_ID:Clang>:-Wnull-dereference>
  -Wformat=2
  -Wcast-qual
  -Wold-style-cast
  -Wundef
  -Wno-missing-field-initializers)

add_library(oakhollow_warnings INTERFACE)
target_compile_options(oakhollow_warnings INTERFACE
  "$<$<COMPILE_LANGUAGE:CXX>:${OAKHOLLOW_WARNINGS}>"
  "$<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${OAKHOLLOW_WERROR}>>:-Werror>")
