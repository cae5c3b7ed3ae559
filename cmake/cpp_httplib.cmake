# Tests serve HTTP with cpp-httplib. Debian ships it split into a header and a
# shared library, so the test support library has to link it. The support
# target is defined after this module runs, hence the deferred call.
if(OAKHOLLOW_TESTS)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  cmake_language(DEFER CALL target_link_libraries oakhollow_test_support PUBLIC PkgConfig::CPP_HTTPLIB)
endif()
