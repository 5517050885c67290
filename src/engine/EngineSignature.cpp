// The manifest's signature, in builds that trust publisher keys: fetched from beside the
// manifest and checked over its exact bytes before any of its fields is acted on.
#include "HttpClient.h"
#include "Minisign.h"
#include "UpdateEngine.h"
#include "Watchdog.h"

namespace
{
// A minisign signature file is some 300 bytes; anything far larger is not one.
constexpr qsizetype MaxSignatureSize = 4096;
} // namespace

void TUpdateEngine::RequestSignature(const QByteArray& manifest)
{
    FSignedManifest = manifest;
    enterPhase(TPhase::VerifyingSignature);
    NetworkTimer->start();
    HTTPClientSignature->SendRequest();
}

void TUpdateEngine::HTTPClientSignatureProcessHeaders(THttpSocket& socket)
{
    NetworkTimer->restart();
    if (socket.redirected())
        AddLogLine(QStringLiteral("Redirected to ") + socket.location());
    if (socket.status() != 200) { // the client ends it
        RefuseSignature(QStringLiteral("the server answered %1 %2")
                            .arg(socket.status())
                            .arg(socket.reasonPhrase()));
        return;
    }
    const std::optional<QByteArray> length = socket.headerValue("Content-Length");
    if (length && length->trimmed().toLongLong() > MaxSignatureSize) {
        RefuseLargeSignature(socket);
        return;
    }
    FSignatureData = std::make_unique<QByteArray>();
}

qint64 TUpdateEngine::HTTPClientSignatureInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    NetworkTimer->restart();
    if (FSignatureData) {
        if (FSignatureData->size() + size > MaxSignatureSize) {
            RefuseLargeSignature(socket);
            return 0;
        }
        FSignatureData->append(buffer, size);
    }
    return size;
}

// Nothing past the bound is read: the connection goes at once.
void TUpdateEngine::RefuseLargeSignature(THttpSocket& socket)
{
    FSignatureData.reset();
    socket.closeAtOnce();
    RefuseSignature(
        QStringLiteral("the signature file is larger than %1 bytes").arg(MaxSignatureSize));
}

void TUpdateEngine::HTTPClientSignatureDoneInput(THttpSocket& socket)
{
    Q_UNUSED(socket);
    NetworkTimer->stop();
    if (FPhase != TPhase::VerifyingSignature || !FSignatureData)
        return;
    const TMinisignVerdict verdict = verifyManifestSignature(FSignedManifest, *FSignatureData);
    // A key this launcher does not know may be one its publisher rotated to.
    if (!verdict.valid && verdict.unknownKey) {
        FollowKeyStatements(verdict);
        return;
    }
    if (!verdict.valid) {
        RefuseSignature(verdict.reason);
        return;
    }
    FAcceptedSignature = *FSignatureData;
    AddLogLine(QStringLiteral("The manifest signature is valid"));
    ParseVersionInfo(FSignedManifest);
}

void TUpdateEngine::HTTPClientSignatureError(const QString& message, THttpSocket* socket)
{
    Q_UNUSED(socket); // the client ends it
    RefuseSignature(message);
}

void TUpdateEngine::HTTPClientSignatureDisconnect(THttpSocket& socket)
{
    Q_UNUSED(socket);
    FSignatureData.reset();
    if (FKeyWalk)
        return; // the signature arrived, and waits for the key statements
    RefuseSignature(QStringLiteral("the connection ended before the signature arrived"));
}

// By a key this folder trusts (built in, or added by a key statement it accepted) and that
// neither the build nor a statement revoked.
TMinisignVerdict TUpdateEngine::verifyManifestSignature(const QByteArray& manifest,
                                                        const QByteArray& signature)
{
    const TKeyRing& ring = KeyRing();
    return verifyMinisign(manifest, signature, ring.trusted(), ring.revoked());
}

// The check fails as a version check does, once, with one line saying why; nothing is
// downloaded and the installed application starts.
void TUpdateEngine::RefuseSignature(const QString& reason)
{
    if (FPhase != TPhase::VerifyingSignature)
        return;
    AddLogLine(QStringLiteral("The manifest signature was refused: ") + reason);
    FailVersionCheck();
}
