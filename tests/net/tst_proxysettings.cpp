#include "ProxySettings.h"

#include <QMap>
#include <QTest>

using TEnv = QMap<QString, QString>;
Q_DECLARE_METATYPE(TEnv)

class TestProxySettings : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Which proxy a request to update.example.org takes, as curl would choose it.
    void choice_data()
    {
        QTest::addColumn<TEnv>("env");
        QTest::addColumn<QString>("proxy"); // "host:port user password", "direct" or "error: …"
        QTest::newRow("nothing set") << TEnv{} << "direct";
        QTest::newRow("https_proxy") << TEnv{{"https_proxy", "http://p.lan:3128"}} << "p.lan:3128";
        QTest::newRow("upper case") << TEnv{{"HTTPS_PROXY", "p.lan:8080"}} << "p.lan:8080";
        QTest::newRow("lower case first")
            << TEnv{{"https_proxy", "low:1"}, {"HTTPS_PROXY", "up:2"}} << "low:1";
        QTest::newRow("all_proxy after https_proxy")
            << TEnv{{"all_proxy", "all:1"}, {"https_proxy", "https:2"}} << "https:2";
        QTest::newRow("ALL_PROXY alone") << TEnv{{"ALL_PROXY", "all"}} << "all:1080";
        QTest::newRow("empty value is unset")
            << TEnv{{"https_proxy", ""}, {"all_proxy", "all:3"}} << "all:3";
        QTest::newRow("http_proxy is for http:// only") << TEnv{{"http_proxy", "h:1"}} << "direct";
        QTest::newRow("credentials, percent-decoded")
            << TEnv{{"https_proxy", "http://ann:p%40ss@p.lan:3128"}} << "p.lan:3128 ann p@ss";
        QTest::newRow("no_proxy names the host")
            << TEnv{{"https_proxy", "p:1"}, {"no_proxy", "other, update.example.org"}} << "direct";
        QTest::newRow("no_proxy domain suffix")
            << TEnv{{"https_proxy", "p:1"}, {"no_proxy", "example.org"}} << "direct";
        QTest::newRow("no_proxy leading dot")
            << TEnv{{"https_proxy", "p:1"}, {"NO_PROXY", ".EXAMPLE.org"}} << "direct";
        QTest::newRow("no_proxy star")
            << TEnv{{"https_proxy", "p:1"}, {"no_proxy", "*"}} << "direct";
        QTest::newRow("no_proxy is not a bare suffix")
            << TEnv{{"https_proxy", "p:1"}, {"no_proxy", "ample.org"}} << "p:1";
        QTest::newRow("socks5") << TEnv{{"all_proxy", "socks5://s:1081"}} << "socks5 s:1081";
        QTest::newRow("socks5h, credentials")
            << TEnv{{"ALL_PROXY", "SOCKS5H://u:p%40w@s"}} << "socks5 s:1080 u p@w";
        QTest::newRow("socks4 is refused") << TEnv{{"https_proxy", "socks4://s:1080"}}
                                           << "error: The proxy s uses socks4://, which is not "
                                              "supported (use http:// or socks5://)";
        QTest::newRow("bad port refused, password not named")
            << TEnv{{"https_proxy", "http://u:secret@p:99999"}}
            << "error: The proxy address cannot be read";
    }
    void choice()
    {
        QFETCH(TEnv, env);
        QFETCH(QString, proxy);
        const TProxyChoice choice =
            proxyFor(QStringLiteral("update.example.org"),
                     [&](const char* name) { return env.value(QString::fromLatin1(name)); });
        QString got = QStringLiteral("direct");
        if (!choice.error.isEmpty())
            got = QStringLiteral("error: ") + choice.error;
        else if (choice.proxy) {
            got = (choice.proxy->socks5 ? u"socks5 "_qs : QString()) + choice.proxy->displayName();
            if (!choice.proxy->user.isEmpty())
                got += u' ' + choice.proxy->user + u' ' + choice.proxy->password;
        }
        QCOMPARE(got, proxy);
    }

    void basicCredentials()
    {
        TProxy proxy{QStringLiteral("p"), 1, QStringLiteral("Aladdin"),
                     QStringLiteral("open sesame")};
        QCOMPARE(proxy.basicCredentials(), QByteArray("Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ=="));
        QCOMPARE(TProxy{}.basicCredentials(), QByteArray());
    }
};

QTEST_MAIN(TestProxySettings)
#include "tst_proxysettings.moc"
