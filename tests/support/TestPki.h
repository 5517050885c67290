#pragma once

#include <QString>
#include <QTemporaryDir>

// A CA and server certificates minted once per test process, and SSL_CERT_FILE pointing
// at the CA so that the launcher's TLS settings trust it.
class TTestPki
{
public:
    static const TTestPki& instance();
    QString path(const QString& name) const { return FDir.filePath(name); }

private:
    TTestPki();
    QTemporaryDir FDir;
};
