#pragma once
// What the project commands share about the project's own configuration file.

namespace commands {

/// The project configuration file, in the working directory.
constexpr const char* kProjectConfig = "oakhollow.toml";

/// The error a project command returns when there is no oakhollow.toml.
constexpr const char* kNoProjectConfig = "oakhollow.toml not found. Run 'oakhollow init' first";

/// True when oakhollow.toml is known to be absent from the working
/// directory. Any other outcome of looking (it exists, or looking failed,
/// e.g. for a permission) is false: reading the file then says what is wrong.
bool projectConfigMissing();

}  // namespace commands
