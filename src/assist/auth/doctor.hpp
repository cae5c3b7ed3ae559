#pragma once
// The auth doctor: collects the project's authentication files and has the
// agent review them.

#include <cstddef>
#include <string>

#include "agent/agent.hpp"
#include "util/result.hpp"

namespace assist::auth {

/// The project files the doctor reads, relative to the working directory, in
/// the order they are reported.
inline constexpr const char* kDoctorFiles[] = {".env", "packages/api/wrangler.toml", "packages/api/src/auth-hooks.ts"};

/// Reviews authentication set-up with the agent it is given.
class Doctor {
public:
    explicit Doctor(agent::Agent& a) : agent(&a) {}

    /// Prints a file-layout summary, then asks the agent to review the files;
    /// the agent's errors are returned unchanged.
    util::Result<void> Run();

private:
    agent::Agent* agent;
};

inline Doctor NewDoctor(agent::Agent& a) {
    return Doctor(a);
}

/// The most of one file the doctor sends: four times the largest auth
/// file of the starter templates, so real set-ups go whole, while the whole
/// prompt stays under about 50 KiB (some 12,000 tokens) whatever the
/// repository holds.
inline constexpr std::size_t kDoctorFileMaxBytes = std::size_t{16} * 1024;

/// The context text sent to the model for the files under workDir. Values
/// in .env are never sent: each line keeps its key and says whether the
/// value is set and how long it is. Of each file at most
/// kDoctorFileMaxBytes are read, cut at a line break with a marker saying
/// how much is shown; a binary file is named, not shown.
std::string doctorContext(const std::string& workDir, int& issues);

/// One .env text with every value replaced by a marker such as
/// "<set, 32 chars>" or "<empty>"; comments and blank lines stay.
std::string maskEnvValues(const std::string& envText);

}  // namespace assist::auth
