#pragma once
// Constants of the build shared by the window and the command-line tool.

#include <string_view>

namespace app {

inline constexpr std::string_view APP_NAME = "ЗОЛТИВ-ТРАНСКРИБАТОР";

// Size name of the multilingual model fetched into the cache when none ships beside the program.
inline constexpr std::string_view MODEL_NAME = "small";

// Vocabulary hint for the decoder: the product family's names and the words its users' trade
// relies on, so that they come out spelled the way the users write them.
inline constexpr std::string_view TERMS_PROMPT =
    "ЗОЛТИВ, ЗОЛТИВ-ТРЕЛИОН, транскрибатор, расшифровка, субтитры, таймкод, хронометраж, "
    "монтаж, исходник, озвучка.";

}  // namespace app
