#pragma once
// The version the window shows. Its one home is project() in the top CMakeLists.txt, which the
// build hands over as ZT_VERSION (the zt_version target).

#include <string_view>

namespace app {

inline constexpr std::string_view APP_VERSION = ZT_VERSION;

}  // namespace app
