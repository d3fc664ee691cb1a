/*
 * Turns the argument list into an AppOptions and supplies the usage text. The parser stops at the
 * first usage error and leaves its text in `error`. Arguments it does not know are passed over
 * without complaint, which is also what happens to --overview and --bus here.
 */
#include "app/app_options.h"

namespace kv52 {

AppOptions ParseAppOptions(const std::vector<std::string>& args, UiLanguage fromLocale) {
    AppOptions o;
    o.language = fromLocale;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--version") {
            o.version = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--lang" || a.rfind("--lang=", 0) == 0) {
            std::string value;
            if (a == "--lang") {
                if (i + 1 >= args.size()) {
                    o.error = "--lang needs a language: en or zh";
                    return o;
                }
                // Steps over the value too, so that the loop does not read the language as an
                // option.
                value = args[++i];
            } else {
                // 7 is the length of "--lang=": "--lang=en" gives "en".
                value = a.substr(7);
            }
            const auto l = LanguageOfOption(value);
            if (!l) {
                o.error = "unknown language '" + value + "': en or zh";
                return o;
            }
            // With several --lang options the last one wins.
            o.language = *l;
        }
    }
    return o;
}

std::string AppUsage() {
    return "usage: kv52 [--lang en|zh] [--overview] [--bus] [--version] [Qt options]\n"
           "\n"
           "The KV52 temperature module tool's window.\n"
           "\n"
           "  --lang en|zh   language of the window (default: English for an English locale,\n"
           "                 LANG=en_*, otherwise Chinese)\n"
           "  --overview     open the window of all channels beside the main window\n"
           "  --bus          open the bus window (find every module on the line)\n"
           "  --version      print the version and exit\n"
           "  --help         print this text and exit\n";
}

}  // namespace kv52
