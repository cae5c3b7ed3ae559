#pragma once
// The project link: the platform project ID kept in .oakhollow/project.json
// of the current working directory. (The namespace cannot be called `link`:
// that name is taken by the POSIX link() function in <unistd.h>.)

#include <optional>
#include <string>

#include "util/result.hpp"

namespace project {

struct ProjectLink {
    std::string ProjectID;  ///< "project_id"
};

/// <cwd>/.oakhollow/project.json.
util::Result<std::string> linkPath();

/// The linked project; none when the file is missing or its ID is empty.
/// Unreadable files and invalid JSON are errors.
util::Result<std::optional<ProjectLink>> LoadLink();

/// Writes the link, creating .oakhollow (0755) and the file (0644) when missing.
util::Result<void> SaveLink(const std::string& projectID);

}  // namespace project
