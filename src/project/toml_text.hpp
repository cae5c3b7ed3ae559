#pragma once
// Every TOML text a user's project holds is decoded here: the pre-check
// (checkTomlNesting) first, then toml++, with one error form. Apart from
// config.hpp so that only the files that decode TOML include toml++.

#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "util/result.hpp"

namespace project {

/// text decoded as the TOML file fileName; fails with
/// "<fileName>:<line>:<column>: <what>" from the pre-check or from toml++.
util::Result<toml::table> parseTomlText(std::string_view text, const std::string& fileName);

}  // namespace project
