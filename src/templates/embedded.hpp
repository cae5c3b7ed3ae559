#pragma once
// The starter template files compiled into the binary (generated at build
// time from the repository's templates/ folder).

#include <cstddef>

namespace templates {
namespace embedded {

/// One embedded file: its path ("templates/<name>/<file>") and bytes.
struct EmbeddedFile {
    const char* path;
    const unsigned char* data;
    std::size_t size;
};

/// Every embedded file, sorted by path.
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

}  // namespace embedded
}  // namespace templates
