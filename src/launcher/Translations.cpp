// The window's language, and the engine's English texts as the window shows them.
#include "Translations.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <QTranslator>

#include <algorithm>
#include <memory>
#include <vector>

namespace
{

// The translators this process installed, so that another language replaces them.
std::vector<std::unique_ptr<QTranslator>>& installed()
{
    static std::vector<std::unique_ptr<QTranslator>> translators;
    return translators;
}

void removeInstalled()
{
    for (const auto& t : installed())
        QCoreApplication::removeTranslator(t.get());
    installed().clear();
}

// Qt's own translations, for what the window's controls say of themselves only: the
// standard buttons and the context menus of texts. Qt's error texts (a socket's, a TLS
// certificate's, a file's) go into the log, which stays English.
class TQtControlsTranslator final : public QTranslator
{
public:
    QString translate(const char* context, const char* sourceText, const char* disambiguation,
                      int n) const override
    {
        static const QByteArrayList controls{
            "QPlatformTheme",     "QGnomeTheme", "QMessageBox", "QDialogButtonBox",
            "QWidgetTextControl", "QLineEdit",   "QScrollBar",  "QAbstractSpinBox"};
        if (!context || !controls.contains(QByteArray(context)))
            return {};
        return QTranslator::translate(context, sourceText, disambiguation, n);
    }
};

bool install(std::unique_ptr<QTranslator> translator)
{
    if (!QCoreApplication::installTranslator(translator.get()))
        return false;
    installed().push_back(std::move(translator));
    return true;
}

// The texts the engine writes in English that the window shows: a box's caption and text,
// and the lines of its details. %1… stand for the values, which are kept as they are.
// Lines the engine writes that are not here (the words of a system or server error) are
// shown as the log has them.
constexpr const char* const EngineTexts[] = {
    // Captions
    QT_TRANSLATE_NOOP("EngineTexts", "Unable to successfully upgrade"),
    QT_TRANSLATE_NOOP("EngineTexts", "Unable to go back"),
    QT_TRANSLATE_NOOP("EngineTexts", "%1 launcher"),
    QT_TRANSLATE_NOOP("EngineTexts", "%1 notification"),
    // Questions and failures
    QT_TRANSLATE_NOOP("EngineTexts",
                      "Update is available for you. Do you want to download new %1?"),
    QT_TRANSLATE_NOOP("EngineTexts", "Version %1 was withdrawn by its publisher. Do you want "
                                     "to go back to version %2?"),
    QT_TRANSLATE_NOOP("EngineTexts", "Version %1 on the channel %2 is older than the installed "
                                     "one. Do you want to go back to it?"),
    QT_TRANSLATE_NOOP("EngineTexts", "Failed to get version information"),
    QT_TRANSLATE_NOOP("EngineTexts", "Could not load one of the files"),
    QT_TRANSLATE_NOOP("EngineTexts", "The launcher cannot write to its folder %1"),
    QT_TRANSLATE_NOOP("EngineTexts",
                      "The launcher needs a folder of its own that you can write. Move it into "
                      "such a folder, for example one under your home folder, and start it "
                      "from there."),
    QT_TRANSLATE_NOOP("EngineTexts", "another launcher is updating this folder"),
    QT_TRANSLATE_NOOP("EngineTexts", "There is no previous version to go back to"),
    QT_TRANSLATE_NOOP("EngineTexts", "Going back failed"),
    QT_TRANSLATE_NOOP("EngineTexts", "Going back failed: %1"),
    QT_TRANSLATE_NOOP("EngineTexts",
                      "The launcher cannot tell which folder it is in: the folder's name is not "
                      "valid text (%1). Move it into a folder with a plain name and start it "
                      "from there."),
    // Lines of the details
    QT_TRANSLATE_NOOP("EngineTexts", "Installed version: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "New version: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "New version: %1 (older)"),
    QT_TRANSLATE_NOOP("EngineTexts", "Channel: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "Download size: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "Server: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "Log file: %1"),
    // The most common reasons (a reason that quotes another line shows that one translated
    // too, when it is here)
    QT_TRANSLATE_NOOP("EngineTexts",
                      "An error occurred during the execution of the version information "
                      "request: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "An error occurred during the execution of the file "
                                     "request: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "An error occurred during parsing version information: %1"),
    QT_TRANSLATE_NOOP("EngineTexts", "The transfer of %1 broke off after %2 of %3 bytes"),
    QT_TRANSLATE_NOOP("EngineTexts", "The transfer of %1 broke off"),
    QT_TRANSLATE_NOOP("EngineTexts", "Error on connect: connection refused"),
    QT_TRANSLATE_NOOP("EngineTexts", "No answer came from the server for %1 s"),
    QT_TRANSLATE_NOOP("EngineTexts", "The server answered %1 for %2"),
    QT_TRANSLATE_NOOP("EngineTexts", "Disconnect from server without any data was occured"),
};

struct TPattern {
    const char* source;
    QRegularExpression expression;
    QList<int> numbers; // the placeholder of each captured value, in the order they appear
};

// Each text as a pattern that captures its values; the longest texts are tried first, so
// that "%1 launcher" takes only what nothing more particular took.
const std::vector<TPattern>& patterns()
{
    static const std::vector<TPattern> all = [] {
        std::vector<TPattern> list;
        static const QRegularExpression placeholder(QStringLiteral("%(\\d)"));
        for (const char* source : EngineTexts) {
            const QString text = QString::fromUtf8(source);
            QString expression = QStringLiteral("^");
            QList<int> numbers;
            qsizetype from = 0;
            for (auto it = placeholder.globalMatch(text); it.hasNext();) {
                const QRegularExpressionMatch m = it.next();
                expression += QRegularExpression::escape(text.mid(from, m.capturedStart() - from));
                expression += QStringLiteral("(.+?)");
                numbers.append(m.captured(1).toInt());
                from = m.capturedEnd();
            }
            expression += QRegularExpression::escape(text.mid(from)) + u'$';
            list.push_back(
                {source,
                 QRegularExpression(expression, QRegularExpression::DotMatchesEverythingOption),
                 numbers});
        }
        std::stable_sort(list.begin(), list.end(), [](const TPattern& a, const TPattern& b) {
            return qstrlen(a.source) > qstrlen(b.source);
        });
        return list;
    }();
    return all;
}

// %1… of `pattern` replaced by `values` in one pass: a value may itself hold "%1".
QString fill(const QString& pattern, const QHash<int, QString>& values)
{
    QString out;
    for (qsizetype i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == u'%' && i + 1 < pattern.size() && pattern[i + 1].isDigit() &&
            values.contains(pattern[i + 1].digitValue())) {
            out += values.value(pattern[i + 1].digitValue());
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

QString shown(const QString& english, int depth);

// A value of a text in the window's words: a size ("12.3 MB"), or a line the text quotes.
QString shownValue(const QString& value, int depth)
{
    static const QRegularExpression size(QStringLiteral("^([0-9.]+) (bytes|KB|MB|GB)$"));
    const QRegularExpressionMatch m = size.match(value);
    if (!m.hasMatch())
        return depth < 2 ? shown(value, depth + 1) : value;
    const QByteArray unit = QByteArrayLiteral("%1 ") + m.captured(2).toLatin1();
    return progressWord(unit.constData()).arg(m.captured(1));
}

QString shown(const QString& english, int depth)
{
    for (const TPattern& p : patterns()) {
        const QRegularExpressionMatch m = p.expression.match(english);
        if (!m.hasMatch())
            continue;
        QHash<int, QString> values;
        for (int i = 0; i < p.numbers.size(); ++i)
            values.insert(p.numbers[i], shownValue(m.captured(i + 1), depth));
        return fill(QCoreApplication::translate("EngineTexts", p.source), values);
    }
    return english;
}

} // namespace

bool installTranslations(const QLocale& locale)
{
    removeInstalled();
    // The languages the system prefers, in order: the first the launcher speaks wins, and
    // English, the language of its texts, wins over any after it.
    for (const QString& name : locale.uiLanguages()) {
        const QLocale language(name);
        if (language.language() == QLocale::English || language.language() == QLocale::C)
            return false;
        auto own = std::make_unique<QTranslator>();
        // "de-DE" finds quillmoth_de_DE.qm or else quillmoth_de.qm.
        if (!own->load(language, QStringLiteral("quillmoth"), QStringLiteral("_"),
                       QStringLiteral(":/i18n")) ||
            !install(std::move(own)))
            continue;
        auto qt = std::make_unique<TQtControlsTranslator>();
        if (qt->load(language, QStringLiteral("qtbase"), QStringLiteral("_"),
                     QStringLiteral(":/i18n")))
            install(std::move(qt));
        return true;
    }
    return false;
}

bool installTranslationFile(const QString& path)
{
    removeInstalled();
    auto own = std::make_unique<QTranslator>();
    return own->load(path) && install(std::move(own));
}

QString shownText(const QString& english)
{
    return shown(english, 0);
}

QString shownLines(const QString& english)
{
    QStringList lines = english.split(u'\n');
    for (QString& line : lines)
        line = shownText(line);
    return lines.join(u'\n');
}

QString progressWord(const char* english)
{
    return QCoreApplication::translate("ProgressText", english);
}
