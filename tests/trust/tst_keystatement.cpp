// The publisher's key statements: their strict form, and a ring of keys taking a chain of
// them signed by the real minisign tool, statement after statement, as a launcher does.
#include "KeyChains.h"
#include "KeyStatement.h"

#include <QRegularExpression>
#include <QTest>

namespace
{
const QByteArray Head = "quillmoth-keys 1\nproduct quillmoth\nsequence 2\n";
} // namespace

// Three table-driven tests share one set of freshly generated keys: form() parses single
// statements, chain() feeds signed ones to a ring, and keptChain() damages what a ring keeps and
// reads it back.
class TestKeyStatement : public QObject
{
    Q_OBJECT
    TMinisignKeys FKeys;
    // The order matters: chain() lists the usable keys in this order, so "bcd" matches and "cbd"
    // would not. Key a is the one built into the rings, save for one row of keptChain().
    const QStringList FNames{"a", "b", "c", "d"};

    // Dereferences the parsed key unchecked, so the name must be one that initTestCase()
    // generated.
    TMinisignKey key(const QString& name) const
    {
        return *parseMinisignPublicKey(FKeys.publicKeyLine(name));
    }
    QString id(const QString& name) const { return minisignKeyIdText(key(name).keyId); }

    // The reason with the names of the keys in place of their ids.
    QString named(QString reason) const
    {
        // The ids differ from run to run, so the tables write "key A" where the ring's reason
        // holds the id of key a.
        for (const QString& name : FNames)
            reason.replace(id(name), name.toUpper());
        return reason;
    }

private Q_SLOTS:
    // Runs before the data functions, which already need the keys to build their rows. If it
    // fails, Qt Test runs none of the tests.
    void initTestCase()
    {
        for (const QString& name : FNames)
            QVERIFY2(FKeys.generate(name), "minisign is needed");
    }

