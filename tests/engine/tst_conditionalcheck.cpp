// Whole runs of the check against a server that answers conditional requests: the manifest
// kept with its signature and validators, 304 answers, a kept copy that no longer holds,
// compressed manifests, and a server that asks to be asked again later.
#include "EngineRun.h"
#include "Manifests.h"
#include "MinisignKeys.h"
#include "TlsTestServer.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QTest>
#include <QTimeZone>

namespace
{

// The file content that the manifests pin for a.txt. These runs only check, so it is never
// installed here; its size and hash are what count.
const QByteArray Body = "new a";
const QString Kept = QStringLiteral("quillmoth-update.manifest");

// Builds the attributes that tie a manifest entry to its exact content. For Body the size is 5,
// followed by the SHA-256 in lowercase hex.
QByteArray pinned(const QByteArray& body)
{
    return "size=\"" + QByteArray::number(body.size()) + "\" sha256=\"" +
           QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + "\"";
}

// Makes a manifest with one file entry and the freshness elements a signed manifest is checked
// for. The default expiry has to lie after the clock of the runs that should accept it; the latest
// one set here is 7 March 2026.
QByteArray manifestOf(int version, quint64 sequence,
                      const QByteArray& expires = "2026-04-01T00:00:00Z")
{
    return withElements(testManifest(version, {{"a.txt", "/a", pinned(Body)}}),
                        freshElements(sequence, "quillmoth", expires));
}

// A 200 with the body and further header lines ("Name: value\r\n" each).
TReply answer(const QByteArray& body, const QByteArray& headers = {})
{
    // Content-Length is taken from the body actually sent, so compressed and cut bodies stay
    // consistent with their headers. The lone CRLF after the extra headers closes the header
    // block, which is why each extra header must bring its own line end.
    return TReply::raw("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                       "\r\n" + headers + "\r\n" + body);
}

// Has no body and no Content-Length, as a 304 carries headers only. The same reply serves the weak
// ETag and Last-Modified rows too, so its ETag need not match what the run asked with.
const TReply NotModified = TReply::raw("HTTP/1.1 304 Not Modified\r\nETag: \"v6\"\r\n\r\n");

QByteArray gzipped(const QByteArray& bytes)
{
    // Uses the gzip tool rather than the code under test, so that the two sides cannot share a
    // mistake. With -n no name or timestamp goes into the header, and equal input gives equal
    // bytes.
    QProcess gzip;
    gzip.start(u"gzip"_qs, {u"-c"_qs, u"-n"_qs});
    gzip.write(bytes);
    // gzip finishes only once its input ends; without closing the channel the unlimited wait below
    // would never return.
    gzip.closeWriteChannel();
    gzip.waitForFinished(-1);
    return gzip.readAllStandardOutput();
}

// The requests for `target` the server received.
QList<QByteArray> requestsFor(const TTlsTestServer& server, const QByteArray& target)
{
    // The space after the target in the match keeps "/version.xml" from also counting
    // "/version.xml.minisig", which starts with the same text.
    QList<QByteArray> found;
    for (const QByteArray& r : server.requests)
        if (r.startsWith("GET " + target + " "))
            found.append(r);
    return found;
}

QString reasonOf(TEngineRun& run)
{
    // With no box or several, the count is returned in place of a reason, so a failed comparison
    // shows, for example, "0 boxes" instead of reading from an empty list.
    return run.boxes.shown.size() != 1 ? QStringLiteral("%1 boxes").arg(run.boxes.shown.size())
                                       : run.boxes.shown.first().details.section(u'\n', 0, 0);
}

} // namespace

Q_DECLARE_METATYPE(TReply)

class TestConditionalCheck : public QObject
{
    Q_OBJECT
    TMinisignKeys FKeys;

    // A --check run of a build with keys against `server`, version 5 installed.
    void check(TEngineRun& run)
    {
        // Keys, options and files are all in place before start(). The state is written on every
        // call, also over a folder taken over from an earlier run, so version 5 counts as
        // installed again and 6 is still an update the second time.
        run.environment.settings.trustedKeys = {
            QString::fromLatin1(FKeys.publicKeyLine("release"))};
        run.options.checkOnly = true;
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.start();
        // Spins the event loop until the run has reported an end, for at most 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!run.boxes.ends.isEmpty(), 10000);
    }

private Q_SLOTS:
    // One key pair serves all rows. When this fails, QTest runs none of the test functions, as
    // none of the signed manifests could be made.
    void initTestCase() { QVERIFY2(FKeys.generate("release"), "minisign is needed"); }

