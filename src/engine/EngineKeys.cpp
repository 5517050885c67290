// The publisher's key statements, in builds with keys: a manifest signed by a key this
// launcher does not trust yet sends it along the chain of statements served beside the
// version URI (keys/1.txt, keys/2.txt, ... with their signatures), from the one after the
// last it accepted until the server has no more. Each is taken only when a key trusted at
// that point signed it; what they add and revoke is kept in the folder, and the manifest's
// signature is checked again against the keys they lead to.
#include "FileReading.h"
#include "FileWriting.h"
#include "HttpClient.h"
#include "KeyStatement.h"
#include "PackageNames.h"
#include "UpdateEngine.h"
#include "Watchdog.h"

#include <QTimer>
#include <utility>

namespace
{
// A minisign signature file is some 300 bytes; anything far larger is not one.
constexpr qsizetype MaxStatementSignatureSize = 4096;

QString keyIdList(const QList<QByteArray>& ids)
{
    QStringList texts;
    for (const QByteArray& id : ids)
        texts.append(minisignKeyIdText(id));
    return texts.join(QStringLiteral(", "));
}
} // namespace

void TUpdateEngine::setUpKeyClient()
{
    HTTPClientKeys->OnProcessHeaders = [this](THttpSocket& s) { HTTPClientKeysProcessHeaders(s); };
    HTTPClientKeys->OnInput = [this](THttpSocket& s, const char* b, qint64 n) {
        return HTTPClientKeysInput(s, b, n);
    };
    HTTPClientKeys->OnDoneInput = [this](THttpSocket&) {
        if (FKeyWalk)
            FKeyWalk->arrived = true;
    };
    HTTPClientKeys->OnDisconnect = [this](THttpSocket&) { KeyExchangeEnded(); };
    HTTPClientKeys->OnError = [this](const QString& m, THttpSocket* s) {
        if (FKeyWalk && !FKeyWalk->trouble)
            FKeyWalk->trouble = m;
        // Without a connection no disconnect follows: the end is taken here.
        if (!s || s->result().connectFailed)
            QTimer::singleShot(0, this, [this] { guarded([this] { KeyExchangeEnded(); }); });
    };
}

// The keys this folder goes by: those built in, and what the kept chain adds and revokes.
// A kept chain that cannot be read, or no longer holds, is said so where a signature is
// first judged by them, and counts as none.
TKeyRing& TUpdateEngine::KeyRing()
{
    TKeyRing& ring = ReadKeyRing();
    if (FKeyRingNote)
        AddLogLine(*std::exchange(FKeyRingNote, std::nullopt));
    return ring;
}

// The ring, read once a run without a word in the log: the User-Agent names its sequence
// before any signature is judged, and the log keeps its order.
TKeyRing& TUpdateEngine::ReadKeyRing()
{
    if (FKeyRing)
        return *FKeyRing;
    QList<TMinisignKey> keys;
    for (const QString& text : FEnvironment.settings.trustedKeys)
        if (const std::optional<TMinisignKey> key = parseMinisignPublicKey(text.toLatin1()))
            keys.append(*key);
    QList<QByteArray> revoked;
    for (const QString& text : FEnvironment.settings.revokedKeys)
        if (const std::optional<QByteArray> id = parseGivenMinisignKeyId(text))
            revoked.append(*id);
    FKeyRing.emplace(keys, revoked, FEnvironment.settings.productId);
    if (keys.isEmpty())
        return *FKeyRing;
    const TOwnFile file =
        readOwnFile(applicationDirectory() + LauncherFiles::Keys, OwnFileLimits::Keys);
    if (!file.read()) {
        if (file.status != TOwnFile::TStatus::Missing)
            FKeyRingNote = QStringLiteral("The key statements kept in this folder cannot be read "
                                          "(%1); only the keys this launcher was built with count")
                               .arg(file.reason);
        return *FKeyRing;
    }
    if (const std::optional<QString> refusal = FKeyRing->restore(file.bytes))
        FKeyRingNote = QStringLiteral("The key statements kept in this folder cannot be used (%1); "
                                      "only the keys this launcher was built with count")
                           .arg(*refusal);
    return *FKeyRing;
}

