// Whole runs of a build that trusts publisher keys: the manifest's signature is fetched and
// checked before anything of the manifest is acted on.
#include "EngineRun.h"
#include "KeyChains.h"
#include "Manifests.h"
#include "Minisign.h"
#include "MinisignKeys.h"
#include "StateFile.h"
#include "TlsTestServer.h"

#include <QCryptographicHash>
#include <QRegularExpression>
#include <QTest>

namespace
{

// Builds the two attributes a file node carries for its body, taken from the very bytes the test
// server hands out, so that manifest and download agree. For "new a" this gives size="5" and the
// hex SHA-256 of those five bytes.
QByteArray pinned(const QByteArray& body)
{
    return "size=\"" + QByteArray::number(body.size()) + "\" sha256=\"" +
           QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex() + "\"";
}

// Must differ from the "old a" the tests put into a.txt: reading the file back is how they tell an
// update that was installed from one that was refused.
const QByteArray Body = "new a";

} // namespace

// Lets a whole server reply be a column of the data table, so each row of run_data() can hold its
// own answer for the signature request.
Q_DECLARE_METATYPE(TReply)

class TestSignature : public QObject
{
    Q_OBJECT
    TMinisignKeys FKeys;

private Q_SLOTS:
    // Qt Test calls this once before any test or data function, which matters because run_data()
    // signs manifests while it builds its rows. "release" is the key the builds trust, "next" a
    // second one trusted in some rows, "stranger" is trusted by no row, and k1 to k3 are reached
    // only through key statements. If a key cannot be made, the tests do not run.
    void initTestCase()
    {
        QVERIFY2(FKeys.generate("release"), "minisign is needed");
        QVERIFY(FKeys.generate("next"));
        QVERIFY(FKeys.generate("stranger"));
        for (const char* name : {"k1", "k2", "k3"})
            QVERIFY(FKeys.generate(name));
    }

