#pragma once
// The pages compiled into the executable: the table that tools/assetgen.cpp generates from the
// front-end build (or, for the tests, from a fixture folder).

#include "runtime/assets.hpp"

namespace mirv {

const asset_table& embedded_assets();

}  // namespace mirv
