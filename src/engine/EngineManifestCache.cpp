// The manifest request as a conditional one: the last manifest accepted is kept with its
// signature and its server's validators, and a check asks whether it changed. A server
// that says it has not (304) costs a few hundred bytes; what is kept is then checked again
// exactly as a fresh manifest is, and dropped for a whole fetch when it no longer passes.
// Also the server that asks to be asked again later (Retry-After).
#include "Clock.h"
#include "ContentDecoding.h"
#include "FileReading.h"
#include "FileWriting.h"
#include "HttpClient.h"
#include "ManifestTrust.h"
#include "PackageNames.h"
#include "RetryAfter.h"
#include "UpdateEngine.h"
#include "Watchdog.h"

#include <QFile>
#include <QTimer>

namespace
{
QString keptManifestPath(const QString& directory)
{
    return directory + LauncherFiles::KeptManifest;
}
} // namespace

// Where the manifest is asked for now: the update host or a manifest mirror, with its target.
QString TUpdateEngine::versionSource() const
{
    return QStringLiteral("https://%1%2")
        .arg(QString::fromUtf8(
                 THttpClient::authority(HTTPClientVersion->Host, HTTPClientVersion->Port)),
             HTTPClientVersion->URI);
}

void TUpdateEngine::SendVersionRequest()
{
    FVersionConditional = false;
    FVersionNotModified = false;
    FVersionGzip = false;
    FVersionEtag.clear();
    FVersionLastModified.clear();
    FFreshManifest = false;
    FRetryAfter.reset();
    THttpRequest request{HTTPClientVersion->URI, std::nullopt};
    if (gzipAvailable())
        request.headers.append(std::pair<QByteArray, QByteArray>("Accept-Encoding", "gzip"));
    ReadKeptManifest();
    if (FKeptManifest && FKeptManifest->source == versionSource() &&
        FKeptManifest->hasValidator()) {
        if (!FKeptManifest->etag.isEmpty())
            request.headers.append(
                std::pair<QByteArray, QByteArray>("If-None-Match", FKeptManifest->etag));
        if (!FKeptManifest->lastModified.isEmpty())
            request.headers.append(std::pair<QByteArray, QByteArray>("If-Modified-Since",
                                                                     FKeptManifest->lastModified));
        FVersionConditional = true;
    }
    HTTPClientVersion->Send(request);
}

// Read once a run. A copy that cannot be read is said so and counts as none; the next
// manifest accepted takes its place.
void TUpdateEngine::ReadKeptManifest()
{
    if (FKeptManifestRead)
        return;
    FKeptManifestRead = true;
    const TOwnFile file =
        readOwnFile(keptManifestPath(applicationDirectory()), OwnFileLimits::KeptManifest);
    if (!file.read()) {
        if (file.status != TOwnFile::TStatus::Missing)
            AddLogLine(QStringLiteral("The version information kept from the last check cannot "
                                      "be read (%1); it is asked for whole")
                           .arg(file.reason));
        return;
    }
    auto parsed = TKeptManifest::parse(file.bytes);
    if (const QString* reason = std::get_if<QString>(&parsed)) {
        AddLogLine(QStringLiteral("The version information kept from the last check cannot "
                                  "be used (%1); it is asked for whole")
                       .arg(*reason));
        return;
    }
    FKeptManifest = std::get<TKeptManifest>(std::move(parsed));
}

// What a fresh manifest answered with 200 brought besides its bytes: what proves it
// unchanged next time, whether it came compressed, and when to ask again after a refusal.
// False when its encoding is one this launcher cannot read.
bool TUpdateEngine::noteVersionHeaders(const THttpSocket& socket)
{
    const int status = socket.status();
    if (status == 503 || status == 429) {
        if (const auto value = socket.headerValue("Retry-After"))
            FRetryAfter = readRetryAfter(*value, FEnvironment.clock->localNow().toUTC());
        return true;
    }
    if (status != 200)
        return true;
    FVersionEtag = socket.headerValue("ETag").value_or(QByteArray()).trimmed();
    FVersionLastModified = socket.headerValue("Last-Modified").value_or(QByteArray()).trimmed();
    const QByteArray encoding =
        socket.headerValue("Content-Encoding").value_or(QByteArray()).trimmed().toLower();
    if (encoding.isEmpty() || encoding == "identity")
        return true;
    if (encoding == "gzip" && gzipAvailable()) {
        FVersionGzip = true;
        return true;
    }
    noteCheckFailure(QStringLiteral("The server sent the version information in an encoding "
                                    "this launcher does not read (%1)")
                         .arg(QString::fromLatin1(encoding)));
    return false;
}