    // A check changes nothing in the folder: the sequence it accepted is not kept, and an
    // older one is still refused.
    void checkKeepsNothing()
    {
        // One manifest with sequence 9 serves both passes below: it is acceptable where nothing
        // was kept and too old where 10 was.
        const QByteArray manifest =
            withElements(testManifest(6, {{"a.txt", "/a", pinned(Body)}}), freshElements(9));
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(manifest));
        server.on("/version.xml.minisig", TReply::ok(FKeys.sign("release", manifest)));
        // The null array means that no sequence file exists, and "10\n" that a higher sequence was
        // accepted earlier. The first pass has to report an update, the second has to fail because
        // 9 is below 10.
        for (const QByteArray& kept : {QByteArray(), QByteArray("10\n")}) {
            TEngineRun run(server.port());
            run.environment.settings.trustedKeys = {
                QString::fromLatin1(FKeys.publicKeyLine("release"))};
            run.options.checkOnly = true;
            if (!kept.isNull())
                run.write("quillmoth-update.sequence", kept);
            run.write("state.xml", testState(5));
            run.start();
            // The run goes on in the event loop after start() returns, so wait for an end to be
            // recorded; last() further down needs a list that is not empty.
            QTRY_VERIFY(!run.boxes.ends.isEmpty());
            // In both passes the file must be as it was before the run: still absent, although 9
            // was just accepted, or still "10\n".
            QCOMPARE(run.read("quillmoth-update.sequence"), kept.isNull() ? "<missing>" : kept);
            QCOMPARE(run.boxes.ends.last().outcome, kept.isNull()
                                                        ? TRunEnd::TOutcome::UpdateAvailable
                                                        : TRunEnd::TOutcome::Failed);
        }
    }

    // When the update host fails definitely (no connection, no TLS, a 5xx), the build's
    // manifest mirrors are asked in order for the manifest and its signature; what else
    // fails the check fails it, and a build without keys asks no one else.
    void manifestMirrors_data()
    {
        QTest::addColumn<QString>("host");        // "refused", "503", "404", "stranger"
        QTest::addColumn<QStringList>("mirrors"); // "refused", "good", "stale"
        QTest::addColumn<bool>("keyed");
        QTest::addColumn<int>("tried");       // manifest mirror lines
        QTest::addColumn<QString>("refusal"); // the log line; empty: installed
        // The good mirror publishes sequence 9 and the folder already holds 9, so this row also
        // relies on an equal sequence being accepted.
        QTest::newRow("host refuses connections")
            << "refused" << QStringList{"good"} << true << 1 << "";
        QTest::newRow("host answers 503") << "503" << QStringList{"good"} << true << 1 << "";
        QTest::newRow("host's certificate is not trusted")
            << "stranger" << QStringList{"good"} << true << 1 << "";
        // Mirrors that fail count as tried too: one line for the refused port and one for the good
        // mirror make 2.
        QTest::newRow("first mirror refuses too")
            << "refused" << QStringList{"refused", "good"} << true << 2 << "";
        // A 404 is an answer from a working host, so the good mirror in the list must stay unasked
        // and the log must hold no mirror line.
        QTest::newRow("host answers 404: not asked elsewhere")
            << "404" << QStringList{"good"} << true << 0
            << "Disconnect from server without any data was occured";
        // The stale mirror's signature is valid; only its sequence, 8 against the kept 9, gets it
        // refused. A mirror can therefore not take a folder back to an earlier manifest.
        QTest::newRow("a stale mirror is refused")
            << "refused" << QStringList{"stale"} << true << 1
            << "The version information is older than the one accepted before (8 < 9)";
        QTest::newRow("every source fails") << "refused" << QStringList{"refused", "refused"}
                                            << true << 2 << "Error on connect: connection refused";
        // The good mirror is configured here as well, so the count of 0 shows that it is the lack
        // of keys that keeps it from being asked.
        QTest::newRow("no keys: no manifest mirrors")
            << "refused" << QStringList{"good"} << false << 0
            << "Error on connect: connection refused";
    }
    void manifestMirrors()
    {
        QFETCH(QString, host);
        QFETCH(QStringList, mirrors);
        QFETCH(bool, keyed);
        QFETCH(int, tried);
        QFETCH(QString, refusal);
        TTlsTestServer mirror, staleMirror;
        // The manifest names the good mirror as the place for its files, since in most rows the
        // update host cannot serve them. The base ends in /m and the file's target is /a, so the
        // download asks for /m/a, which is set up below. It is part of the signed bytes, so it has
        // to be built before publish() signs anything.
        const QByteArray filesFromMirror =
            "<mirrors><mirror>https://localhost:" + QByteArray::number(mirror.port()) +
            "/m</mirror></mirrors>";
        // Serves a manifest and its signature under /m/. Both come from the same bytes m, since a
        // signature made over a manifest with another sequence or mirror list would not match.
        const auto publish = [&](TTlsTestServer& server, quint64 sequence) {
            const QByteArray m = withElements(testManifest(6, {{"a.txt", "/a", pinned(Body)}}),
                                              freshElements(sequence) + filesFromMirror);
            server.on("/m/version.xml", TReply::ok(m));
            server.on("/m/version.xml.minisig", TReply::ok(FKeys.sign("release", m)));
        };
        publish(mirror, 9);
        publish(staleMirror, 8);
        mirror.on("/m/a", TReply::ok(Body));
        // The "404" rows have no branch of their own: the server runs under the trusted name but
        // gets no reply for /version.xml. In the "refused" rows this server is idle, because the
        // run is pointed at another port.
        TTlsTestServer updateHost(host == u"stranger" ? u"stranger"_qs : u"localhost"_qs);
        if (host == u"503")
            updateHost.on("/version.xml", TReply::ok("busy", 503, "Service Unavailable"));
        TEngineRun run(host == u"refused" ? refusedPort() : updateHost.port());
        if (keyed)
            run.environment.settings.trustedKeys = {
                QString::fromLatin1(FKeys.publicKeyLine("release"))};
        // The order of the list is the order of asking, so it is kept as the row gives it. Each
        // "refused" entry gets a port that takes no connections.
        for (const QString& m : mirrors) {
            const quint16 port = m == u"good"    ? mirror.port()
                                 : m == u"stale" ? staleMirror.port()
                                                 : refusedPort();
            run.environment.settings.manifestMirrors.append(
                QStringLiteral("https://localhost:%1/m/").arg(port));
        }
        // This is the mark the mirrors are measured against: 9 from the good one passes and 8 from
        // the stale one does not.
        run.write("quillmoth-update.sequence", "9\n");
        run.write("state.xml", testState(5, "app", "<param>--installed</param>"));
        run.placeRecorder("app");
        run.write("a.txt", "old a");
        run.start();
        QVERIFY(run.waitEnded());
        const QStringList log = run.access().log();
        // Counts attempts and not successes, so it also catches a mirror that was asked when it
        // should have been left alone.
        QCOMPARE(log.filter("Trying the manifest mirror localhost").size(), tried);
        // An empty refusal means the update must have gone through: the signature was found valid
        // and the new body was installed. Otherwise the reason must be in the log, the old file
        // must be intact and the last box shown must be the failure box.
        if (refusal.isEmpty()) {
            QVERIFY2(log.contains(u"The manifest signature is valid"_qs),
                     qPrintable(log.join('\n')));
            QCOMPARE(run.read("a.txt"), Body);
        } else {
            QVERIFY2(!log.filter(refusal).isEmpty(), qPrintable(log.join('\n')));
            QCOMPARE(run.read("a.txt"), QByteArray("old a"));
            QCOMPARE(run.boxes.shown.back().text, u"Failed to get version information"_qs);
        }
    }

    // A build that trusts "release" meets a manifest signed with a key its publisher
    // rotated to: it follows the chain of key statements beside the version URI from the
    // one after the last it kept, keeps what it accepted, and goes by the keys the chain
    // leads to; a refused statement fails the check with one line saying why. A manifest
    // signed by a key it trusts asks for no statement.
    void keyStatements_data()
    {
        QTest::addColumn<QStringList>("chain");    // served as keys/1.txt, ...: "signer: words",
                                                   // or "=N" for statement N served again
        QTest::addColumn<int>("kept");             // of those, how many the folder kept before
        QTest::addColumn<QByteArray>("keptBytes"); // else what it kept
        QTest::addColumn<QString>("manifestKey");
        QTest::addColumn<QString>("refusal"); // the check's failure line; empty: installed
        QTest::addColumn<QString>("note");    // a further log line
        QTest::addColumn<bool>("asks");       // a statement is asked for
        QTest::addColumn<int>("keptAfter");   // statements kept after the run
        // Each statement is signed by a key that the one before it made trusted. After the first,
        // release and k1 count; after the second, k1 and k2 count and release is revoked; the
        // third adds k3. The rows below depend on these steps, for instance on release being
        // unusable once two statements are kept.
        const QStringList three{"release: seq 1 trust k1", "k1: seq 2 trust k2 revoke release",
                                "k2: seq 3 trust k3"};
        const QString refused = "The manifest signature was refused: ";
        QTest::newRow("a chain of three, none kept") << three << 0 << QByteArray() << "k3"
                                                     << ""
                                                     << "" << true << 3;
        // With two statements kept, the next one wanted is keys/3.txt, and admitting it makes k3
        // trusted and brings the kept count to 3.
        QTest::newRow("a chain of three, two kept") << three << 2 << QByteArray() << "k3"
                                                    << ""
                                                    << "" << true << 3;
        // The kept chain already leads to k2, so the third statement stays unfetched although the
        // server has it, and the count remains 2.
        QTest::newRow("a kept chain: no statement asked") << three << 2 << QByteArray() << "k2"
                                                          << ""
                                                          << "" << false << 2;
        QTest::newRow("the build's key: no statement asked")
            << three << 0 << QByteArray() << "release"
            << ""
            << "" << false << 0;
        // Names in capitals, such as K1 here, stand for key ids; named() in the test puts the real
        // id in their place before comparing.
        QTest::newRow("no chain on the server")
            << QStringList{} << 0 << QByteArray() << "k1"
            << refused + "the signature was made with key K1, which is not trusted"
            << "" << true << 0;
        // The first statement is valid and stays kept even though the manifest is refused in the
        // end: progress along the chain does not depend on the manifest being accepted.
        QTest::newRow("a chain that does not reach the key")
            << three.mid(0, 1) << 0 << QByteArray() << "k2"
            << refused + "the signature was made with key K2, which is not trusted"
            << "" << true << 1;
        // The third statement is signed by release, which the second one revoked. The two good
        // statements before it are kept, and the check fails at the third.
        QTest::newRow("a statement signed by a revoked key")
            << QStringList{three[0], three[1], "release: seq 3 trust k3"} << 0 << QByteArray()
            << "k3"
            << "The key statement keys/3.txt was refused: the signature was made with key "
               "RELEASE, which is revoked"
            << "" << true << 2;
        // Here the second statement does not revoke release, so the signer of the replayed first
        // statement still counts. What is left to refuse it is its sequence, 1 against the 2
        // already accepted.
        QTest::newRow("a statement replayed with a lower sequence")
            << QStringList{three[0], "k1: seq 2 trust k2", "=1"} << 2 << QByteArray() << "k3"
            << "The key statement keys/3.txt was refused: its sequence 1 is not above the one "
               "accepted before (2)"
            << "" << true << 2;
        QTest::newRow("a statement that revokes the key that signs it")
            << QStringList{"release: seq 1 trust k1 revoke release"} << 0 << QByteArray() << "k1"
            << "The key statement keys/1.txt was refused: it revokes the key that signs it "
               "(RELEASE)"
            << "" << true << 0;
        // A revoked key ends the check at once: no statement is asked for, although a third one is
        // on the server.
        QTest::newRow("the build's key, revoked by the kept chain")
            << three << 2 << QByteArray() << "release"
            << refused + "the signature was made with key RELEASE, which is revoked"
            << "" << false << 2;
        const QString damaged = "The key statements kept in this folder cannot be used (line 2 "
                                "cannot be read); only the keys this launcher was built with "
                                "count";
        // A kept value of -1 makes the test write these raw bytes instead of a chain it built, and
        // -1 at the end expects them back unchanged. The build's own key is enough here, so
        // nothing replaces the damaged record.
        QTest::newRow("a damaged kept chain: the build's key")
            << three << -1 << QByteArray("quillmoth-kept-keys 1\nstatement AAAA\n") << "release"
            << "" << damaged << false << -1;
        // Starting over from the build's key, the run needs only two statements to reach k2, yet
        // all three are kept: the chain is followed to its end and not just to the key that was
        // wanted.
        QTest::newRow("a damaged kept chain: followed again from the start")
            << three << -1 << QByteArray("quillmoth-kept-keys 1\nstatement AAAA\n") << "k2"
            << "" << damaged << true << 3;
    }
    void keyStatements()
    {
        QFETCH(QStringList, chain);
        QFETCH(int, kept);
        QFETCH(QByteArray, keptBytes);
        QFETCH(QString, manifestKey);
        QFETCH(QString, refusal);
        QFETCH(QString, note);
        QFETCH(bool, asks);
        QFETCH(int, keptAfter);
        // Key ids are known only once the keys exist, so the rows spell them as upper-case names.
        // The match is case-sensitive, which leaves ordinary lower-case words of a message alone.
        // The line is taken by value, so the row's text is not altered.
        const auto named = [this](QString line) {
            for (const char* name : {"release", "k1", "k2", "k3"})
                line.replace(
                    QString::fromLatin1(name).toUpper(),
                    minisignKeyIdText(parseMinisignPublicKey(FKeys.publicKeyLine(name))->keyId));
            return line;
        };
        const QByteArray manifest =
            withElements(testManifest(6, {{"a.txt", "/a", pinned(Body)}}), freshElements(9));
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(manifest));
        server.on("/version.xml.minisig", TReply::ok(FKeys.sign(manifestKey, manifest)));
        server.on("/a", TReply::ok(Body));
        QList<std::pair<QByteArray, QByteArray>> statements;
        // Plays the part of an earlier run: it starts from the release key, is fed the statements
        // the folder is to have kept, and then supplies the bytes for the keys file.
        TKeyRing ring({*parseMinisignPublicKey(FKeys.publicKeyLine("release"))}, {},
                      u"quillmoth"_qs);
        // A step is either signed anew or, as "=N", a repeat of an earlier statement: "=1" takes
        // index 0, so the same bytes and signature are served again under a later number. N must
        // name a statement already in the list.
        for (const QString& step : chain) {
            statements.append(step.startsWith(u'=') ? statements.at(step.mid(1).toInt() - 1)
                                                    : signedStatement(FKeys, step));
            const QByteArray target = "/keys/" + QByteArray::number(statements.size()) + ".txt";
            server.on(target, TReply::ok(statements.last().first));
            server.on(target + ".minisig", TReply::ok(statements.last().second));
            // Only the first "kept" statements go into the ring. admit() yields something that
            // tests false when it accepts, hence the negation. With kept at 0 or -1 nothing is
            // admitted.
            if (statements.size() <= kept)
                QVERIFY(!ring.admit(statements.last().first, statements.last().second));
        }
        TEngineRun run(server.port());
        run.environment.settings.trustedKeys = {
            QString::fromLatin1(FKeys.publicKeyLine("release"))};
        // The file is written in every row; with kept at 0 it holds what a ring without admitted
        // statements gives.
        run.write("quillmoth-update.keys", kept >= 0 ? ring.keptBytes() : keptBytes);
        run.write("state.xml", testState(5, "app", "<param>--installed</param>"));
        run.placeRecorder("app");
        run.write("a.txt", "old a");
        run.start();
        QVERIFY(run.waitEnded());
        const QStringList log = run.access().log();
        QVERIFY2(note.isEmpty() || log.contains(note), qPrintable(log.join('\n')));
        // The User-Agent names the last statement the folder had accepted (none of a damaged
        // chain), for the publisher's count of who is behind the chain.
        QVERIFY2(server.requests.first().contains("; keys " + QByteArray::number(qMax(kept, 0)) +
                                                  ")\r\n"),
                 server.requests.first().constData());
        // The prefix covers the statements and their signatures alike, so a row that expects no
        // asking fails on a request for either.
        QCOMPARE(std::any_of(server.requests.begin(), server.requests.end(),
                             [](const QByteArray& r) { return r.startsWith("GET /keys/"); }),
                 asks);
        // The leading newline in the pattern ties the count to lines that begin with "statement ",
        // so the same word elsewhere in the file is not counted.
        const QByteArray keys = run.read("quillmoth-update.keys");
        if (keptAfter >= 0)
            QCOMPARE(keys.count("\nstatement "), keptAfter);
        else
            QCOMPARE(keys, keptBytes);
        if (refusal.isEmpty()) {
            QVERIFY2(log.contains(u"The manifest signature is valid"_qs),
                     qPrintable(log.join('\n')));
            QCOMPARE(run.read("a.txt"), Body);
            return;
        }
        QVERIFY2(log.contains(named(refusal)), qPrintable(log.join('\n')));
        // Exactly one box may appear, and this must be checked before the element is used.
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text, u"Failed to get version information"_qs);
        // The user has to see the same reason as the log gives, as the first line of the details;
        // further lines are not compared.
        QCOMPARE(run.boxes.shown[0].details.section(u'\n', 0, 0), named(refusal));
        QCOMPARE(run.read("a.txt"), QByteArray("old a"));
    }

    // Rows fall into two groups: first those that fail or pass on the signature itself, then those
    // with a valid signature whose product, expiry, sequence or key revocation decides.
    void run_data()
    {
        QTest::addColumn<QByteArray>("manifest");
        QTest::addColumn<TReply>("signature");
        QTest::addColumn<QStringList>("trusted");
        QTest::addColumn<QString>("refusal");      // the log line; empty: the update goes ahead
        // A null value means no file is written before the run, which is not the same as an empty
        // or damaged one.
        QTest::addColumn<QByteArray>("kept");      // the highest sequence kept before
        // Compared only where the update goes ahead; after a refusal run() expects what was there
        // before.
        QTest::addColumn<QByteArray>("keptAfter"); // ... and after the run
        QTest::addColumn<QStringList>("revoked");
        const QByteArray manifest =
            withElements(testManifest(6, {{"a.txt", "/a", pinned(Body)}}), freshElements(9));
        const QByteArray sig = FKeys.sign("release", manifest);
        // The replacement has the same length and alters one letter, while sig still belongs to
        // the original. It needs the text "Faster wings" in the test manifest; without it both
        // would be equal and the row would be accepted.
        QByteArray changed = manifest;
        changed.replace("Faster wings", "Faster wingz");
        const QString refused = "The manifest signature was refused: ";
        QTest::newRow("good prehashed") << manifest << TReply::ok(sig) << QStringList{"release"}
                                        << "" << QByteArray() << QByteArray("9\n") << QStringList();
        QTest::newRow("good legacy")
            << manifest << TReply::ok(FKeys.sign("release", manifest, true))
            << QStringList{"release"} << "" << QByteArray() << QByteArray("9\n") << QStringList();
        QTest::newRow("two trusted keys (rotation)")
            << manifest << TReply::ok(FKeys.sign("next", manifest))
            << QStringList{"release", "next"} << "" << QByteArray() << QByteArray("9\n")
            << QStringList();
        // A missing signature is a refusal. It must not make the build treat the manifest as one
        // that needs no signature.
        QTest::newRow("signature missing (404)")
            << manifest << TReply::ok("gone", 404, "Not Found") << QStringList{"release"}
            << refused + "the server answered 404 Not Found" << QByteArray() << QByteArray("9\n")
            << QStringList();
        QTest::newRow("garbage") << manifest << TReply::ok("<html>hello</html>")
                                 << QStringList{"release"}
                                 << refused + "the signature file is malformed" << QByteArray()
                                 << QByteArray("9\n") << QStringList();
        const QString tooLarge = refused + "the signature file is larger than 4096 bytes";
        // The valid signature stands at the front, followed by 8192 newlines, so it is the size
        // alone that gets this refused.
        QTest::newRow("oversized, announced")
            << manifest << TReply::ok(sig + QByteArray(8192, '\n')) << QStringList{"release"}
            << tooLarge << QByteArray() << QByteArray("9\n") << QStringList();
        // A body with no end: it is cut at the bound, not read on until the watchdog.
        TReply endless = TReply::raw("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Each chunk is hex 400, that is 1024 bytes, so the eight make 8192, twice the bound. Four
        // chunks reach exactly 4096, which is still allowed, and the fifth goes past it. No
        // closing zero-length chunk is sent, so the body never ends by itself.
        for (int i = 0; i < 8; ++i)
            endless.pieces.append({"400\r\n" + QByteArray(1024, 's') + "\r\n", 0});
        QTest::newRow("endless, chunked")
            << manifest << endless << QStringList{"release"} << tooLarge << QByteArray()
            << QByteArray("9\n") << QStringList();
        QTest::newRow("signed by an untrusted key")
            << manifest << TReply::ok(FKeys.sign("stranger", manifest)) << QStringList{"release"}
            << refused + "the signature was made with key " +
                   minisignKeyIdText(
                       parseMinisignPublicKey(FKeys.publicKeyLine("stranger"))->keyId) +
                   ", which is not trusted"
            << QByteArray() << QByteArray("9\n") << QStringList();
        QTest::newRow("one byte of the manifest changed")
            << changed << TReply::ok(sig) << QStringList{"release"}
            << refused + "the signature does not match the manifest" << QByteArray()
            << QByteArray("9\n") << QStringList();
        // The signature over the manifest still fits; only the separate one that covers the
        // trusted comment breaks, which is why the message differs from the row above.
        QTest::newRow("trusted comment changed")
            << manifest << TReply::ok(withTrustedComment(sig, "timestamp:1"))
            << QStringList{"release"}
            << refused + "the signature of the trusted comment does not match" << QByteArray()
            << QByteArray("9\n") << QStringList();
        // The refusal is empty although this row must not succeed. run() recognises it by its
        // name, so the two strings have to change together.
        QTest::newRow("server stalls")
            << manifest << TReply::status(200, "OK") << QStringList{"release"} << "" << QByteArray()
            << QByteArray("9\n") << QStringList();
        // This manifest also lacks the product and sequence elements, yet the missing attributes
        // are what gets reported: parsing the file nodes fails before those are judged.
        const QByteArray unpinned = testManifest(6, {{"a.txt", "/a", ""}});
        QTest::newRow("signed, but a file not pinned")
            << unpinned << TReply::ok(FKeys.sign("release", unpinned)) << QStringList{"release"}
            << "An error occurred during parsing version information: Size or sha256 attribute of "
               "file node not found"
            << QByteArray() << QByteArray("9\n") << QStringList();

        // Past the signature: the product, the expiry and the sequence.
        const auto signedWith = [this](const QByteArray& elements) {
            // Signs after the elements are added, so the signature is good and whatever refusal
            // follows comes from the elements.
            const QByteArray m =
                withElements(testManifest(6, {{"a.txt", "/a", pinned(Body)}}), elements);
            return std::make_pair(m, TReply::ok(FKeys.sign("release", m)));
        };
        const auto [bare, bareSig] = signedWith("");
        QTest::newRow("signed, but naming no product")
            << bare << bareSig << QStringList{"release"}
            << "The version information names no product" << QByteArray() << QByteArray()
            << QStringList();
        // The kept 3 is below this manifest's 9, so the sequence would pass and the product alone
        // decides. The 3 must survive: another product's 9 may not raise the mark.
        const auto [other, otherSig] = signedWith(freshElements(9, "lanternfly"));
        QTest::newRow("another product's")
            << other << otherSig << QStringList{"release"}
            << "The version information is for another product (lanternfly); this launcher is "
               "built for quillmoth"
            << QByteArray("3\n") << QByteArray() << QStringList();
        const auto [expired, expiredSig] =
            signedWith(freshElements(9, "quillmoth", "2026-03-01T00:00:00Z"));
        QTest::newRow("expired") << expired << expiredSig << QStringList{"release"}
                                 << "The version information expired on 2026-03-01T00:00:00Z"
                                 << QByteArray() << QByteArray() << QStringList();
        QTest::newRow("replayed (a lower sequence)")
            << manifest << TReply::ok(sig) << QStringList{"release"}
            << "The version information is older than the one accepted before (9 < 10)"
            << QByteArray("10\n") << QByteArray() << QStringList();
        // Only a lower sequence is refused. If an equal one were too, a folder could not check the
        // same manifest twice.
        QTest::newRow("the same sequence again")
            << manifest << TReply::ok(sig) << QStringList{"release"} << "" << QByteArray("9\n")
            << QByteArray("9\n") << QStringList();
        QTest::newRow("a higher sequence")
            << manifest << TReply::ok(sig) << QStringList{"release"} << "" << QByteArray("8\n")
            << QByteArray("9\n") << QStringList();
        // A record that cannot be read does not block the update; it is replaced by the accepted
        // 9.
        QTest::newRow("a damaged record of the sequence")
            << manifest << TReply::ok(sig) << QStringList{"release"} << "" << QByteArray("x\x01")
            << QByteArray("9\n") << QStringList();
        const QString nextId =
            minisignKeyIdText(parseMinisignPublicKey(FKeys.publicKeyLine("next"))->keyId);
        // The key is in both lists, and revocation outweighs trust.
        QTest::newRow("revoked, though still trusted")
            << manifest << TReply::ok(FKeys.sign("next", manifest))
            << QStringList{"release", "next"}
            << refused + "the signature was made with key " + nextId + ", which is revoked"
            << QByteArray() << QByteArray() << QStringList{nextId};
        // Revoking one key leaves the other usable: release still signs validly while next, given
        // here in lower case, is revoked.
        QTest::newRow("another key revoked")
            << manifest << TReply::ok(FKeys.sign("release", manifest))
            << QStringList{"release", "next"} << "" << QByteArray() << QByteArray("9\n")
            << QStringList{nextId.toLower()};
    }
    void run()
    {
        QFETCH(QByteArray, manifest);
        QFETCH(TReply, signature);
        QFETCH(QStringList, trusted);
        QFETCH(QString, refusal);
        QFETCH(QByteArray, kept);
        QFETCH(QByteArray, keptAfter);
        QFETCH(QStringList, revoked);
        const bool stalls = QByteArray(QTest::currentDataTag()) == "server stalls";
        TTlsTestServer server;
        server.on("/version.xml", TReply::ok(manifest));
        server.on("/version.xml.minisig", signature);
        server.on("/a", TReply::ok(Body));
        TEngineRun run(server.port());
        for (const QString& name : trusted)
            run.environment.settings.trustedKeys.append(
                QString::fromLatin1(FKeys.publicKeyLine(name)));
        run.environment.settings.revokedKeys = revoked;
        if (!kept.isNull())
            run.write("quillmoth-update.sequence", kept);
        // The state's parameter marks a start of the installed version. After an update the
        // application is expected with "--from launcher" instead, so the recorded arguments show
        // which version's parameters were used.
        run.write("state.xml", testState(5, "app", "<param>--installed</param>"));
        run.placeRecorder("app");
        run.write("a.txt", "old a");
        run.start();
        QVERIFY(run.waitEnded());
        const QStringList log = run.access().log();
        // The canonical form resolves symbolic links, so that a temporary folder reached through a
        // link still compares equal to the path the recorder noted.
        const QString appDir = QDir(run.dir()).canonicalPath();
        // The stalled row is kept out by name, since its empty refusal would otherwise send it
        // down the success path.
        if (refusal.isEmpty() && !stalls) {
            QVERIFY2(log.contains(u"The manifest signature is valid"_qs),
                     qPrintable(log.join('\n')));
            QCOMPARE(run.read("a.txt"), Body);
            QCOMPARE(run.started("app"), (QStringList{appDir, "--from", "launcher"}));
            QCOMPARE(run.read("quillmoth-update.sequence"), keptAfter);
            return;
        }
        // The highest sequence is not touched by a manifest that does not count.
        QCOMPARE(run.read("quillmoth-update.sequence"),
                 kept.isNull() ? QByteArray("<missing>") : kept);
        // Refused: one line says why, the failure box shows, nothing is downloaded and the
        // installed application starts.
        if (!stalls)
            QCOMPARE(log.filter(QRegularExpression(
                                    "^(The manifest signature was refused|An error occurred during "
                                    "parsing|The version information (is for|expired|is older|"
                                    "names no|has))"))
                         .size(),
                     1);
        // contains() on a string list compares whole lines, so this fixes the exact wording, while
        // the count above makes sure no second reason was logged. A stall has no fixed text to
        // compare.
        if (!stalls)
            QVERIFY2(log.contains(refusal), qPrintable(log.join('\n')));
        QCOMPARE(run.boxes.shown.size(), 1);
        QCOMPARE(run.boxes.shown[0].text, u"Failed to get version information"_qs);
        QCOMPARE(run.read("a.txt"), QByteArray("old a"));
        // The space after /a ends the request target, so only a request for the file itself
        // matches and not one for a longer path.
        for (const QByteArray& request : server.requests)
            QVERIFY2(!request.startsWith("GET /a "), request.constData());
        // A failed check must not keep the user from the application: the old version starts with
        // the parameters from the state.
        QCOMPARE(run.started("app"), (QStringList{appDir, "--installed"}));
    }
};

// Supplies main(), which creates the application object and runs the private slots. The moc output
// is included below because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestSignature)
#include "tst_signature.moc"
