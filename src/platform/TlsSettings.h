#pragma once

#include <QSslConfiguration>

// Whether a TLS backend could be loaded; without one no connection can be made.
bool tlsAvailable();

// Every connection verifies the server's chain and host name, against the system's roots
// plus, when SSL_CERT_FILE names a PEM bundle, the certificates in it. TLS 1.2 and newer.
QSslConfiguration launcherTlsConfiguration();
