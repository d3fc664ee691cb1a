// The options kv52 reads before the window starts; Qt's own options (-platform ...) and any
// other argument are left to the application.
#pragma once

#include <string>
#include <vector>

#include "app/translation.h"

namespace kv52 {

struct AppOptions {
    UiLanguage language = UiLanguage::Chinese;
    bool version = false;
    bool help = false;
    std::string error;  // not empty: a usage error, the program stops
};

// `--lang en|zh` (or `--lang=en`) overrides `fromLocale`, the language of the user's locale.
AppOptions ParseAppOptions(const std::vector<std::string>& args, UiLanguage fromLocale);

std::string AppUsage();

}  // namespace kv52