    // The first check keeps what it accepted with the validators its server sent; the next
    // asks with them, and on a 304 takes the kept copy after the same checks, without
    // fetching the signature. A changed manifest replaces the kept copy.
    void keptAndAskedAgain_data()
    {
        QTest::addColumn<QByteArray>("validator"); // the first answer's header line
        QTest::addColumn<QByteArray>("asked");     // the second request's; empty: none
        QTest::addColumn<bool>("changed");         // the second answer is a new manifest
        QTest::addColumn<QString>("said");         // a line of the second run's log
        QTest::newRow("a strong ETag")
            << QByteArray("ETag: \"v6\"\r\n") << QByteArray("If-None-Match: \"v6\"") << false
            << "The version information has not changed since the "
               "last check";
        QTest::newRow("a weak ETag, as gzip on makes it")
            << QByteArray("ETag: W/\"v6\"\r\n") << QByteArray("If-None-Match: W/\"v6\"") << false
            << "The version information is the one kept from the last check (%1 bytes)";
        // The log names the date itself here, since that is the only validator the kept copy has.
        QTest::newRow("Last-Modified only")
            << QByteArray("Last-Modified: Thu, 05 Mar 2026 08:00:00 GMT\r\n")
            << QByteArray("If-Modified-Since: Thu, 05 Mar 2026 08:00:00 GMT") << false
            << "The version information has not changed since Thu, 05 Mar 2026 08:00:00 GMT";
        QTest::newRow("an ETag that changed")
            << QByteArray("ETag: \"v6\"\r\n") << QByteArray("If-None-Match: \"v6\"") << true
            << "Package includes 1 files";
        QTest::newRow("no validator: nothing kept, nothing to ask with")
            << QByteArray() << QByteArray() << false << "Package includes 1 files";
    }
    // Two runs in a row against one server, the second working in the folder the first left
    // behind. What the server says in between is decided by the row.
    void keptAndAskedAgain()
    {
        QFETCH(QByteArray, validator);
        QFETCH(QByteArray, asked);
        QFETCH(bool, changed);
        QFETCH(QString, said);
        // The sequence rises with the version, from 9 to 10. A lower number in the second manifest
        // would be refused as older than the one already accepted.
        const QByteArray six = manifestOf(6, 9), seven = manifestOf(7, 10);
        TTlsTestServer server;
        // Queued for one request only, so the second run gets whatever is set further down. The
        // signature stays available for good, which makes a missing request for it the run's own
        // choice and not the server's.
        server.once("/version.xml", answer(six, validator));
        server.on("/version.xml.minisig", TReply::ok(FKeys.sign("release", six)));
        TEngineRun first(server.port());
        check(first);
        QCOMPARE(first.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
        // A copy is kept exactly when there is a validator to ask with later.
        QCOMPARE(first.exists(Kept), !validator.isEmpty());

        if (changed) {
            // Manifest and signature are exchanged together, as the signature holds for one body
            // only.
            server.on("/version.xml", answer(seven, "ETag: \"v7\"\r\n"));
            server.on("/version.xml.minisig", TReply::ok(FKeys.sign("release", seven)));
        } else {
            server.on("/version.xml", asked.isEmpty() ? answer(six) : NotModified);
        }
        // From here on the counts cover the second run alone.
        server.requests.clear();
        TEngineRun second(server.port());
        // The second run brings its own folder. It is removed first so that the first run's folder
        // can be moved to that path, carrying the kept copy and whatever else the first run
        // recorded.
        QDir(second.dir()).removeRecursively();
        QVERIFY(QDir().rename(first.dir(), second.dir()));
        check(second);
        QCOMPARE(second.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
        const QList<QByteArray> manifestRequests = requestsFor(server, "/version.xml");
        QCOMPARE(manifestRequests.size(), 1);
        const QByteArray& request = manifestRequests.first();
        // The line ends on both sides make this a match of the whole header line, so a weak ETag
        // sent back as a strong one, or the reverse, would fail.
        if (asked.isEmpty())
            QVERIFY2(!request.contains("If-None-Match") && !request.contains("If-Modified-Since"),
                     request.constData());
        else
            QVERIFY2(request.contains("\r\n" + asked + "\r\n"), request.constData());
        // Nothing more than the manifest's headers crosses for an unchanged one.
        const bool unchanged = !asked.isEmpty() && !changed;
        // The row without a validator counts as not unchanged: its manifest is the same, but it
        // arrives whole and its signature is fetched again.
        QCOMPARE(requestsFor(server, "/version.xml.minisig").size(), unchanged ? 0 : 1);
        const QStringList log = second.access().log();
        // Only one row has the placeholder; it becomes the manifest's size in bytes. QString::arg
        // warns about a string without one, hence the test first. The list lookup below compares
        // complete log lines.
        const QString line = said.contains(u"%1") ? said.arg(six.size()) : said;
        QVERIFY2(log.contains(line), qPrintable(log.join(u'\n')));
        // Expected on a 304 as well, where the signature can only be the kept one.
        QVERIFY(log.contains(u"The manifest signature is valid"_qs));
        // The kept file writes the quotes of an ETag as %22, so "v7" with its quotes is stored as
        // %22v7%22.
        if (changed)
            QVERIFY(second.read(Kept).contains("etag %22v7%22"));
    }

    // A kept copy is checked again as a fresh manifest is; one that no longer passes (or
    // cannot be read) is dropped, and the manifest is asked for whole.
    void keptCopyThatNoLongerHolds_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("conditional"); // the first request still named the copy
        QTest::addColumn<QString>("said");
        QTest::newRow("expired since") << "expired" << true
                                       << "The version information kept from the last check no "
                                          "longer holds (The version information expired on "
                                          "2026-03-06T00:00:00Z): asking for it whole";
        QTest::newRow("a higher sequence accepted since")
            << "sequence" << true
            << "The version information kept from the last check no longer holds (The version "
               "information is older than the one accepted before (9 < 12)): asking for it whole";
        QTest::newRow("its manifest changed on disk")
            << "bytes" << false
            << "The version information kept from the last check cannot be used (its manifest is "
               "not the one it recorded); it is asked for whole";
        QTest::newRow("a folder in its place")
            << "folder" << false
            << "The version information kept from the last check cannot be read (it is a folder, "
               "not a file); it is asked for whole";
    }
    // The first run keeps a good copy, the damage is done between the runs, and the second must
    // notice it, say why and still end with an update from a manifest fetched whole.
    void keptCopyThatNoLongerHolds()
    {
        QFETCH(QString, damage);
        QFETCH(bool, conditional);
        QFETCH(QString, said);
        // The first manifest runs out on 6 March with sequence 9. The fresh one has sequence 13
        // and the default expiry in April, so it passes in every row, also after 12 was recorded
        // or the clock moved to 7 March.
        const QByteArray six = manifestOf(6, 9, "2026-03-06T00:00:00Z");
        const QByteArray fresh = manifestOf(6, 13);
        TTlsTestServer server;
        server.once("/version.xml", answer(six, "ETag: \"v6\"\r\n"));
        server.once("/version.xml.minisig", TReply::ok(FKeys.sign("release", six)));
        TEngineRun first(server.port());
        check(first);
        QVERIFY(first.exists(Kept));

        // The 304 is used up by the first, conditional request; the repeat then gets the fresh
        // manifest. In the other rows the copy is dropped before anything is asked, so no 304 is
        // queued.
        if (conditional)
            server.once("/version.xml", NotModified);
        server.on("/version.xml", answer(fresh, "ETag: \"fresh\"\r\n"));
        server.on("/version.xml.minisig", TReply::ok(FKeys.sign("release", fresh)));
        server.requests.clear();
        TEngineRun second(server.port());
        QDir(second.dir()).removeRecursively();
        QVERIFY(QDir().rename(first.dir(), second.dir()));
        // The clock is in local time, and 09:00 on 7 March is past the expiry in any zone: at
        // UTC+14 it is still 19:00 UTC on 6 March. The recorded 12 outranks the copy's 9. Changing
        // 6 to 8 keeps the length, so only the content gives it away. The folder needs the file
        // gone first, as both use the same name.
        if (damage == u"expired")
            second.clock.now = QDateTime(QDate(2026, 3, 7), QTime(9, 0));
        else if (damage == u"sequence")
            second.write("quillmoth-update.sequence", "12\n");
        else if (damage == u"bytes")
            second.write(Kept, second.read(Kept).replace("<versionCode>6<", "<versionCode>8<"));
        else if (damage == u"folder")
            QVERIFY(QFile::remove(second.dir() + u'/' + Kept) && QDir(second.dir()).mkdir(Kept));
        check(second);
        const QStringList log = second.access().log();
        QVERIFY2(log.contains(said), qPrintable(log.join(u'\n')));
        QCOMPARE(second.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
        const QList<QByteArray> manifestRequests = requestsFor(server, "/version.xml");
        // Two requests where the copy was named and then rejected, one where it was unusable from
        // the start. In both cases the last must be unconditional, or the server could answer 304
        // again with nothing left to use.
        QCOMPARE(manifestRequests.size(), conditional ? 2 : 1);
        QVERIFY(!manifestRequests.last().contains("If-None-Match"));
        // The folder row makes no claim about what is at that name afterwards.
        if (damage != u"folder")
            QVERIFY(second.read(Kept).contains("etag %22fresh%22"));
    }

    // Asked for gzip, a compressed manifest is read, its signature checked over the
    // manifest itself; the 16 MB bound holds for what it inflates to.
    void compressedManifest_data()
    {
        QTest::addColumn<QByteArray>("encoding");
        // Besides the empty value, "cut" is a marker too: the test replaces it with the first 40
        // bytes of the gzipped manifest.
        QTest::addColumn<QByteArray>("body"); // empty: the manifest, gzipped
        QTest::addColumn<QString>("reason");  // empty: the check succeeds
        QTest::newRow("gzip") << QByteArray("gzip") << QByteArray() << QString();
        QTest::newRow("not gzip at all")
            << QByteArray("gzip") << QByteArray("<currentVersion/>")
            << "The compressed version information cannot be read: it is not valid gzip "
               "(incorrect header check)";
        QTest::newRow("cut short") << QByteArray("gzip") << QByteArray("cut")
                                   << "The compressed "
                                      "version information "
                                      "cannot be read: it "
                                      "is cut short";
        // 17 MB is 17825792 bytes, above the bound of 16777216, yet spaces shrink to a few
        // kilobytes. The transfer is small, so only a limit on the inflated size can catch it.
        QTest::newRow("past 16 MB once inflated")
            << QByteArray("gzip") << gzipped(QByteArray(17 * 1024 * 1024, ' '))
            << "The compressed version information cannot be read: it is larger than 16777216 "
               "bytes once decompressed";
        QTest::newRow("an encoding not asked for")
            << QByteArray("br") << QByteArray("x")
            << "The server sent the version information in an encoding this launcher does not "
               "read (br)";
    }
    void compressedManifest()
    {
        QFETCH(QByteArray, encoding);
        QFETCH(QByteArray, body);
        QFETCH(QString, reason);
        const QByteArray six = manifestOf(6, 9);
        // A gzip header without a name takes 10 bytes, so 40 bytes keep it whole and stop inside
        // the data. The failure is then the missing end and not the header check.
        if (body.isEmpty())
            body = gzipped(six);
        else if (body == "cut")
            body = gzipped(six).left(40);
        TTlsTestServer server;
        server.on("/version.xml", answer(body, "Content-Encoding: " + encoding + "\r\n"));
        // A valid signature over the plain manifest is on offer in every row, so a failing row
        // fails because of its body or encoding.
        server.on("/version.xml.minisig", TReply::ok(FKeys.sign("release", six)));
        TEngineRun run(server.port());
        check(run);
        QVERIFY(
            requestsFor(server, "/version.xml").first().contains("\r\nAccept-Encoding: gzip\r\n"));
        // The size logged is that of the inflated manifest, not of the bytes transferred.
        if (reason.isEmpty()) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
            QVERIFY(run.access().log().contains(
                QStringLiteral("The version information is obtained successfully (%1 bytes)")
                    .arg(six.size())));
        } else {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Failed);
            QCOMPARE(reasonOf(run), reason);
        }
    }

