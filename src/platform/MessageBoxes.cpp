#include "MessageBoxes.h"

#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>
#include <QScreen>

#include <algorithm>

namespace
{

// A box is as wide as its longest word needs: the path of a log file or the address of a
// server that a reason quotes reads whole on one line. The toolkit's box keeps to half the
// screen and breaks such words anywhere. The box still keeps within the toolkit's own limit
// for its width (the screen less 480 pixels, at most 1000; a small screen's whole width),
// less the icon and margins beside the text.
void fitLongestWords(QMessageBox& box)
{
    const QScreen* screen = box.screen();
    const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
    const int limit = screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
    static const QRegularExpression space(QStringLiteral("\\s+"));
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        auto* label = box.findChild<QLabel*>(QLatin1String(name));
        if (!label)
            continue;
        int longest = 0;
        for (const QString& word : label->text().split(space, Qt::SkipEmptyParts))
            longest = std::max(longest, label->fontMetrics().horizontalAdvance(word));
        label->setMinimumWidth(std::min(longest + 2 * label->margin() + 2, limit - 150));
    }
}

} // namespace

TDialogResult TQtMessageBoxes::show(QWidget* parent, const QString& caption, const QString& text,
                                    TDialogType type, TDialogButtons buttons,
                                    const QString& details)
{
    QMessageBox box(type == TDialogType::Error ? QMessageBox::Critical : QMessageBox::Question,
                    caption, text, QMessageBox::NoButton, parent);
    box.setInformativeText(details);
    fitLongestWords(box);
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
