/*
 * Turns each message box call into a TShownBox that record() stores and answers at once, so no
 * real dialog opens.
 */
#pragma once

#include "StandIns.h"

#include <QWidget>

// The window's message boxes answered by the test.
class TScriptedBoxes final : public IMessageBoxes, public TBoxAnswers
{
public:
    TDialogResult show(QWidget* parent, const QString& caption, const QString& text,
                       TDialogType type, TDialogButtons buttons,
                       const QString& details = {}) override
    {
        // A null parent counts as a window out of view.
        return record({caption, text, type, buttons, parent && parent->isVisible(), details});
    }
};
