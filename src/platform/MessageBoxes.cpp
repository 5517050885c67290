#include "MessageBoxes.h"

#include <QMessageBox>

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
