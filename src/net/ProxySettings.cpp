/*
 * Picks the proxy for a host from environment variables, reached through a lookup function that
 * the caller supplies. The address is found first, then the bypass list is checked, and only then
 * is the address parsed, so a malformed one raises no error for a host that goes direct. A result
 * with neither proxy nor error means a direct connection.
 */
#include "ProxySettings.h"

#include <QUrl>

QString TProxy::displayName() const
{
    return QStringLiteral("%1:%2").arg(host).arg(port);
}

QByteArray TProxy::basicCredentials() const
{
    if (user.isEmpty() && password.isEmpty())
        return QByteArray();
    // User "a" with password "b" gives "Basic YTpi".
    return "Basic " + (user + u':' + password).toUtf8().toBase64();
}

namespace
{

QString firstSet(const TEnvironmentLookup& environment, std::initializer_list<const char*> names)
{
    for (const char* name : names) {
        // A value of nothing but whitespace counts as unset, and the next name is tried.
        const QString value = environment(name).trimmed();
        if (!value.isEmpty())
            return value;
    }
    return QString();
}

bool bypassed(const QString& host, const QString& noProxy)
{
    const QString name = host.toLower();
    for (QString entry : noProxy.split(u',', Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == u"*")
            return true;
        while (entry.startsWith(u'.'))
            entry.remove(0, 1);
        if (entry.isEmpty())
            continue;
        // The added dot keeps the match on whole labels: "example.com" covers "cdn.example.com"
        // but not "badexample.com".
        if (name == entry || name.endsWith(u'.' + entry))
            return true;
    }
    return false;
}

} // namespace

TProxyChoice proxyFor(const QString& host, const TEnvironmentLookup& environment)
{
    const QString address =
        firstSet(environment, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (address.isEmpty())
        return {};
    if (bypassed(host, firstSet(environment, {"no_proxy", "NO_PROXY"})))
        return {};
    // Without the prefix, "proxy:3128" would parse as a scheme "proxy" with no host.
    const QUrl url(address.contains(QStringLiteral("://")) ? address
                                                           : QStringLiteral("http://") + address,
                   QUrl::StrictMode);
    // Only the host is named: the credentials stay out of every message.
    if (!url.isValid() || url.host().isEmpty())
        return {std::nullopt, QStringLiteral("The proxy address cannot be read")};
    const QString scheme = url.scheme().toLower();
    if (scheme != u"http" && scheme != u"socks5" && scheme != u"socks5h")
        return {std::nullopt,
                QStringLiteral(
                    "The proxy %1 uses %2://, which is not supported (use http:// or socks5://)")
                    .arg(url.host(), url.scheme())};
    const int port = url.port(1080);
    // The default covers only a missing port; an explicit 0 reaches this check and is refused.
    if (port <= 0 || port > 65535)
        return {std::nullopt, QStringLiteral("The proxy %1 has no usable port").arg(url.host())};
    TProxy proxy;
    proxy.host = url.host();
    proxy.port = quint16(port);
    proxy.user = url.userName(QUrl::FullyDecoded);
    proxy.password = url.password(QUrl::FullyDecoded);
    proxy.socks5 = scheme != u"http";
    return {proxy, QString()};
}

QString processEnvironment(const char* name)
{
    return qEnvironmentVariable(name);
}