    // 503 and 429 with Retry-After: a silent run waits for a short time once and asks
    // again; a longer one, or the window, fails the check saying when to come back.
    void busyServer_data()
    {
        QTest::addColumn<bool>("silent");
        QTest::addColumn<QByteArray>("status");
        QTest::addColumn<QByteArray>("retryAfter"); // "date+N": a date N s after the clock
        QTest::addColumn<int>("busyAnswers");       // before the manifest, or for good (-1)
        QTest::addColumn<QString>("reason");        // empty: the check succeeds
        const QString busy = u"The server answered 503 Service Unavailable for /version.xml"_qs;
        // A wait of 0 seconds takes the path of a real wait without slowing the test.
        QTest::newRow("silent, a short wait")
            << true << QByteArray("503") << QByteArray("0") << 1 << QString();
        // The single wait is spent on the first answer, so the second one ends the check.
        QTest::newRow("silent, a second busy answer")
            << true << QByteArray("503") << QByteArray("0") << -1 << busy + "; ask again after";
        QTest::newRow("silent, an hour")
            << true << QByteArray("503") << QByteArray("3600") << 1 << busy + "; ask again after";
        QTest::newRow("the window does not wait")
            << false << QByteArray("503") << QByteArray("0") << 1 << busy + "; ask again after";
        QTest::newRow("429 with a date")
            << true << QByteArray("429") << QByteArray("date+7200") << 1
            << "The server answered 429 Too Many Requests for /version.xml; ask again after";
        QTest::newRow("without Retry-After")
            << true << QByteArray("503") << QByteArray() << 1 << busy;
        QTest::newRow("an absurd Retry-After")
            << true << QByteArray("503") << QByteArray("soon") << 1 << busy;
    }
    // Sets the run up itself instead of through check(): no trusted keys are given, so a plain
    // manifest without signature or freshness elements will do.
    void busyServer()
    {
        QFETCH(bool, silent);
        QFETCH(QByteArray, status);
        QFETCH(QByteArray, retryAfter);
        QFETCH(int, busyAnswers);
        QFETCH(QString, reason);
        TTlsTestServer server;
        TEngineRun run(server.port());
        // Read before retryAfter is rewritten below; mid(5) skips "date+", so "date+7200" gives
        // 7200. An empty value or "soon" gives 0, which is not used, as those rows expect no time
        // in the message.
        const qint64 wait = retryAfter.startsWith("date+") ? retryAfter.mid(5).toLongLong()
                                                           : retryAfter.toLongLong();
        // The date is counted from the run's own clock, which is what the engine's answer is
        // compared with later. The C locale gives the English day and month names an HTTP date
        // requires.
        if (retryAfter.startsWith("date+"))
            retryAfter = QLocale::c()
                             .toString(run.clock.now.toUTC().addSecs(retryAfter.mid(5).toInt()),
                                       u"ddd, dd MMM yyyy HH:mm:ss 'GMT'"_qs)
                             .toLatin1();
        const QByteArray phrase = status == "503" ? "Service Unavailable" : "Too Many Requests";
        // The length of 4 is that of the body "busy". An empty retryAfter leaves the header out
        // altogether.
        const TReply busy = TReply::raw(
            "HTTP/1.1 " + status + ' ' + phrase + "\r\nContent-Length: 4\r\n" +
            (retryAfter.isEmpty() ? QByteArray() : "Retry-After: " + retryAfter + "\r\n") +
            "\r\nbusy");
        const QByteArray six = testManifest(6, {{"a.txt", "/a", {}}});
        // A negative count makes the busy answer permanent; otherwise that many busy answers come
        // first and the manifest follows.
        if (busyAnswers < 0) {
            server.on("/version.xml", busy);
        } else {
            for (int i = 0; i < busyAnswers; ++i)
                server.once("/version.xml", busy);
            server.on("/version.xml", answer(six));
        }
        run.options.checkOnly = true;
        run.options.waitsForBusyServer = silent;
        run.write("state.xml", testState(5));
        run.placeRecorder("app");
        run.start();
        QTRY_VERIFY_WITH_TIMEOUT(!run.boxes.ends.isEmpty(), 10000);
        const QStringList log = run.access().log();
        if (reason.isEmpty()) {
            QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::UpdateAvailable);
            QVERIFY(log.contains(u"The server asks to be asked again in 0 s: waiting"_qs));
            // The busy answer and the one repeat after the wait.
            QCOMPARE(requestsFor(server, "/version.xml").size(), 2);
            return;
        }
        QCOMPARE(run.boxes.ends.last().outcome, TRunEnd::TOutcome::Failed);
        const QString said = reasonOf(run);
        // Only the beginning is compared here, because a time may follow; where one is expected,
        // the whole text is checked next.
        QVERIFY2(said.startsWith(reason), qPrintable(said));
        if (reason.endsWith(u"ask again after")) {
            const qint64 seconds = wait;
            const QString when =
                run.clock.now.toUTC().addSecs(seconds).toString(u"yyyy-MM-dd HH:mm:ss 'UTC'"_qs);
            // The first call fills %1 and %2 together and leaves %3 for the seconds. With 3600 the
            // message ends in the time one hour after the clock and "(in 3600 s)".
            QCOMPARE(said, QStringLiteral("%1 %2 (in %3 s)").arg(reason, when).arg(seconds));
        }
        // Of the failing rows only the silent one with a permanently busy server and no delay asks
        // twice. Elsewhere the first answer is final, even though a manifest would be waiting
        // behind it.
        QCOMPARE(requestsFor(server, "/version.xml").size(),
                 busyAnswers < 0 && silent && retryAfter == "0" ? 2 : 1);
    }
};

// Runs the tests on a QCoreApplication, so no display is needed; the boxes are read from the run's
// records.
QTEST_GUILESS_MAIN(TestConditionalCheck)
#include "tst_conditionalcheck.moc"
