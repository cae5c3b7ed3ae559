#pragma once
// Thin RAII over the tree-sitter C API and the three grammars the indexer
// knows (Go, TypeScript, TSX), compiled in from their generated parsers.

#include <memory>

#include <tree_sitter/api.h>

extern "C" {
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);
}

namespace codeindex {

namespace detail {
struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
struct TreeDeleter {
    void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
}  // namespace detail

using ParserHandle = std::unique_ptr<TSParser, detail::ParserDeleter>;
using TreeHandle = std::unique_ptr<TSTree, detail::TreeDeleter>;

}  // namespace codeindex
