/*
 * Builds the TLS setup that connections use, starting from Qt's default configuration and adding
 * the protocol floor, peer verification and root certificates.
 */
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
    QList<QSslCertificate> roots = QSslConfiguration::systemCaCertificates();
    const QByteArray bundle = qgetenv("SSL_CERT_FILE");
    if (!bundle.isEmpty())
        roots += QSslCertificate::fromPath(QString::fromLocal8Bit(bundle), QSsl::Pem);
    // This replaces the whole list, so system roots and bundle are joined first.
    config.setCaCertificates(roots);
    return config;
}
