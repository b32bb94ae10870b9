#pragma once
// The built page, compiled into the program (library stridewell_page).

#include "stridewell_shell/assets.hpp"

namespace stridewell_config {

const stridewell_shell::AssetTable& page_assets();

}  // namespace stridewell_config
