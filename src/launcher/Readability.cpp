/*
 * Finds a gray that still reads against its background, by blending the text colour toward the
 * background and measuring the contrast of each blend.
 */
#include "Readability.h"

#include <algorithm>
#include <cmath>

namespace
{

double channel(double c)
{
    return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& c)
{
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

QColor blend(const QColor& from, const QColor& to, double t)
{
    return QColor::fromRgbF(float(from.redF() + (to.redF() - from.redF()) * t),
                            float(from.greenF() + (to.greenF() - from.greenF()) * t),
                            float(from.blueF() + (to.blueF() - from.blueF()) * t));
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    // The order of the colours does not matter. Equal colours give 1, black and white give 1.05 /
    // 0.05 = 21.
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableGray(const QColor& text, const QColor& background, double minimum)
{
    // A margin above the floor: the glyphs' antialiased edges read lighter than their colour.
    const double goal = minimum * 1.15;
    // Starts with the faintest blend, 60% background, so the first hit is the softest one tried
    // that meets the goal.
    for (double t = 0.6; t > 0; t -= 0.02) {
        const QColor gray = blend(text, background, t);
        if (contrastRatio(gray, background) >= goal)
            return gray;
    }
    return text;
}
