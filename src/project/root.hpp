#pragma once
// Where the project is: like git with .git, a command run anywhere inside a
// project works on the nearest folder upward that holds oakhollow.toml.

#include <string>

#include "util/result.hpp"

namespace project {

/// The error of a command that needs a project and finds none.
constexpr const char* kNotAProject = "not an oakhollow project (no oakhollow.toml here or in any parent)";

/// The nearest of start and its parents (up to the file-system root) that
/// holds an oakhollow.toml; empty when none does. start is absolute.
std::string findProjectRoot(const std::string& start);

/// Makes the project root found from the working directory the working
/// directory. With allowWrangler, a working directory holding a
/// wrangler.toml and no project above it is accepted as it is. Fails with
/// kNotAProject when there is no project, or with the chdir error.
util::Result<void> enterProjectRoot(bool allowWrangler);

}  // namespace project