    // Only the one form: anything else is said by the line that breaks it.
    void form_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("reason"); // empty: read
        const QByteArray trust = "trust " + FKeys.publicKeyLine("b") + "\n";
        const QByteArray revoke = "revoke " + id("a").toLatin1() + "\n";
        QTest::newRow("trust and revoke") << Head + trust + revoke << "";
        // Lower case is accepted on reading; form() expects the id back in upper case.
        QTest::newRow("revoke only, id in lower case") << Head + revoke.toLower() << "";
        QTest::newRow("another version") << QByteArray(Head).replace("keys 1", "keys 2") + trust
                                         << "it does not start with \"quillmoth-keys 1\"";
        QTest::newRow("CRLF") << QByteArray(Head + trust).replace("\n", "\r\n")
                              << "it does not start with \"quillmoth-keys 1\"";
        QTest::newRow("last line without its end")
            << Head + trust.chopped(1) << "its last line has no end";
        QTest::newRow("sequence before product")
            << "quillmoth-keys 1\nsequence 2\nproduct quillmoth\n" + trust
            << "line 2 is not the product";
        QTest::newRow("sequence 0") << QByteArray(Head).replace("sequence 2", "sequence 0") + trust
                                    << "line 3 is not a sequence of 1 or more";
        QTest::newRow("sequence with a sign")
            << QByteArray(Head).replace("sequence 2", "sequence +2") + trust
            << "line 3 is not a sequence of 1 or more";
        QTest::newRow("an empty line")
            << Head + "\n" + trust << "line 4 is not a name and one value";
        // mid(6) cuts off "trust " with its space, and the row puts the word back with two spaces.
        QTest::newRow("two spaces")
            << Head + "trust  " + trust.mid(6) << "line 4 is not a name and one value";
        QTest::newRow("a comment") << Head + trust + "note rotated\n"
                                   << "line 5 is neither \"trust\" nor \"revoke\"";
        QTest::newRow("not a key") << Head + "trust RWQ\n"
                                   << "line 4 does not hold a minisign public key";
        QTest::newRow("not an id") << Head + "revoke 0123\n"
                                   << "line 4 does not hold a key id";
        QTest::newRow("a key twice") << Head + trust + trust << "line 5 trusts a key twice";
        QTest::newRow("an id twice") << Head + revoke + revoke << "line 5 revokes a key twice";
        QTest::newRow("nothing stated") << Head << "it neither trusts nor revokes a key";
        QTest::newRow("no sequence") << QByteArray("quillmoth-keys 1\nproduct quillmoth\n")
                                     << "it names no product or no sequence";
        QTest::newRow("trusted and revoked") << Head + trust + "revoke " + id("b").toLatin1() + "\n"
                                             << "it both trusts and revokes key " + id("b");
        // The run of x would also fail as a line without a value. The reason expected is the size,
        // so the limit has to be tested before the lines are.
        QTest::newRow("too large") << Head + trust + QByteArray(MaxKeyStatementSize, 'x') + "\n"
                                   << "it is larger than 16384 bytes";
    }
    void form()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, reason);
        // parse() gives either a statement or the reason as a string; a statement is turned into
        // an empty reason to compare with the table.
        const auto parsed = TKeyStatement::parse(bytes);
        QCOMPARE(std::holds_alternative<QString>(parsed) ? std::get<QString>(parsed) : QString(),
                 reason);
        // A statement that was read must write back to the same bytes, apart from the id of key a,
        // which comes out in upper case whichever way it was given.
        if (reason.isEmpty())
            QCOMPARE(std::get<TKeyStatement>(parsed).toBytes(),
                     QByteArray(bytes).replace(id("a").toLower().toLatin1(), id("a").toLatin1()));
    }

    // A ring built with key a (and the revocations of its build) takes statements in order:
    // each must be signed by a key trusted and not revoked at that point, be for its
    // product, raise the sequence, and not revoke its own signer. A refused one changes
    // nothing.
    void chain_data()
    {
        QTest::addColumn<QStringList>("revokedInBuild");
        QTest::addColumn<QStringList>("steps");    // "signer: words"
        QTest::addColumn<QStringList>("refusals"); // one a step; empty: accepted
        QTest::addColumn<QString>("usable");       // the keys that sign for it after
        // Statement 2 is signed by b, which statement 1 brought in, and it drops a. Statement 3 is
        // signed by c, which leaves b, c and d.
        QTest::newRow("a chain of three")
            << QStringList{}
            << QStringList{"a: seq 1 trust b", "b: seq 2 trust c revoke a", "c: seq 3 trust d"}
            << QStringList{"", "", ""} << "bcd";
        // Sequence 3 would be high enough, but a was revoked at sequence 2, so d never gets in and
        // b alone is left.
        QTest::newRow("signed by a revoked key")
            << QStringList{}
            << QStringList{"a: seq 1 trust b", "b: seq 2 revoke a", "a: seq 3 trust d"}
            << QStringList{"", "", "the signature was made with key A, which is revoked"} << "b";
        // A revocation in the build outweighs the built-in trust in a. Nothing can be admitted, so
        // no key is usable.
        QTest::newRow("signed by a key revoked in the build")
            << QStringList{"a"} << QStringList{"a: seq 1 trust b"}
            << QStringList{"the signature was made with key A, which is revoked"} << "";
        QTest::newRow("replayed with a lower sequence")
            << QStringList{} << QStringList{"a: seq 2 trust b", "a: seq 1 trust c"}
            << QStringList{"", "its sequence 1 is not above the one accepted before (2)"} << "ab";
        // The sequence must rise, not just hold: 1 after 1 is refused even though the statement is
        // the same.
        QTest::newRow("replayed with the same sequence")
            << QStringList{} << QStringList{"a: seq 1 trust b", "a: seq 1 trust b"}
            << QStringList{"", "its sequence 1 is not above the one accepted before (1)"} << "ab";
        // The statement is refused as a whole: b is not trusted either, and a stays usable.
        QTest::newRow("revokes the key that signs it")
            << QStringList{} << QStringList{"a: seq 1 trust b revoke a"}
            << QStringList{"it revokes the key that signs it (A)"} << "a";
        // The refused statement must not raise the sequence to 2, or the one with sequence 1 that
        // follows would be refused as well.
        QTest::newRow("out of order: signed by a key not trusted yet")
            << QStringList{} << QStringList{"b: seq 2 trust c", "a: seq 1 trust b"}
            << QStringList{"the signature was made with key B, which is not trusted", ""} << "ab";
        QTest::newRow("another product's")
            << QStringList{} << QStringList{"a: seq 1 trust b product lanternfly"}
            << QStringList{"it is for another product (lanternfly); this launcher is built for "
                           "quillmoth"}
            << "a";
        QTest::newRow("changed after it was signed")
            << QStringList{} << QStringList{"a: seq 1 trust b tamper"}
            << QStringList{"the signature does not match the statement"} << "a";
    }
    // Admits the steps one by one and checks each refusal, then which keys are left, then that a
    // second ring restored from the kept bytes agrees with the first.
    void chain()
    {
        QFETCH(QStringList, revokedInBuild);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, refusals);
        QFETCH(QString, usable);
        QList<QByteArray> revoked;
        for (const QString& name : revokedInBuild)
            revoked.append(key(name).keyId);
        TKeyRing ring({key("a")}, revoked, u"quillmoth"_qs);
        for (qsizetype i = 0; i < steps.size(); ++i) {
            const auto [bytes, signature] = signedStatement(FKeys, steps[i]);
            // A copy taken before each step, so that a refusal can be shown to leave the kept
            // chain as it was.
            const TKeyRing before = ring;
            const std::optional<QString> refusal = ring.admit(bytes, signature);
            // admit() returns no value when it accepts, which compares equal to the empty refusal
            // in the table.
            QCOMPARE(named(refusal.value_or(QString())), refusals[i]);
            if (refusal)
                QCOMPARE(ring.keptBytes(), before.keptBytes());
        }
        // A key signs when it is trusted and not revoked. Both lists are asked, so the check does
        // not depend on revoked keys leaving the trusted list.
        QString signs;
        for (const QString& name : FNames)
            if (!ring.revoked().contains(key(name).keyId) &&
                std::any_of(ring.trusted().begin(), ring.trusted().end(),
                            [&](const TMinisignKey& k) { return k.keyId == key(name).keyId; }))
                signs += name;
        QCOMPARE(signs, usable);

        // Kept and read back from the same built-in keys, the chain leads to the same keys.
        TKeyRing again({key("a")}, revoked, u"quillmoth"_qs);
        // restore() also returns a reason only when it fails, hence the negation.
        QVERIFY(!again.restore(ring.keptBytes()));
        QCOMPARE(again.keptBytes(), ring.keptBytes());
        QCOMPARE(again.revoked(), ring.revoked());
        QCOMPARE(again.sequence(), ring.sequence());
    }

    // A kept chain that is damaged, or that the keys built in no longer lead to, counts as
    // none: the ring is the built-in one, with the reason.
    void keptChain_data()
    {
        // The word selects what keptChain() does to the kept lines; an empty one leaves them
        // whole.
        QTest::addColumn<QByteArray>("damage"); // what replaces "statement " in line 3
        QTest::addColumn<QString>("builtIn");
        QTest::addColumn<QString>("reason");
        QTest::newRow("whole") << QByteArray() << "a"
                               << "";
        QTest::newRow("a line cut") << QByteArray("cut") << "a"
                                    << "line 3 cannot be read";
        // The signature put in place of b's was made by a, which is still trusted at statement 2.
        // The reason is therefore the mismatch and not an untrusted key.
        QTest::newRow("another statement's signature")
            << QByteArray("swap") << "a"
            << "its statement 2 no longer holds: the signature does not match the statement";
        QTest::newRow("not a kept chain") << QByteArray("magic") << "a"
                                          << "it is not a kept chain of this launcher";
        // The chain itself is intact, but its first statement is signed by a, and a ring built
        // with d has no reason to trust that key.
        QTest::newRow("built with another key")
            << QByteArray() << "d"
            << "its statement 1 no longer holds: the signature was made with key A, which is "
               "not trusted";
    }
    void keptChain()
    {
        QFETCH(QByteArray, damage);
        QFETCH(QString, builtIn);
        QFETCH(QString, reason);
        TKeyRing ring({key("a")}, {}, u"quillmoth"_qs);
        for (const QString& step : {u"a: seq 1 trust b"_qs, u"b: seq 2 trust c revoke a"_qs}) {
            const auto [bytes, signature] = signedStatement(FKeys, step);
            QVERIFY(!ring.admit(bytes, signature));
        }
        QList<QByteArray> lines = ring.keptBytes().split('\n');
        // A cut drops the signature of statement 2; a swap puts the signature of statement 1 in
        // its place.
        if (damage == "cut")
            lines[2] = lines[2].left(lines[2].lastIndexOf(' '));
        else if (damage == "swap")
            lines[2] =
                lines[2].left(lines[2].lastIndexOf(' ')) + lines[1].mid(lines[1].lastIndexOf(' '));
        else if (damage == "magic")
            lines[0] = "quillmoth-kept-manifest 1";
        TKeyRing kept({key(builtIn)}, {}, u"quillmoth"_qs);
        // The ring as built, copied before restore() touches it, is what a failed restore must
        // leave behind.
        const TKeyRing fresh = kept;
        const std::optional<QString> refusal = kept.restore(lines.join('\n'));
        QCOMPARE(named(refusal.value_or(QString())), reason);
        if (reason.isEmpty())
            return;
        // Nothing of a bad chain is kept, not even statements that held: after a swap statement 1
        // is still good, yet the sequence is 0 and b is not trusted.
        QCOMPARE(kept.sequence(), quint64(0));
        QCOMPARE(kept.keptBytes(), fresh.keptBytes());
        QCOMPARE(kept.trusted().size(), 1);
        QCOMPARE(kept.trusted().first().keyId, key(builtIn).keyId);
    }
};

// No application object is created, so the tests here cannot count on a running event loop.
QTEST_APPLESS_MAIN(TestKeyStatement)
#include "tst_keystatement.moc"