// Where statement `number` is served: beside the version URI of the stable channel (every
// channel's manifest is signed by the same publisher), on the source the manifest came from.
QString TUpdateEngine::keyStatementTarget(quint64 number) const
{
    const QString uri = HTTPClientVersion->URI;
    const QString prefix = uri.endsWith(FVersionUri) ? uri.chopped(FVersionUri.size()) : QString();
    const QString root = FEnvironment.settings.versionUri;
    return prefix + root.left(root.lastIndexOf(u'/') + 1) + keyStatementName(number);
}

QString TUpdateEngine::keyStatementName(quint64 number)
{
    return QStringLiteral("keys/%1.txt").arg(number);
}

// The manifest's signature names a key this launcher does not trust yet: the chain is
// followed from the statement after the last one accepted.
void TUpdateEngine::FollowKeyStatements(const TMinisignVerdict& verdict)
{
    FKeyWalk = std::make_unique<TKeyWalk>();
    FKeyWalk->manifestSignature = *FSignatureData;
    FKeyWalk->untrusted = verdict.reason;
    const quint64 next = KeyRing().sequence() + 1;
    AddLogLine(QStringLiteral("The manifest is signed with key %1, which this launcher does not "
                              "trust yet: asking for the publisher's key statements from %2 on")
                   .arg(minisignKeyIdText(verdict.keyId), keyStatementName(next)));
    RequestKeyStatement(next, false);
}

void TUpdateEngine::RequestKeyStatement(quint64 number, bool signature)
{
    TKeyWalk& walk = *FKeyWalk;
    walk.number = number;
    walk.signatureStage = signature;
    walk.data.clear();
    walk.receiving = false;
    walk.arrived = false;
    walk.chainEnded = false;
    walk.trouble.reset();
    HTTPClientKeys->Host = HTTPClientVersion->Host;
    HTTPClientKeys->Port = HTTPClientVersion->Port;
    HTTPClientKeys->URI =
        keyStatementTarget(number) + (signature ? QStringLiteral(".minisig") : QString());
    NetworkTimer->start();
    CheckDeadline->start();
    HTTPClientKeys->SendRequest();
}

void TUpdateEngine::HTTPClientKeysProcessHeaders(THttpSocket& socket)
{
    if (!FKeyWalk)
        return;
    NetworkTimer->restart();
    TKeyWalk& walk = *FKeyWalk;
    // The server has no statement past the last one: the chain ends here. (The client ends
    // the exchange.)
    if (socket.status() == 404 && !walk.signatureStage) {
        walk.chainEnded = true;
        return;
    }
    if (socket.status() != 200) {
        walk.trouble = QStringLiteral("the server answered %1 %2")
                           .arg(socket.status())
                           .arg(socket.reasonPhrase())
                           .trimmed();
        return;
    }
    const qsizetype bound = walk.signatureStage ? MaxStatementSignatureSize : MaxKeyStatementSize;
    const std::optional<QByteArray> length = socket.headerValue("Content-Length");
    if (length && length->trimmed().toLongLong() > bound) {
        walk.trouble = QStringLiteral("it is larger than %1 bytes").arg(bound);
        socket.closeAtOnce();
        return;
    }
    walk.receiving = true;
}

qint64 TUpdateEngine::HTTPClientKeysInput(THttpSocket& socket, const char* buffer, qint64 size)
{
    NetworkTimer->restart();
    if (!FKeyWalk || !FKeyWalk->receiving)
        return size;
    TKeyWalk& walk = *FKeyWalk;
    const qsizetype bound = walk.signatureStage ? MaxStatementSignatureSize : MaxKeyStatementSize;
    if (walk.data.size() + size > bound) {
        walk.receiving = false;
        walk.trouble = QStringLiteral("it is larger than %1 bytes").arg(bound);
        socket.closeAtOnce();
        return 0;
    }
    walk.data.append(buffer, size);
    return size;
}

