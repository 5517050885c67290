#pragma once

#include <QColor>

// The contrast ratio of two colours as the accessibility guidelines define it: from 1 (the
// same) to 21 (black on white).
double contrastRatio(const QColor& a, const QColor& b);

// The window's "gray text": `text` blended toward `background` as far as it can go while
// keeping at least `minimum` contrast with it.
QColor readableGray(const QColor& text, const QColor& background, double minimum = 4.5);
