#pragma once

#include "Clock.h"
#include "MessageBoxes.h"

#include <QList>
#include <functional>

// A box as a run showed it: what it said, and whether the window was in view.
struct TShownBox {
    QString caption;
    QString text;
    TDialogType type;
    TDialogButtons buttons;
    bool windowVisible;
    QString details;
};

// A person answering boxes: each box is recorded and answered at once with the preset
// answer, after `whileOpen` ran (a test lets time pass there by waiting on events).
struct TBoxAnswers {
    using TShown = TShownBox;
    QList<TShown> shown;
    TDialogResult answer = TDialogResult::Yes;
    std::function<void(const TShown&)> whileOpen;

    TDialogResult record(const TShown& box)
    {
        shown.append(box);
        if (whileOpen)
            whileOpen(shown.back());
        return box.buttons == TDialogButtons::OK ? TDialogResult::OK : answer;
    }
};

// A box as the user saw it, and the ones a run can show.
struct TBox {
    QString caption;
    QString text;
    bool operator==(const TBox&) const = default;
};
inline const TBox FailureBox{"Unable to successfully upgrade", "Failed to get version information"};
inline const TBox Incomplete{"Unable to successfully upgrade", "Could not load one of the files"};
inline const TBox Question{"Quillmoth notification",
                           "Update is available for you. Do you want to download new Quillmoth?"};

class TFixedClock final : public IClock
{
public:
    QDateTime now = QDateTime(QDate(2026, 3, 5), QTime(9, 7, 30));
    QDateTime localNow() const override { return now; }
};
