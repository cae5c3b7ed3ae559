#include "commands/project.hpp"

#include <sys/stat.h>
#include <cerrno>

namespace commands {

bool projectConfigMissing() {
    struct stat st {};
    return ::stat(kProjectConfig, &st) != 0 && errno == ENOENT;
}

}  // namespace commands
