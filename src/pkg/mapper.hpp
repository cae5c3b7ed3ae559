#pragma once
// The relationship pass over the knowledge graph. Nothing records
// relationships between symbols yet, so the pass only has to succeed.

#include "util/result.hpp"

namespace pkg {

class Store;

class Mapper {
public:
    /// The mapper works on store, which must outlive it.
    explicit Mapper(Store& store) : m_store(store) {}

    /// Records relationships between stored symbols; currently none.
    util::Result<void> MapRelationships();

private:
    [[maybe_unused]] Store& m_store;
};

}  // namespace pkg
