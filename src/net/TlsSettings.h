#pragma once

#include <QSslConfiguration>

// Whether a TLS backend could be loaded; without one no connection can be made.
bool tlsAvailable();

// Every connection verifies the server's chain and host name; TLS 1.2 and newer. The roots
// are the system's, looked up by the TLS library when a chain needs one, or, when
// SSL_CERT_FILE is set, only the certificates of the PEM bundle it names (OpenSSL's and
// curl's meaning of that variable). A bundle that cannot be read trusts nothing. On
// Windows the roots are always those of the system's certificate store (the user's and the
// machine's).
QSslConfiguration launcherTlsConfiguration();
