/*
 * Puts local time behind an interface, so that callers can take another clock.
 */
#pragma once

#include <QDateTime>

class IClock
{
public:
    virtual ~IClock() = default;
    virtual QDateTime localNow() const = 0;
};

class TSystemClock final : public IClock
{
public:
    QDateTime localNow() const override { return QDateTime::currentDateTime(); }
};
