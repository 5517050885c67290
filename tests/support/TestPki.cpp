/*
 * Mints the certificates by running a bash script into a temporary folder on the first call of
 * instance().
 */
#include "TestPki.h"

#include <QProcess>
#include <stdexcept>

TTestPki::TTestPki()
{
    QProcess mint;
    mint.start(QStringLiteral("bash"),
               {QStringLiteral(QUILLMOTH_TEST_SUPPORT_DIR "/mint-pki.sh"), FDir.path()});
    // A bash that cannot start ends here too, as waitForFinished() then returns false.
    if (!mint.waitForFinished(60000) || mint.exitCode() != 0)
        throw std::runtime_error("minting the test certificates failed: " +
                                 mint.readAllStandardError().toStdString());
    qputenv("SSL_CERT_FILE", path(QStringLiteral("ca.pem")).toLocal8Bit());
}

const TTestPki& TTestPki::instance()
{
    static const TTestPki pki;
    return pki;
}
