// The toolkit's floor for a check without a window: QtCore, Network and Xml fetch
// version.xml over TLS and parse it, then end. Usage: bare_check URL
#include <QCoreApplication>
#include <QDomDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <cstdio>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2)
        return 2;
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(qEnvironmentVariable("SSL_CERT_FILE"));
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromLocal8Bit(argv[1])));
    request.setSslConfiguration(tls);
    QNetworkReply* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, [reply] {
        QDomDocument document;
        const bool parsed =
            reply->error() == QNetworkReply::NoError && bool(document.setContent(reply->readAll()));
        std::printf("%s\n", parsed
                                ? qPrintable(document.documentElement()
                                                 .firstChildElement(QStringLiteral("versionCode"))
                                                 .text())
                                : "failed");
        QCoreApplication::exit(parsed ? 0 : 1);
    });
    return app.exec();
}
