// The toolkit's floor for a start with a window and nothing to update: Qt Widgets shows a
// tray icon, fetches version.xml over TLS, parses it and starts the application it names
// from the folder given. Usage: bare_window URL FOLDER
#include <QApplication>
#include <QDomDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QSystemTrayIcon>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    if (argc < 3)
        return 2;
    QSystemTrayIcon tray(
        QIcon(QStringLiteral(":/qt-project.org/qmessagebox/images/qtlogo-64.png")));
    tray.show();
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(qEnvironmentVariable("SSL_CERT_FILE"));
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString::fromLocal8Bit(argv[1])));
    request.setSslConfiguration(tls);
    const QString folder = QString::fromLocal8Bit(argv[2]);
    QNetworkReply* reply = manager.get(request);
    QObject::connect(reply, &QNetworkReply::finished, [reply, folder] {
        QDomDocument document;
        if (reply->error() != QNetworkReply::NoError || !document.setContent(reply->readAll())) {
            QCoreApplication::exit(1);
            return;
        }
        const QString command = document.documentElement()
                                    .firstChildElement(QStringLiteral("runCommand"))
                                    .text()
                                    .trimmed();
        QProcess::startDetached(folder + QStringLiteral("/") + command, {}, folder);
        QCoreApplication::exit(0);
    });
    return app.exec();
}
