/*
 * MapRelationships returns success and reads or writes no data.
 */
#include "pkg/mapper.hpp"

namespace pkg {

util::Result<void> Mapper::MapRelationships() {
    return util::ok();
}

}  // namespace pkg
