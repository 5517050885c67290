#pragma once

#include <QString>

class QWidget;

enum class TDialogType { Confirmation, Error };
enum class TDialogButtons { YesNo, OK };
enum class TDialogResult { Yes, No, OK, None };

// Modal message boxes. Of the buttons shown, Yes, else OK, is the default. `details` is
// shown under the text in smaller type.
class IMessageBoxes
{
public:
    virtual ~IMessageBoxes() = default;
    virtual TDialogResult show(QWidget* parent, const QString& caption, const QString& text,
                               TDialogType type, TDialogButtons buttons,
                               const QString& details = {}) = 0;
};

// Real boxes: QMessageBox in a nested event loop.
class TQtMessageBoxes final : public IMessageBoxes
{
public:
    TDialogResult show(QWidget* parent, const QString& caption, const QString& text,
                       TDialogType type, TDialogButtons buttons,
                       const QString& details = {}) override;
};