// A 304 answers only a request that named a copy; to any other it is a fault of the server.
void TUpdateEngine::NotModified()
{
    if (!FVersionConditional || !FKeptManifest) {
        noteCheckFailure(QStringLiteral("The server answered 304 Not Modified for %1, though the "
                                        "request named no copy to compare with")
                             .arg(HTTPClientVersion->URI));
        return;
    }
    FVersionNotModified = true;
    AddLogLine(QStringLiteral("The version information has not changed since %1")
                   .arg(FKeptManifest->lastModified.isEmpty()
                            ? QStringLiteral("the last check")
                            : QString::fromLatin1(FKeptManifest->lastModified)));
}

// The kept copy instead of a fresh one, after the same checks: its signature, product,
// channel, expiry against the clock now, and sequence. One that no longer passes is
// dropped, and the manifest is asked for whole.
void TUpdateEngine::UseKeptManifest()
{
    FVersionNotModified = false;
    // (A reference: the copy may hold a 16 MB manifest; it is dropped only after its last use.)
    const TKeptManifest& kept = *FKeptManifest;
    const bool keyed = !FEnvironment.settings.trustedKeys.isEmpty();
    std::optional<QString> refusal;
    std::optional<TVersionManifest> manifest;
    if (keyed) {
        const TMinisignVerdict verdict = verifyManifestSignature(kept.manifest, kept.signature);
        if (!verdict.valid)
            refusal = QStringLiteral("its signature was refused: ") + verdict.reason;
    }
    if (!refusal) {
        try {
            manifest = readVersionManifest(kept.manifest, FEnvironment.settings.target, keyed);
            refusal = judgeManifest(*manifest, manifestRules()).refusal;
        } catch (const std::exception& e) {
            refusal = QString::fromUtf8(e.what());
        }
    }
    if (refusal) {
        AddLogLine(QStringLiteral("The version information kept from the last check no longer "
                                  "holds (%1): asking for it whole")
                       .arg(*refusal));
        FKeptManifest.reset();
        whileFolderHeld([this] { QFile::remove(keptManifestPath(applicationDirectory())); });
        NetworkTimer->start();
        SendVersionRequest();
        return;
    }
    AddLogLine(QStringLiteral("The version information is the one kept from the last check (%1 "
                              "bytes)")
                   .arg(kept.manifest.size()));
    if (keyed) {
        FSignedManifest = kept.manifest;
        AddLogLine(QStringLiteral("The manifest signature is valid"));
    }
    ParseVersionInfo(kept.manifest, &*manifest);
}

// A fresh manifest that was accepted is kept for the next check, with the validators its
// server sent; without any there is nothing to ask with, and an older copy goes. Written
// under the folder's lock, as the settings are; a copy that cannot be written only makes
// the next check a whole one.
void TUpdateEngine::KeepManifest(const QByteArray& manifest)
{
    if (!FFreshManifest)
        return;
    FFreshManifest = false;
    const QString path = keptManifestPath(applicationDirectory());
    if (FVersionEtag.isEmpty() && FVersionLastModified.isEmpty()) {
        if (FKeptManifest) {
            FKeptManifest.reset();
            whileFolderHeld([path] { QFile::remove(path); });
        }
        return;
    }
    TKeptManifest kept;
    kept.source = versionSource();
    kept.etag = FVersionEtag;
    kept.lastModified = FVersionLastModified;
    kept.signature = FAcceptedSignature;
    kept.manifest = manifest;
    FKeptManifest = kept;
    whileFolderHeld([this, path, bytes = kept.toBytes()] {
        try {
            writeFileAtomically(path, bytes);
        } catch (const std::exception& e) {
            AddLogLine(QStringLiteral("The version information could not be kept for the next "
                                      "check: ") +
                       QString::fromUtf8(e.what()));
        }
    });
}

// A busy server (503 or 429 with Retry-After) that asks for a short wait: a silent run waits
// that long once and asks again. Otherwise the check fails with when to come back.
bool TUpdateEngine::WaitForBusyServer()
{
    if (!FRetryAfter)
        return false;
    const qint64 wait = *FRetryAfter;
    FRetryAfter.reset();
    NetworkTimer->stop();
    CheckDeadline->stop();
    if (!FBusyWaited && FOptions.waitsForBusyServer &&
        wait <= FEnvironment.settings.busyWaitSeconds) {
        FBusyWaited = true;
        AddLogLine(QStringLiteral("The server asks to be asked again in %1 s: waiting").arg(wait));
        QTimer::singleShot(wait * 1000, this, [this] {
            guarded([this] {
                FCheckFailure.clear();
                NetworkTimer->start();
                CheckDeadline->start();
                SendVersionRequest();
            });
        });
        return true;
    }
    const QString when = FEnvironment.clock->localNow().toUTC().addSecs(wait).toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'"));
    AddLogLine(QStringLiteral("The server asks to be asked again after %1").arg(when));
    FServerAskedToWait = wait;
    FCheckFailure += QStringLiteral("; ask again after %1 (in %2 s)").arg(when).arg(wait);
    FailVersionCheck();
    return true;
}
