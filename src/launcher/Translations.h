#pragma once

#include <QLocale>
#include <QString>

// The window's language: its own texts and Qt's (the standard buttons), from the
// translations the launcher carries as resources (:/i18n), chosen by the system's locale.
// The log and the silent command line never go through here: they stay in English.

// Installs the translations for the first of `locale`'s languages (QLocale::uiLanguages)
// the launcher has one for, with Qt's own in the same language, replacing those installed
// before. English before any of them installs none. Returns whether one was installed.
bool installTranslations(const QLocale& locale);
// Installs the launcher's texts from one .qm file (a test's pseudo-locale), with Qt's
// own left as they are.
bool installTranslationFile(const QString& path);

// A text the engine wrote in English (a box's caption and text, a line of its details), as
// the window shows it: translated when it has the form of one the launcher knows, its
// values (versions, paths, sizes) kept; else as it is. Details go line by line.
QString shownText(const QString& english);
QString shownLines(const QString& english);

// The words of the bars' texts, for ProgressText's functions.
QString progressWord(const char* english);
