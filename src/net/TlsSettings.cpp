#include "TlsSettings.h"

#include <QSslCertificate>
#include <QSslSocket>

bool tlsAvailable()
{
    return QSslSocket::supportsSsl();
}

QSslConfiguration launcherTlsConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::TlsV1_2OrLater);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Left alone, the list of roots stays empty and the backend reads the one root a chain
    // needs from the system's hashed certificate folder. Loading the whole system store up
    // front instead costs more than a whole small update.
#ifndef Q_OS_WIN
    // On Windows the roots are the system's certificate store's alone: a company CA is added
    // there, and a variable left behind by some other program's shell changes nothing.
    const QByteArray bundle = qgetenv("SSL_CERT_FILE");
    if (!bundle.isEmpty())
        config.setCaCertificates(
            QSslCertificate::fromPath(QString::fromLocal8Bit(bundle), QSsl::Pem));
#endif
    return config;
}
