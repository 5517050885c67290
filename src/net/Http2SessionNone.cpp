// A build without HTTP/2: no session is ever made (the handshake offers HTTP/1.1 alone), so
// none of these is reached.
#include "Http2Session.h"

#include <QSslSocket>

THttp2Session::THttp2Session(QSslSocket* socket, QObject* parent) : QObject(parent), FSocket(socket)
{
    socket->setParent(this);
}

THttp2Session::~THttp2Session() = default;

bool THttp2Session::usable() const
{
    return false;
}

qint32 THttp2Session::submit(THttpSocket*, const QByteArray&)
{
    return -1;
}

qint64 THttp2Session::pending(qint32) const
{
    return 0;
}

QByteArray THttp2Session::take(qint32, qint64)
{
    return QByteArray();
}

void THttp2Session::release(qint32) {}

void THttp2Session::abort()
{
    if (FSocket)
        FSocket->abort();
}