// An exchange of the walk has ended: the statement's signature next, the next statement,
// or the end of the walk.
void TUpdateEngine::KeyExchangeEnded()
{
    if (!FKeyWalk || FPhase != TPhase::VerifyingSignature)
        return;
    NetworkTimer->stop();
    TKeyWalk& walk = *FKeyWalk;
    const QString name = keyStatementName(walk.number) +
                         (walk.signatureStage ? QStringLiteral(".minisig") : QString());
    if (walk.chainEnded) {
        EndKeyWalk();
        return;
    }
    if (walk.trouble || !walk.arrived) {
        FailKeyWalk(QStringLiteral("The key statement %1 cannot be fetched: %2")
                        .arg(name, walk.trouble.value_or(QStringLiteral("it broke off"))));
        return;
    }
    if (!walk.signatureStage) {
        walk.statement = walk.data;
        RequestKeyStatement(walk.number, true);
        return;
    }
    TKeyRing& ring = KeyRing();
    const QList<TMinisignKey> trustedBefore = ring.trusted();
    const QList<QByteArray> revokedBefore = ring.revoked();
    if (const std::optional<QString> refusal = ring.admit(walk.statement, walk.data)) {
        FailKeyWalk(QStringLiteral("The key statement %1 was refused: %2")
                        .arg(keyStatementName(walk.number), *refusal));
        return;
    }
    QList<QByteArray> added;
    for (const TMinisignKey& key : ring.trusted())
        if (std::none_of(trustedBefore.begin(), trustedBefore.end(),
                         [&](const TMinisignKey& k) { return k.keyId == key.keyId; }))
            added.append(key.keyId);
    QList<QByteArray> revoked = ring.revoked();
    revoked.erase(std::remove_if(revoked.begin(), revoked.end(),
                                 [&](const QByteArray& id) { return revokedBefore.contains(id); }),
                  revoked.end());
    AddLogLine(QStringLiteral("The key statement %1 is accepted: it trusts %2 and revokes %3")
                   .arg(keyStatementName(walk.number),
                        added.isEmpty() ? QStringLiteral("no new key") : keyIdList(added),
                        revoked.isEmpty() ? QStringLiteral("none") : keyIdList(revoked)));
    KeepKeyRing();
    RequestKeyStatement(walk.number + 1, false);
}

// The chain has no more: the manifest's signature is judged by the keys it led to.
void TUpdateEngine::EndKeyWalk()
{
    const std::unique_ptr<TKeyWalk> walk = std::move(FKeyWalk);
    const TMinisignVerdict verdict =
        verifyManifestSignature(FSignedManifest, walk->manifestSignature);
    if (!verdict.valid) {
        RefuseSignature(verdict.reason);
        return;
    }
    FAcceptedSignature = walk->manifestSignature;
    AddLogLine(QStringLiteral("The manifest signature is valid"));
    ParseVersionInfo(FSignedManifest);
}

// A statement that cannot be had or taken fails the check with the line that says so; the
// manifest's own refusal follows it.
void TUpdateEngine::FailKeyWalk(const QString& line)
{
    const std::unique_ptr<TKeyWalk> walk = std::move(FKeyWalk);
    HTTPClientKeys->DisconnectAtOnce();
    noteCheckFailure(line);
    RefuseSignature(walk->untrusted);
}

// Replaced as a whole under the folder's lock, as the sequence is; a check changes nothing
// in the folder.
void TUpdateEngine::KeepKeyRing()
{
    if (FOptions.checkOnly)
        return;
    whileFolderHeld([this, bytes = KeyRing().keptBytes()] {
        try {
            writeFileAtomically(applicationDirectory() + LauncherFiles::Keys, bytes);
        } catch (const std::exception& e) {
            AddLogLine(QStringLiteral("The key statements could not be kept: ") +
                       QString::fromUtf8(e.what()));
        }
    });
}
