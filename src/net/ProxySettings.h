#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>

// A proxy that HTTPS requests are tunnelled through: an HTTP one with CONNECT, or SOCKS5.
struct TProxy {
    QString host;
    quint16 port = 1080;
    QString user;     // with a password, sent as Basic credentials (HTTP) or in the SOCKS5
    QString password; // user/password exchange; never logged
    bool socks5 = false;

    // "host:port", what the log may say of it.
    QString displayName() const;
    // The Proxy-Authorization value, or empty without credentials.
    QByteArray basicCredentials() const;
};

// Which proxy, if any, carries requests to a host, read from the environment as curl reads
// it for https:// addresses:
// - https_proxy, then HTTPS_PROXY, then all_proxy, then ALL_PROXY: the first that is set and
//   not empty, as [scheme://][user[:password]@]host[:port] (port 1080 when left out), the
//   scheme http (the default), socks5 or socks5h (the proxy resolves the host name either
//   way: the update host's name is never looked up here);
// - no_proxy, else NO_PROXY: comma-separated host names, each matching itself and its
//   subdomains (a leading dot is the same), or "*" for every host. Such hosts go direct.
// A proxy address that cannot be used (another scheme, no host, a bad port) is reported in
// `error`, and no request should be sent past it.
struct TProxyChoice {
    std::optional<TProxy> proxy;
    QString error;
};

using TEnvironmentLookup = std::function<QString(const char* name)>;

TProxyChoice proxyFor(const QString& host, const TEnvironmentLookup& environment);

// The process environment.
QString processEnvironment(const char* name);
