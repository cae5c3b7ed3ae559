# Benchmark helpers, built on demand (bench/index.sh builds them).
add_executable(parse_floor EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/parse_floor.cpp)
target_link_libraries(parse_floor PRIVATE oakhollow_grammars PkgConfig::TREESITTER)
oakhollow_own_code(parse_floor)
