#pragma once
// The dev runtime's JavaScript driver (src/devserver/driver/dev-driver.mjs),
// compiled into the binary at build time.

#include <string_view>

namespace devserver {

/// The driver's source text.
std::string_view runtimeDriverSource();

}  // namespace devserver
