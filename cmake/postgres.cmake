# liboakhollow_pg.so: the PostgreSQL client (libpq) in a shared object
# of its own. The binary opens it with dlopen the first time a command reaches
# a Postgres database (src/db/pg_connection.cpp), so start-up never maps the
# client libraries. It is built beside the binary and installed to
# lib/oakhollow/, the two places the loader looks.
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
add_library(oakhollow_pg MODULE ${CMAKE_SOURCE_DIR}/plugins/pg/pg_plugin.cpp)
target_include_directories(oakhollow_pg PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(oakhollow_pg PRIVATE PkgConfig::PQ)
target_link_options(oakhollow_pg PRIVATE -Wl,--no-undefined)
set_target_properties(oakhollow_pg PROPERTIES
  OUTPUT_NAME oakhollow_pg
  PREFIX lib
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
install(TARGETS oakhollow_pg LIBRARY DESTINATION lib/oakhollow)
# The binary and every test binary (which depend on it) find the object in
# the build folder, so building them builds it.
cmake_language(DEFER CALL add_dependencies oakhollow oakhollow_pg)
