#pragma once
// Names a new project is given: the worker name wrangler accepts, and the
// folder as a shell reads it back.

#include <string>

namespace templates {

/// The worker name for a project name (the folder the user typed): lower
/// case letters, digits and single dashes, every other run of characters
/// becoming one dash, at most 63 characters, taken from the last part of a
/// path ("." is the working directory's name); "oakhollow-app" when nothing
/// is left. "My App" gives "my-app".
std::string workerNameFor(const std::string& projectName);

/// word as a POSIX shell reads it back unchanged: as it is when it holds
/// only safe characters, else in single quotes ("My App" gives 'My App').
std::string shellWord(const std::string& word);

}  // namespace templates
