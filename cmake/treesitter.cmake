# Tree-sitter grammars for the symbol indexer (Go, TypeScript, TSX).
#
# The grammar sources come from the npm registry at pinned versions (ABI 14,
# which the system libtree-sitter reads). `npm pack` fetches each tarball into
# the build directory once; later builds reuse it. The generated C parsers are
# compiled into one static library that the core links.

find_program(OAKHOLLOW_NPM npm REQUIRED)

set(OAKHOLLOW_GRAMMAR_DIR ${CMAKE_BINARY_DIR}/grammars)
file(MAKE_DIRECTORY ${OAKHOLLOW_GRAMMAR_DIR})

# oakhollow_fetch_grammar(<package> <version> <var> <source>...): fetches and
# unpacks the package; sets <var> to the list of the named sources (paths
# relative to the package root) as they appear after unpacking.
function(oakhollow_fetch_grammar package version var)
  set(tarball ${OAKHOLLOW_GRAMMAR_DIR}/${package}-${version}.tgz)
  set(unpacked ${OAKHOLLOW_GRAMMAR_DIR}/${package}-${version})
  set(sources "")
  foreach(rel ${ARGN})
    list(APPEND sources ${unpacked}/package/${rel})
  endforeach()
  add_custom_command(
    OUTPUT ${tarball}
    COMMAND ${OAKHOLLOW_NPM} pack --silent ${package}@${version} --pack-destination ${OAKHOLLOW_GRAMMAR_DIR}
    WORKING_DIRECTORY ${OAKHOLLOW_GRAMMAR_DIR}
    COMMENT "Fetching ${package}@${version} from the npm registry"
    VERBATIM)
  # npm tarballs carry a fixed 1985 timestamp; touching the sources after
  # unpacking keeps them newer than the tarball so they are not unpacked
  # (and recompiled) on every build.
  add_custom_command(
    OUTPUT ${sources}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${unpacked}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${unpacked}
    COMMAND ${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xzf ${tarball}
    COMMAND ${CMAKE_COMMAND} -E touch ${sources}
    DEPENDS ${tarball}
    COMMENT "Unpacking ${package}@${version}"
    VERBATIM)
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

oakhollow_fetch_grammar(tree-sitter-go 0.23.4 TS_GO_SOURCES src/parser.c)
oakhollow_fetch_grammar(tree-sitter-typescript 0.23.2 TS_TYPESCRIPT_SOURCES
  typescript/src/parser.c typescript/src/scanner.c tsx/src/parser.c tsx/src/scanner.c)
set(OAKHOLLOW_GRAMMAR_SOURCES ${TS_GO_SOURCES} ${TS_TYPESCRIPT_SOURCES})

add_library(oakhollow_grammars STATIC ${OAKHOLLOW_GRAMMAR_SOURCES})
# Each parser.c sits beside its own tree_sitter/parser.h; the two TypeScript
# scanners include ../../common/scanner.h relative to themselves.
foreach(src ${OAKHOLLOW_GRAMMAR_SOURCES})
  get_filename_component(dir ${src} DIRECTORY)
  set_source_files_properties(${src} PROPERTIES
    GENERATED TRUE
    INCLUDE_DIRECTORIES ${dir}
    # Generated code: no warnings of ours, no debug info (the tables are huge).
    COMPILE_OPTIONS "-w;-g0;-O2")
endforeach()
set_target_properties(oakhollow_grammars PROPERTIES C_STANDARD 11 POSITION_INDEPENDENT_CODE ON)

list(APPEND OAKHOLLOW_EXTRA_LIBS oakhollow_grammars)
