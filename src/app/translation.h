// The window's language: Chinese, the texts as written, or English from the translation built
// from translations/kv52_en.ts. Every text the window shows passes through Tr (its own texts)
// or TrCore (texts handed over by the toolkit-free handlers); both return the text unchanged
// while no translation is installed.
#pragma once

#include <QString>
#include <optional>
#include <string_view>

#include "module/ui_text.h"

namespace kv52 {

enum class UiLanguage { Chinese, English };

// A language named on the command line or by a locale: "en", "en_GB.UTF-8", "zh_CN" ...
// Chinese for every locale that is not English (C and POSIX included); nullopt for a name
// that is empty.
std::optional<UiLanguage> LanguageOfLocale(std::string_view locale);

// The language of the user's locale for messages: LC_ALL, then LC_MESSAGES, then LANG; the
// first one set and not empty decides. Unset pointers count as unset variables.
UiLanguage LanguageOfEnvironment(const char* lcAll, const char* lcMessages, const char* lang);
UiLanguage LanguageOfEnvironment();

// The value of --lang: "en" or "zh" (a locale name such as "en_US" is taken too).
std::optional<UiLanguage> LanguageOfOption(std::string_view value);

// Installs the translation for `language` in the running application (nothing for Chinese).
// False when the English translation cannot be loaded.
bool InstallLanguage(UiLanguage language);
// Back to the texts as written (for tests that switch languages).
void RemoveLanguage();
UiLanguage CurrentLanguage();

// One of the window's own texts, marked for the collector by the literal in the call; a second
// literal tells apart two uses of one text ("关闭" closes the port, or switches a channel off).
QString Tr(const char* source, const char* disambiguation = nullptr);
// A text from the handlers: translated whole when it is one marked text, otherwise each marked
// part inside it (a caption, a header before a hex dump, the words around a number).
QString TrCore(std::string_view text);
// The text as the handlers know it of a whole text the window shows translated (an entry the
// user picked from a translated list); any other text is returned as it is.
QString SourceOfShown(const QString& shown);

}  // namespace kv52
