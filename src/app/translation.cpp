/*
 * Chooses between the Chinese source texts and an English translation loaded from a Qt resource,
 * and translates the texts shown. One static record holds the installed translator and the text
 * pairs derived from it, and a translator being present is what makes English current. Installing
 * fills the record and removing empties it, so lookups that use the pairs hand texts back
 * unchanged in Chinese.
 */
#include "app/translation.h"

#include <QCoreApplication>
#include <QTranslator>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

namespace kv52 {

// Every marked text of the sources, collected at build time (translations/collect_texts.py).
extern const char* const kUiTexts[];

namespace {

constexpr char kContext[] = "kv52";

struct Installed {
    std::unique_ptr<QTranslator> translator;
    // Marked texts that contain more than ASCII with their translations, longest first: the
    // parts replaced inside an assembled text. Longest first, so "站地址设置" wins over "站地址".
    std::vector<std::pair<QString, QString>> parts;
};

Installed& State() {
    static Installed state;
    return state;
}

// The character after "en" has to end the language code: "en_US" and "en.UTF-8" pass, "eng" does
// not. The length test comes first, so locale[2] is not read from a bare "en".
bool IsEnglish(std::string_view locale) {
    if (locale.substr(0, 2) != "en") return false;
    return locale.size() == 2 || locale[2] == '_' || locale[2] == '.' || locale[2] == '@';
}

}  // namespace

std::optional<UiLanguage> LanguageOfLocale(std::string_view locale) {
    if (locale.empty()) return std::nullopt;
    return IsEnglish(locale) ? UiLanguage::English : UiLanguage::Chinese;
}

UiLanguage LanguageOfEnvironment(const char* lcAll, const char* lcMessages, const char* lang) {
    for (const char* v : {lcAll, lcMessages, lang}) {
        // A null pointer becomes an empty view, which yields nullopt and passes the choice on; "C"
        // is not empty, so it decides for Chinese.
        if (const auto l = LanguageOfLocale(v ? std::string_view(v) : std::string_view()))
            return *l;
    }
    return UiLanguage::Chinese;
}

UiLanguage LanguageOfEnvironment() {
    return LanguageOfEnvironment(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"),
                                 std::getenv("LANG"));
}

// Stricter than a locale: "fr" gives nullopt here, where LanguageOfLocale answers Chinese.
std::optional<UiLanguage> LanguageOfOption(std::string_view value) {
    if (IsEnglish(value)) return UiLanguage::English;
    if (value == "zh" || value.substr(0, 3) == "zh_") return UiLanguage::Chinese;
    return std::nullopt;
}

bool InstallLanguage(UiLanguage language) {
    // Clearing first keeps a second install from appending the pairs twice, and leaves Chinese in
    // force if the load below fails.
    RemoveLanguage();
    if (language == UiLanguage::Chinese) return true;
    auto translator = std::make_unique<QTranslator>();
    if (!translator->load(QStringLiteral(":/i18n/kv52_en.qm"))) return false;
    // Has to precede the loop, whose translate calls go through this translator. Qt does not take
    // ownership; the static record does.
    QCoreApplication::installTranslator(translator.get());
    Installed& s = State();
    s.translator = std::move(translator);
    for (const char* const* t = kUiTexts; *t; ++t) {
        const QString source = QString::fromUtf8(*t);
        bool ascii = true;
        for (const QChar c : source) ascii = ascii && c.unicode() < 0x80;
        if (ascii) continue;
        s.parts.emplace_back(source, QCoreApplication::translate(kContext, *t));
    }
    std::stable_sort(s.parts.begin(), s.parts.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return true;
}

void RemoveLanguage() {
    Installed& s = State();
    if (s.translator) QCoreApplication::removeTranslator(s.translator.get());
    s.translator.reset();
    s.parts.clear();
}

UiLanguage CurrentLanguage() {
    return State().translator ? UiLanguage::English : UiLanguage::Chinese;
}

QString Tr(const char* source, const char* disambiguation) {
    return QCoreApplication::translate(kContext, source, disambiguation);
}

QString TrCore(std::string_view text) {
    QString t = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    const Installed& s = State();
    if (!s.translator) return t;
    // translate() needs a terminated string, which a string_view does not promise, so the text is
    // copied.
    const QByteArray whole(text.data(), static_cast<qsizetype>(text.size()));
    const QString translated = QCoreApplication::translate(kContext, whole.constData());
    // An unchanged result is taken to mean that the whole text has no translation; only then are
    // its parts replaced.
    if (translated != t) return translated;
    for (const auto& [source, target] : s.parts) t.replace(source, target);
    return t;
}

QString SourceOfShown(const QString& shown) {
    for (const auto& [source, target] : State().parts)
        if (target == shown) return source;
    return shown;
}

}  // namespace kv52
