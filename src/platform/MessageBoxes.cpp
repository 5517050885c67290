#include "MessageBoxes.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace
{

// A box is as wide as the longest word of its text and the longest line of its details
// need: the path of a log file or the address of a server reads whole on one line. The
// toolkit's box keeps to half the screen and breaks such words at any '/'. A spacer across the
// box's grid holds it that wide, within the toolkit's own limit for a box (the screen less 480
// pixels, at most 1000; a small screen's whole width).
void fitLongestWords(QMessageBox& box)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return;
    const QScreen* screen = box.screen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    const int limit = screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
    static const QRegularExpression space(QStringLiteral("\\s+"));
    int longest = 0;
    if (const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
        for (const QString& word : label->text().split(space, Qt::SkipEmptyParts))
            longest = std::max(longest, label->fontMetrics().horizontalAdvance(word));
    // The details are lines of their own (why, the server, the log file): each on one line
    // as far as the box may grow.
    if (const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        for (const QString& line : label->text().split(u'\n'))
            longest = std::max(longest, label->fontMetrics().horizontalAdvance(line));
    // Beside the text: the icon, the spacing and the margins.
    int beside = 2 * grid->horizontalSpacing() + 8;
    if (const auto* icon = box.findChild<QLabel*>(QStringLiteral("qt_msgboxex_icon_label")))
        beside += icon->sizeHint().width();
    const QMargins margins = grid->contentsMargins();
    beside += margins.left() + margins.right();
    grid->addItem(
        new QSpacerItem(std::min(longest + beside, limit) - margins.left() - margins.right(), 0,
                        QSizePolicy::Minimum, QSizePolicy::Fixed),
        grid->rowCount(), 0, 1, grid->columnCount());
}

} // namespace

TDialogResult TQtMessageBoxes::show(QWidget* parent, const QString& caption, const QString& text,
                                    TDialogType type, TDialogButtons buttons,
                                    const QString& details)
{
    QMessageBox box(type == TDialogType::Error ? QMessageBox::Critical : QMessageBox::Question,
                    caption, text, QMessageBox::NoButton, parent);
    box.setInformativeText(details);
    // Assistive technology names the box by its caption and reads what it says.
    box.setAccessibleName(caption);
    box.setAccessibleDescription(details.isEmpty() ? text : text + u'\n' + details);
    if (buttons == TDialogButtons::YesNo) {
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
    } else {
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
    }
    fitLongestWords(box);
    switch (box.exec()) {
    case QMessageBox::Yes:
        return TDialogResult::Yes;
    case QMessageBox::No:
        return TDialogResult::No;
    case QMessageBox::Ok:
        return TDialogResult::OK;
    default:
        return TDialogResult::None;
    }
}
