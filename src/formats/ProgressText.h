#pragma once

#include <QString>

// The words of these texts are English; a window that shows them in another language hands
// in its translation of each (the sources below are marked for it, context "ProgressText").
using TWords = QString (*)(const char* english);

// A byte count for people: "512 bytes", "12.3 KB", "4.5 MB", "1.25 GB" (1 KB = 1024 bytes).
QString humanSize(qint64 bytes, TWords words = nullptr);

// What the file bar says: "File 2 of 3".
QString packageProgressText(int file, int count, TWords words = nullptr);

// What the byte bar says about the file under way: its name and how much of it arrived,
// "readme.txt: 1.2 MB of 4.5 MB", with the speed and the time left once they can be told
// (after a second). `total` < 0: the length is unknown, "readme.txt: 1.2 MB".
QString fileProgressText(const QString& name, qint64 received, qint64 total, qint64 elapsedMs,
                         TWords words = nullptr);

// What a transfer must move in one watchdog interval of `intervalMs` to count as alive,
// after `received` bytes in `elapsedMs`: at least 1 KB a second, which ends a trickle and no
// real link; and no less than 64 KB short of 1 % of what the speed so far would move, which
// ends a fast transfer that turned into a trickle.
qint64 requiredProgress(qint64 intervalMs, qint64 received, qint64 elapsedMs);
