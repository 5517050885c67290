// The update transaction on a temporary folder: every instant a crash can hit, every way a
// package can fail, and what a repair makes of what is left. No server, no window.
#include "Errors.h"
#include "FolderHandle.h"
#include "FolderLock.h"
#include "PackageNames.h"
#include "UpdateTransaction.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QMap>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstring>
#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace
{

#ifdef Q_OS_WIN
constexpr bool hasFifos = false;
bool makeFifo(const QString&)
{
    return false;
}
#else
constexpr bool hasFifos = true;
bool makeFifo(const QString& path)
{
    return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
}
#endif

using TFolder = QMap<QString, QByteArray>; // relative path → bytes; "<dir>" for a folder

struct TCrash {
};

TFolder snapshot(const QString& root)
{
    TFolder folder;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString name = path.mid(root.size() + 1);
        if (name.startsWith(u"log_"))
            continue;
        const QFileInfo info(path);
        if (info.isSymLink()) {
            folder[name] = "<link " + info.symLinkTarget().toUtf8() + ">";
        } else if (info.isDir()) {
            folder[name] = "<dir>";
        } else if (!info.isFile()) {
            folder[name] = "<special>"; // a FIFO is never opened: it would wait for a writer
        } else {
            QFile f(path);
            f.open(QIODevice::ReadOnly);
            folder[name] = f.readAll();
        }
    }
    return folder;
}

void put(const QString& root, const TFolder& files)
{
    for (auto it = files.begin(); it != files.end(); ++it) {
        if (it.value() == "<dir>") {
            QDir(root).mkpath(it.key());
            continue;
        }
        QFile f(root + u'/' + it.key());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(it.value());
    }
}

const QByteArray OldState = "<config>old</config>";
const QByteArray NewState = "<config>new</config>";

// Version 5: a, b and sub/c installed. Version 6 replaces a and sub/c, adds d, leaves b.
const TFolder Old{{"a.bin", "old a"},
                  {"b.bin", "old b"},
                  {"sub", "<dir>"},
                  {"sub/c.bin", "old c"},
                  {"state.xml", OldState}};
const TFolder New{{"a.bin", "new a"},     {"b.bin", "old b"}, {"sub", "<dir>"},
                  {"sub/c.bin", "new c"}, {"d.bin", "new d"}, {"state.xml", NewState}};
const QVector<TFileEntry> Package{{"a.bin", "/a", false, -1, {}},
                                  {"sub/c.bin", "/c", false, -1, {}},
                                  {"d.bin", "/d", false, -1, {}}};
const QList<QByteArray> Bodies{"new a", "new c", "new d"};

TFileEntry keptFile(const QString& name, const QByteArray& bytes)
{
    return {
        name, {}, false, bytes.size(), QCryptographicHash::hash(bytes, QCryptographicHash::Sha256)};
}
// What an update from Old to New records of version 5 beside its kept copy.
QByteArray keptRecord(const QStringList& added = {"d.bin"})
{
    return TUpdateTransaction::keptRecord(
        {OldState, {keptFile("a.bin", "old a"), keptFile("sub/c.bin", "old c")}, added, {}});
}

// Version 6 as a release with folders the installed version lacks.
const QVector<TFileEntry> FoldersPackage{{"a.bin", "/a", false, -1, {}},
                                         {"new/deep/e.bin", "/e", false, -1, {}},
                                         {"new/f.bin", "/f", false, -1, {}}};
const QList<QByteArray> FoldersBodies{"new a", "new e", "new f"};
const TFolder FoldersNew{
    {"a.bin", "new a"},          {"b.bin", "old b"},     {"sub", "<dir>"},
    {"sub/c.bin", "old c"},      {"new", "<dir>"},       {"new/deep", "<dir>"},
    {"new/deep/e.bin", "new e"}, {"new/f.bin", "new f"}, {"state.xml", NewState}};

// Every file of `package` arrives whole with its body.
void receiveAll(TUpdateTransaction& t, const QVector<TFileEntry>& package,
                const QList<QByteArray>& bodies)
{
    for (int i = 0; i < package.size(); ++i) {
        auto f = t.createStaged(i);
        f->write(bodies[i]);
        t.markReceived(i);
        t.settle(i, std::move(f));
    }
}

// One whole update as the window drives it; the trace may stop it anywhere by throwing,
// and what was left is then abandoned as a killed process abandons it.
bool runUpdate(const QString& root, const TUpdateTransaction::TTrace& trace,
               QStringList* log = nullptr, bool keepPrevious = false, const QString& afterExit = {},
               const QVector<TFileEntry>& package = Package,
               const QList<QByteArray>& bodies = Bodies, const QString& own = {},
               const std::function<void(TUpdateTransaction&)>& prepare = {})
{
    auto t = std::make_unique<TUpdateTransaction>(root + u'/', package, trace);
    t->setKeepPrevious(keepPrevious);
    t->setReplacedAfterExit(afterExit);
    t->setOwnFile(own);
    if (prepare)
        prepare(*t);
    try {
        for (int i = 0; i < package.size(); ++i) {
            auto f = t->createStaged(i);
            f->write(bodies[i]);
            t->markReceived(i);
            t->settle(i, std::move(f));
        }
        const auto logLine = [log](const QString& line) {
            if (log)
                log->append(line);
        };
        return t->commit(NewState, logLine);
    } catch (const TCrash&) {
        // Dropped as it stands: like a killed process, it undoes nothing.
        throw;
    }
}

// A trace that, once the files are switched, puts a folder where the state file goes, so
// that the commit cannot record the new state; and what puts the state back afterwards.
TUpdateTransaction::TTrace stateRefusedAfterSwitch(const QString& root)
{
    return [root](const QString& step) {
        if (step != u"folders synced")
            return;
        QVERIFY(QFile::exists(root + "/a.bin.obsolette"));
        QVERIFY(QFile::remove(root + "/state.xml"));
        put(root, {{"state.xml", "<dir>"}, {"state.xml/x", "in the way"}});
    };
}
void stateBack(const QString& root)
{
    QDir(root + "/state.xml").removeRecursively();
    put(root, {{"state.xml", OldState}});
}

// A journal as the launcher writes it, checksum included.
QByteArray journal(const QByteArray& state, const QList<std::pair<QString, bool>>& files)
{
    QByteArray out = "quillmoth-update 2\nstate " + state.toBase64() + '\n';
    for (const auto& [name, existed] : files)
        out += "file " + QByteArray(existed ? "1 " : "0 ") + name.toUtf8().toBase64() + '\n';
    out += "end\n";
    return out + "sha256 " + QCryptographicHash::hash(out, QCryptographicHash::Sha256).toHex() +
           '\n';
}

// One whole update that a crash stops at `step` (none for an empty step): whether it did.
bool crashUpdateAt(const QString& root, const QString& step, bool keepPrevious = false,
                   const QVector<TFileEntry>& package = Package,
                   const QList<QByteArray>& bodies = Bodies,
                   const std::function<void(TUpdateTransaction&)>& prepare = {})
{
    try {
        runUpdate(
            root,
            [&](const QString& s) {
                if (s == step)
                    throw TCrash{};
            },
            nullptr, keepPrevious, {}, package, bodies, {}, prepare);
    } catch (const TCrash&) {
        return true;
    }
    return false;
}

// Going back from FoldersNew: a.bin put back, what version 6 added removed once recorded
// (and "linked/x.bin", which a link would lead outside).
void goingBack(TUpdateTransaction& t)
{
    t.setRemovedOnceRecorded({"new/deep/e.bin", "new/f.bin", "linked/x.bin"},
                             {"linked", "new", "new/deep"});
}

QStringList removalSteps()
{
    QStringList steps;
    QTemporaryDir dir;
    put(dir.path(), FoldersNew);
    runUpdate(
        dir.path(), [&](const QString& s) { steps.append(s); }, nullptr, false, {},
        {{"a.bin", "/a", false, -1, {}}}, {"old a"}, {}, goingBack);
    return steps;
}

// The folder a crash at `step` leaves.
TFolder crashedAt(const QString& step)
{
    QTemporaryDir dir;
    put(dir.path(), Old);
    crashUpdateAt(dir.path(), step);
    return snapshot(dir.path());
}

// The rows of a crash table: a crash after each of `steps`, the new version expected once
// the state was replaced; and a run with no crash.
void addCrashRows(const QStringList& steps)
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<bool>("newVersion");
    const qsizetype recorded = steps.indexOf(u"state replaced"_qs);
    for (qsizetype i = 0; i < steps.size(); ++i)
        QTest::newRow(qPrintable(steps[i])) << steps[i] << (i >= recorded);
    QTest::newRow("no crash") << QString() << true;
}

QStringList allSteps()
{
    QTemporaryDir dir;
    put(dir.path(), Old);
    QStringList steps;
    runUpdate(dir.path(), [&](const QString& s) { steps.append(s); });
    return steps;
}

} // namespace

class TestUpdateTransaction : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void completeUpdate()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        QVERIFY(runUpdate(dir.path(), {}));
        QCOMPARE(snapshot(dir.path()), New);
    }

    // Everything is on disk before the state names the new version, and the old copies go
    // only once it does.
    void orderOfFlushes()
    {
        const QStringList steps = allSteps();
        QCOMPARE(steps, (QStringList{"staged a.bin", "staged sub/c.bin", "staged d.bin",
                                     "files synced", "journal written", "backup a.bin",
                                     "switched a.bin", "backup sub/c.bin", "switched sub/c.bin",
                                     "switched d.bin", "folders synced", "state written",
                                     "state replaced", "backup removed a.bin",
                                     "backup removed sub/c.bin", "journal removed"}));
    }

    // A crash after every step, then the repair at the next start: exactly the old files or
    // exactly the new ones, the state matching, nothing else left.
    void crashAtEveryStep_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("newVersion");
        const QStringList steps = allSteps();
        const qsizetype recorded = steps.indexOf(u"state replaced"_qs);
        for (qsizetype i = 0; i < steps.size(); ++i)
            QTest::newRow(qPrintable(steps[i])) << steps[i] << (i >= recorded);
    }
    void crashAtEveryStep()
    {
        QFETCH(QString, step);
        QFETCH(bool, newVersion);
        QTemporaryDir dir;
        put(dir.path(), Old);
        QVERIFY(crashUpdateAt(dir.path(), step));
        QStringList log;
        TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
        QCOMPARE(snapshot(dir.path()), newVersion ? New : Old);
        // Where anything of ours was left, the repair says what it did.
        QCOMPARE(log.isEmpty(), step == u"journal removed");
        // A second start finds nothing to do.
        log.clear();
        TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
        QCOMPARE(log, QStringList());
    }

    // Keeping the replaced files as the previous version, with a crash after every step: the
    // folder is the old version or the new one as without keeping, and the copy kept is the
    // whole previous version or none (a copy kept before goes once the new state is recorded).
    void keepsThePreviousVersionThroughCrashes_data()
    {
        QTest::addColumn<QString>("step");
        QStringList steps;
        {
            QTemporaryDir dir;
            put(dir.path(), Old);
            runUpdate(
                dir.path(), [&](const QString& s) { steps.append(s); }, nullptr, true);
        }
        QVERIFY(steps.contains(u"previous kept"_qs));
        for (const QString& step : std::as_const(steps))
            QTest::newRow(qPrintable(step)) << step;
        QTest::newRow("no crash") << QString();
    }
    void keepsThePreviousVersionThroughCrashes()
    {
        QFETCH(QString, step);
        QStringList steps;
        {
            QTemporaryDir dir;
            put(dir.path(), Old);
            runUpdate(
                dir.path(), [&](const QString& s) { steps.append(s); }, nullptr, true);
        }
        const qsizetype at = step.isEmpty() ? steps.size() : steps.indexOf(step);
        const bool recorded = at >= steps.indexOf(u"state replaced"_qs);
        const bool kept = at >= steps.indexOf(u"previous kept"_qs);
        QTemporaryDir dir;
        put(dir.path(), Old);
        // A copy kept by an earlier update, of an older version still.
        put(dir.path(), {{"quillmoth-update.previous", "<dir>"},
                         {"quillmoth-update.previous/a.bin", "older a"},
                         {"quillmoth-update.previous/state.xml", "<config>older</config>"}});
        crashUpdateAt(dir.path(), step, true);
        TUpdateTransaction::repair(dir.path() + u'/', [](const QString&) {});
        TFolder folder = snapshot(dir.path());
        TFolder previous;
        for (auto it = folder.begin(); it != folder.end();) {
            if (it.key().startsWith(u"quillmoth-update.previous")) {
                previous[it.key()] = it.value();
                it = folder.erase(it);
            } else {
                ++it;
            }
        }
        QCOMPARE(folder, recorded ? New : Old);
        if (kept)
            QCOMPARE(previous,
                     (TFolder{{"quillmoth-update.previous", "<dir>"},
                              {"quillmoth-update.previous/a.bin", "old a"},
                              {"quillmoth-update.previous/sub", "<dir>"},
                              {"quillmoth-update.previous/sub/c.bin", "old c"},
                              {"quillmoth-update.previous/quillmoth-update.kept", keptRecord()},
                              {"quillmoth-update.previous/state.xml", OldState}}));
        else if (recorded)
            QCOMPARE(previous, TFolder{});
        else // undone: the copy kept before still belongs to the version installed
            QCOMPARE(previous["quillmoth-update.previous/a.bin"], QByteArray("older a"));
    }

    // A kept copy is gone back to only as its update kept it: whole, or refused with what
    // is wrong with it.
    void keptCopyIsCheckedWhole_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");
        QTest::newRow("whole") << ""
                               << "";
        QTest::newRow("truncated") << "truncated"
                                   << "a.bin has 2 bytes, 5 were kept";
        QTest::newRow("removed") << "removed"
                                 << "sub/c.bin is missing";
        QTest::newRow("stray file") << "stray file"
                                    << "sub/x.bin was not kept with it";
        QTest::newRow("stray folder") << "stray folder"
                                      << "other was not kept with it";
#ifndef Q_OS_WIN // QFile::link makes shortcuts there, which are files like any other
        QTest::newRow("link for a file") << "link for a file"
                                         << "a.bin is a link";
        QTest::newRow("stray link") << "stray link"
                                    << "out is a link";
        QTest::newRow("record a pipe") << "record a pipe"
                                       << "its record of the kept files cannot be read";
#endif
        QTest::newRow("state changed") << "state changed"
                                       << "its state.xml is not the one kept with it";
        QTest::newRow("record damaged")
            << "record damaged"
            << "its record of the kept files is damaged (its checksum does not match)";
        QTest::newRow("record missing") << "record missing"
                                        << "its record of the kept files is missing";
        QTest::newRow("record of an earlier launcher")
            << "earlier launcher"
            << "it was kept by an earlier launcher, which recorded nothing to check it by";
        QTest::newRow("added names a kept file") << "added kept"
                                                 << "it names a.bin more than once";
        QTest::newRow("added name with a line break")
            << "added newline"
            << "it names x\ndata.txt, and the name holds the control character \\x0a";
        QTest::newRow("added name climbing out")
            << "added outside"
            << "it names ../a.bin, and the name climbs out with \"..\"";
    }
    void keptCopyIsCheckedWhole()
    {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QTemporaryDir outside;
        put(dir.path(), Old);
        QVERIFY(runUpdate(dir.path(), {}, nullptr, true));
        const QString kept = dir.path() + u"/quillmoth-update.previous/"_qs;
        const auto record = [&](const QStringList& added) {
            put(kept, {{"quillmoth-update.kept", keptRecord(added)}});
        };
        if (damage == u"truncated")
            put(kept, {{"a.bin", "ol"}});
        else if (damage == u"removed")
            QVERIFY(QFile::remove(kept + u"sub/c.bin"_qs));
        else if (damage == u"stray file")
            put(kept, {{"sub/x.bin", "x"}});
        else if (damage == u"stray folder")
            put(kept, {{"other", "<dir>"}});
        else if (damage == u"link for a file")
            QVERIFY(QFile::remove(kept + u"a.bin"_qs) &&
                    QFile::link(dir.filePath("a.bin"), kept + u"a.bin"_qs));
        else if (damage == u"stray link")
            QVERIFY(QFile::link(outside.path(), kept + u"out"_qs));
        else if (damage == u"state changed")
            put(kept, {{"state.xml", "<config>older</config>"}});
        else if (damage == u"record damaged")
            put(kept,
                {{"quillmoth-update.kept",
                  snapshot(kept.chopped(1))["quillmoth-update.kept"].replace("ZC5i", "ZC5j")}});
        else if (damage == u"record missing")
            QVERIFY(QFile::remove(kept + u"quillmoth-update.kept"_qs));
        else if (damage == u"earlier launcher")
            QVERIFY(QFile::rename(kept + u"quillmoth-update.kept"_qs,
                                  kept + u"quillmoth-update.added"_qs));
        else if (damage == u"record a pipe" && !hasFifos)
            QSKIP("this system has no FIFOs");
        else if (damage == u"record a pipe")
            QVERIFY(QFile::remove(kept + u"quillmoth-update.kept"_qs) &&
                    makeFifo(kept + u"quillmoth-update.kept"_qs));
        else if (damage == u"added kept")
            record({"a.bin"});
        else if (damage == u"added newline")
            record({"x\ndata.txt"});
        else if (damage == u"added outside")
            record({"../a.bin"});
        const auto copy = TUpdateTransaction::readKeptCopy(dir.path() + u'/');
        QCOMPARE(std::holds_alternative<QString>(copy) ? std::get<QString>(copy) : QString(),
                 reason);
        if (reason.isEmpty()) {
            const auto& whole = std::get<TUpdateTransaction::TKeptCopy>(copy);
            QCOMPARE(whole.state, OldState);
            QCOMPARE(whole.added, QStringList{"d.bin"});
            QCOMPARE(whole.files.size(), 2);
            QCOMPARE(whole.files[1].Name, u"sub/c.bin"_qs);
            QCOMPARE(whole.files[1].Size, qint64(5));
            QCOMPARE(whole.files[1].Sha256, keptFile("", "old c").Sha256);
        }
    }

    // Going back removes what the version left added only once the state is recorded, and
    // a crash anywhere leaves that to the repair: the files go, then their folders where
    // empty, and nothing through a link (a folder moved elsewhere and linked in its place
    // keeps what it holds).
    void removalOnceRecordedThroughCrashes_data()
    {
        QTest::addColumn<QString>("step");
        const QStringList steps = removalSteps();
        QVERIFY(steps.contains(u"removed new/f.bin"_qs));
        for (const QString& step : steps)
            QTest::newRow(qPrintable(step)) << step;
        QTest::newRow("no crash") << QString();
    }
    void removalOnceRecordedThroughCrashes()
    {
        QFETCH(QString, step);
        const QStringList steps = removalSteps();
        const bool recorded =
            step.isEmpty() || steps.indexOf(step) >= steps.indexOf(u"state replaced"_qs);
        QTemporaryDir dir;
        QTemporaryDir outside;
        TFolder six = FoldersNew;
        six["state.xml"] = "<config>six</config>";
        put(dir.path(), six);
        put(outside.path(), {{"x.bin", "outside"}});
#ifndef Q_OS_WIN // links to folders are a privilege there; QFile::link makes shortcuts
        QVERIFY(QFile::link(outside.path(), dir.filePath("linked")));
#endif
        crashUpdateAt(dir.path(), step, false, {{"a.bin", "/a", false, -1, {}}}, {"old a"},
                      goingBack);
        TUpdateTransaction::repair(dir.path() + u'/', [](const QString&) {});
        TFolder expected = six;
        if (recorded)
            expected = {{"a.bin", "old a"},
                        {"b.bin", "old b"},
                        {"sub", "<dir>"},
                        {"sub/c.bin", "old c"},
                        {"state.xml", NewState}};
#ifndef Q_OS_WIN
        expected["linked"] = "<link " + outside.path().toUtf8() + ">";
#endif
        QCOMPARE(snapshot(dir.path()), expected);
        QCOMPARE(snapshot(outside.path()), (TFolder{{"x.bin", "outside"}}));
    }

    // What a failed update leaves: the folder as it was, whatever stage it failed in.
    void rollbackLeavesTheFolderAsItWas_data()
    {
        QTest::addColumn<int>("receivedFiles");
        QTest::newRow("nothing received") << 0;
        QTest::newRow("one of three received") << 1;
        QTest::newRow("all received, not switched") << 3;
    }
    void rollbackLeavesTheFolderAsItWas()
    {
        QFETCH(int, receivedFiles);
        QTemporaryDir dir;
        put(dir.path(), Old);
        TUpdateTransaction t(dir.path() + u'/', Package);
        for (int i = 0; i < receivedFiles; ++i) {
            auto f = t.createStaged(i);
            f->write(Bodies[i]);
            t.markReceived(i);
            QVERIFY(t.settle(i, std::move(f)));
        }
        if (receivedFiles < Package.size()) {
            auto partial = t.createStaged(receivedFiles);
            partial->write("par");
            QVERIFY(t.settle(receivedFiles, std::move(partial))); // not received: removed
        }
        t.rollback();
        QCOMPARE(snapshot(dir.path()), Old);
    }

    // After the switch, a state that cannot be written puts every old file back.
    void rollbackAfterTheSwitch()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        TUpdateTransaction t(dir.path() + u'/', Package, stateRefusedAfterSwitch(dir.path()));
        receiveAll(t, Package, Bodies);
        QStringList log;
        QVERIFY(!t.commit(NewState, [&](const QString& l) { log.append(l); }));
        QCOMPARE(log, QStringList{"An error occurred while recording the new version: Unable to "
                                  "create file \"" +
                                  dir.path() + "/state.xml\""});
        stateBack(dir.path());
        QCOMPARE(snapshot(dir.path()), Old);
    }

    // A file that cannot move aside fails the switch, logged as such, and nothing changes.
    void switchThatCannotMoveAFile()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        TUpdateTransaction t(dir.path() + u'/', Package);
        receiveAll(t, Package, Bodies);
        // Someone put a folder under the backup name after the check.
        put(dir.path(), {{"sub/c.bin.obsolette", "<dir>"}, {"sub/c.bin.obsolette/x", "stranger"}});
        TFolder before = snapshot(dir.path());
        QStringList log;
        QVERIFY(!t.commit(NewState, [&](const QString& l) { log.append(l); }));
        QCOMPARE(log,
                 QStringList{"Error renaming file " + dir.path() + "/sub/c.bin to obsolette."});
        before.remove("a.bin.quillmoth-part");
        before.remove("sub/c.bin.quillmoth-part");
        before.remove("d.bin.quillmoth-part");
        before.remove("quillmoth-update.staging");
        QCOMPARE(snapshot(dir.path()), before);
    }

    void stagedFileKeepsPermissionsAndExecBecomesExecutable()
    {
#ifdef Q_OS_WIN
        QSKIP("Windows files carry no permission bits");
#endif
        QTemporaryDir dir;
        put(dir.path(), Old);
        QFile::setPermissions(dir.filePath("a.bin"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QVector<TFileEntry> package{{"a.bin", "/a", false, -1, {}}, {"tool", "/t", true, -1, {}}};
        TUpdateTransaction t(dir.path() + u'/', package);
        receiveAll(t, package, {"x", "x"});
        QVERIFY(t.commit(NewState, {}));
        const QFile::Permissions bits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                        QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                        QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
        QCOMPARE(QFile::permissions(dir.filePath("a.bin")) & bits,
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
        QVERIFY(QFileInfo(dir.filePath("tool")).isExecutable());
    }

    void stagingThatCannotBeCreated()
    {
        QTemporaryDir dir;
        put(dir.path(), {{"nowhere", "a file where the folder would go"}});
        TUpdateTransaction t(dir.path() + u'/', {{"nowhere/x.dll", "/x", false, -1, {}}});
        QVERIFY(!t.check()); // what is in the folder's place fails at creation, not at the check
        try {
            t.createStaged(0);
            QFAIL("created");
        } catch (const EFileError& e) {
            QCOMPARE(e.message(), "Unable to create file \"" + dir.path() + "/nowhere/x.dll\"");
        }
    }

    // What an older run of the launcher left outside any journal, and what a repair makes
    // of it: the backup copy is the good file, everything else of ours goes.
    // A large file that broke off stays, with a record of what it is, for the next update
    // of the same entry; anything else about it starts over.
    void partialDownloadOutlivesItsRun()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + u'/';
        const QByteArray body(3 * TUpdateTransaction::PartialThreshold, 'q');
        const QByteArray digest = QCryptographicHash::hash(body, QCryptographicHash::Sha256);
        const QVector<TFileEntry> package{{"big.bin", "/big", false, body.size(), digest}};
        {
            TUpdateTransaction first(root, package);
            auto f = first.createStaged(0);
            first.notePartial(0, "\"e1\"", body.size());
            f->write(body.left(1000000));
            first.settle(0, std::move(f)); // the connection dropped for good
            first.rollback();
        }
        QCOMPARE(QFileInfo(root + "big.bin.quillmoth-part").size(), 1000000);
        TUpdateTransaction::repair(root, [](const QString&) {});

        // Without a pinned digest nothing outlives the run: a server can keep its validator
        // for a file replaced in between, and two runs' bytes would make neither file.
        {
            QTemporaryDir other;
            const QString otherRoot = other.path() + u'/';
            const QVector<TFileEntry> unpinned{
                {"big.bin", "/big", false, body.size(), QByteArray()}};
            TUpdateTransaction first(otherRoot, unpinned);
            auto f = first.createStaged(0);
            first.notePartial(0, "\"e1\"", body.size());
            f->write(body.left(1000000));
            first.settle(0, std::move(f));
            first.rollback();
            QCOMPARE(snapshot(other.path()), TFolder{});
            QVERIFY(!TUpdateTransaction(otherRoot, unpinned).resumePoint(0));
        }

        // Another url, size or digest: the part is of no use.
        for (TFileEntry changed :
             {TFileEntry{"big.bin", "/big2", false, body.size(), digest},
              TFileEntry{"big.bin", "/big", false, body.size() + 1, digest},
              TFileEntry{"big.bin", "/big", false, body.size(), QByteArray(32, 'x')}})
            QVERIFY(!TUpdateTransaction(root, {changed}).resumePoint(0));

        TUpdateTransaction next(root, package);
        const auto point = next.resumePoint(0);
        QVERIFY(point);
        QCOMPARE(point->offset, 1000000);
        QCOMPARE(point->validator, QByteArray("\"e1\""));
        auto f = next.continueStaged(0);
        f->write(body.mid(1000000));
        QCOMPARE(next.mismatch(0), std::nullopt); // the earlier bytes were counted and hashed
        next.markEnded(0);
        next.markReceived(0);
        QVERIFY(next.settle(0, std::move(f)));
        QVERIFY(next.commit(NewState, [](const QString&) {}));
        QCOMPARE(snapshot(dir.path()), (TFolder{{"big.bin", body}, {"state.xml", NewState}}));
    }

    void leftoversOfAnOlderRun_data()
    {
        QTest::addColumn<TFolder>("before");
        QTest::addColumn<TFolder>("after");
        QTest::addColumn<int>("lines");
        // Without a journal nobody can tell whether a backup beside its file is the good
        // copy or the replaced one of a recorded version: both stay, and the log says so.
        QTest::newRow("backup beside its file, no journal")
            << TFolder{{"x.dll", "new x"}, {"x.dll.obsolette", "old x"}, {"state.xml", NewState}}
            << TFolder{{"x.dll", "new x"}, {"x.dll.obsolette", "old x"}, {"state.xml", NewState}}
            << 1;
        QTest::newRow("backup whose file never came")
            << TFolder{{"y.dll.obsolette", "good y"}} << TFolder{{"y.dll", "good y"}} << 1;
        // The repair never walks into folders by itself.
        QTest::newRow("leftovers in a subfolder nobody named")
            << TFolder{{"sub", "<dir>"},
                       {"sub/y.dll.obsolette", "y"},
                       {"sub/z.quillmoth-part", "z"}}
            << TFolder{{"sub", "<dir>"},
                       {"sub/y.dll.obsolette", "y"},
                       {"sub/z.quillmoth-part", "z"}}
            << 0;
        QTest::newRow("staging and state temporaries")
            << TFolder{{"a.bin.quillmoth-part", "par"},
                       {"state.xml.tmp-1f2e", "<config>"},
                       {"quillmoth-update.staging.tmp-77", "x"},
                       {"state.xml", OldState}}
            << TFolder{{"state.xml", OldState}} << 3;
        QTest::newRow("backup a running program held")
            << TFolder{{"app.exe", "new"},
                       {"app.exe.obsolette.quillmoth-discarded", "old"},
                       {"sub", "<dir>"},
                       {"sub/a.dll.obsolette.quillmoth-discarded", "old a"},
                       {"quillmoth-update.staging", journal({}, {{"sub/a.dll", false}})},
                       {"state.xml", OldState}}
            << TFolder{{"app.exe", "new"}, {"sub", "<dir>"}, {"state.xml", OldState}} << 2;
        QTest::newRow("staged in a subfolder, named by its record")
            << TFolder{{"sub", "<dir>"},
                       {"sub/c.bin.quillmoth-part", "new c"},
                       {"sub/c.bin", "old c"},
                       {"quillmoth-update.staging", journal({}, {{"sub/c.bin", false}})}}
            << TFolder{{"sub", "<dir>"}, {"sub/c.bin", "old c"}} << 1;
        QTest::newRow("unreadable journal")
            << TFolder{{"quillmoth-update.journal", "garbage"}, {"a.bin", "a"}}
            << TFolder{{"quillmoth-update.journal", "garbage"}, {"a.bin", "a"}} << 1;
        QTest::newRow("journal naming a file outside")
            << TFolder{{"quillmoth-update.journal",
                        "quillmoth-update 1\nstate \nfile 0 Li4vZXNjYXBlZA==\nend\n"}}
            << TFolder{{"quillmoth-update.journal",
                        "quillmoth-update 1\nstate \nfile 0 Li4vZXNjYXBlZA==\nend\n"}}
            << 1;
        const QByteArray record = "quillmoth partial 1\nbig.bin\n%2Fbig\n%22e1%22\n-1\n\n";
        QTest::newRow("partial download with its record: kept for the next update")
            << TFolder{{"big.bin.quillmoth-part", "first half"},
                       {"quillmoth-update.partial", record},
                       {"other.bin.quillmoth-part", "x"}}
            << TFolder{{"big.bin.quillmoth-part", "first half"},
                       {"quillmoth-update.partial", record}}
            << 1;
        QTest::newRow("record without its file")
            << TFolder{{"quillmoth-update.partial", record}, {"a.bin", "a"}}
            << TFolder{{"a.bin", "a"}} << 0;
        QTest::newRow("write probe a kill left")
            << TFolder{{".quillmoth-write-test-4242", ""}, {"a.bin", "a"}}
            << TFolder{{"a.bin", "a"}} << 1;
        QTest::newRow("nothing of ours") << Old << Old << 0;
    }
    void leftoversOfAnOlderRun()
    {
        QFETCH(TFolder, before);
        QFETCH(TFolder, after);
        QFETCH(int, lines);
        QTemporaryDir dir;
        put(dir.path(), before);
        QStringList log;
        TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
        QCOMPARE(snapshot(dir.path()), after);
        QCOMPARE(log.size(), lines);
    }

    // Whatever stands in the place of one of the repair's own records (a FIFO, a folder, a
    // file past what it can hold, one cut short) never holds up the start: the repair says
    // why it was not read, removes it where that is safe, and goes on with the folder. Only a
    // journal stays, with every file, as any journal it cannot trust does.
    void damagedOwnFiles_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("damage");
        QTest::addColumn<bool>("stays");
        QTest::addColumn<QString>("line"); // %1: the file's path; empty: it goes without a word
        const QString journalLine = u"The update journal %1 cannot be trusted (%2): the files "
                                    "were left as they are"_qs;
        const QString stagingLine = u"The record of staged files %1 cannot be trusted (%2): it "
                                    "was %3"_qs;
        const QString partialLine = u"The record of a partial download %1 cannot be read (%2): "
                                    "it was %3"_qs;
        const QString fifo = u"it is a FIFO, not a file"_qs;
        const QString folder = u"it is a folder, not a file"_qs;
        const auto tooLarge = [](qint64 limit) {
            return u"it is %1 bytes, more than the %2 it can hold"_qs.arg(limit + 1).arg(limit);
        };
        const QString journal = u"quillmoth-update.journal"_qs;
        const QString staging = u"quillmoth-update.staging"_qs;
        const QString partial = u"quillmoth-update.partial"_qs;
        QTest::newRow("journal: FIFO") << journal << "fifo" << true << journalLine.arg("%1", fifo);
        QTest::newRow("journal: folder")
            << journal << "folder" << true << journalLine.arg("%1", folder);
        QTest::newRow("journal: too large")
            << journal << "too large" << true << journalLine.arg("%1", tooLarge(128 << 20));
        QTest::newRow("journal: cut short")
            << journal << "cut short" << true << journalLine.arg("%1", "it has no checksum");
        QTest::newRow("staging record: FIFO")
            << staging << "fifo" << false << stagingLine.arg("%1", fifo, "removed");
        QTest::newRow("staging record: folder")
            << staging << "folder" << true << stagingLine.arg("%1", folder, "left as it is");
        QTest::newRow("staging record: too large")
            << staging << "too large" << false
            << stagingLine.arg("%1", tooLarge(128 << 20), "removed");
        QTest::newRow("staging record: cut short")
            << staging << "cut short" << false
            << stagingLine.arg("%1", "it has no checksum", "removed");
        QTest::newRow("partial record: FIFO")
            << partial << "fifo" << false << partialLine.arg("%1", fifo, "removed");
        QTest::newRow("partial record: folder")
            << partial << "folder" << true << partialLine.arg("%1", folder, "left as it is");
        QTest::newRow("partial record: too large")
            << partial << "too large" << false
            << partialLine.arg("%1", tooLarge(1 << 20), "removed");
        QTest::newRow("partial record: cut short") << partial << "cut short" << false << QString();
    }
    void damagedOwnFiles()
    {
        QFETCH(QString, file);
        QFETCH(QString, damage);
        QFETCH(bool, stays);
        QFETCH(QString, line);
        QTemporaryDir dir;
        const TFolder installed{{"a.bin", "a"}, {"state.xml", OldState}};
        put(dir.path(), installed);
        put(dir.path(), {{"left.bin.quillmoth-part", "left by a crash"}});
        const QString path = dir.filePath(file);
        const QByteArray whole =
            file.endsWith(u"partial")
                ? QByteArray("quillmoth partial 1\nbig.bin\n%2Fbig\n%22e1%22\n-1\n\n")
                : journal(NewState, {{"a.bin", true}});
        if (damage == u"fifo") {
            if (!hasFifos)
                QSKIP("this system has no FIFOs");
            QVERIFY(makeFifo(path));
        } else if (damage == u"folder") {
            QVERIFY(QDir(dir.path()).mkpath(file + u"/inside"_qs));
        } else if (damage == u"too large") {
            QFile f(path);
            const qint64 limit = file.endsWith(u"partial") ? 1 << 20 : 128 << 20;
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(whole) && f.resize(limit + 1));
        } else {
            put(dir.path(), {{file, whole.left(whole.size() / 2)}});
        }
        const TFolder before = snapshot(dir.path());
        QStringList log;
        TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
        const TFolder after = snapshot(dir.path());
        QCOMPARE(after.contains(file), stays);
        if (!line.isEmpty())
            QVERIFY2(log.contains(line.arg(path)), qPrintable(log.join(u'\n')));
        else
            QVERIFY2(log.filter(file).isEmpty(), qPrintable(log.join(u'\n')));
        // Past a journal it cannot trust the repair touches nothing; past a record it goes on.
        if (file.endsWith(u"journal")) {
            QCOMPARE(after, before);
        } else {
            TFolder expected = installed;
            if (stays)
                expected.insert(file, before.value(file));
            for (auto it = before.begin(); it != before.end(); ++it)
                if (it.key().startsWith(file + u'/'))
                    expected.insert(it.key(), it.value());
            QCOMPARE(after, expected);
        }
    }

    // The journal is written twice; a repair trusts only a copy whose checksum holds, and
    // with none it leaves every file as it is instead of guessing.
    void damagedJournal_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("newVersion");
        QTest::newRow("before the state") << "switched sub/c.bin" << false;
        QTest::newRow("after the state") << "state replaced" << true;
    }
    void damagedJournal()
    {
        QFETCH(QString, step);
        QFETCH(bool, newVersion);
        const TFolder crashed = crashedAt(step);
        const QByteArray journalBytes = crashed.value("quillmoth-update.journal");
        QVERIFY(!journalBytes.isEmpty());
        QCOMPARE(crashed.value("quillmoth-update.journal-copy"), journalBytes);
        const auto repaired = [](TFolder folder) {
            QTemporaryDir dir;
            put(dir.path(), folder);
            QStringList log;
            TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
            return std::make_pair(snapshot(dir.path()), log);
        };
        // One copy damaged in any way: the other one repairs it exactly.
        QList<std::pair<QString, QByteArray>> damages{{"empty", ""}, {"foreign", "<config/>\n"}};
        for (qsizetype n = 1; n < journalBytes.size(); ++n)
            damages.append({QStringLiteral("cut at %1").arg(n), journalBytes.left(n)});
        QByteArray flipped = journalBytes;
        flipped[30] = flipped[30] ^ 1;
        damages.append({"one bit", flipped});
        for (const QString& name :
             QStringList{"quillmoth-update.journal", "quillmoth-update.journal-copy"}) {
            for (const auto& [what, bytes] : std::as_const(damages)) {
                TFolder folder = crashed;
                folder[name] = bytes;
                QVERIFY2(repaired(folder).first == (newVersion ? New : Old),
                         qPrintable(name + ' ' + what));
            }
            TFolder folder = crashed;
            folder.remove(name);
            QVERIFY2(repaired(folder).first == (newVersion ? New : Old),
                     qPrintable(name + " missing"));
        }
        // Both damaged: nothing is touched, and the log says why.
        TFolder folder = crashed;
        folder["quillmoth-update.journal"] = journalBytes.left(40);
        folder.remove("quillmoth-update.journal-copy");
        const auto [after, log] = repaired(folder);
        QCOMPARE(after, folder);
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].contains("cannot be trusted (it has no checksum)"), qPrintable(log[0]));
        // Both gone: a backup beside its file stays, whichever version the state names.
        folder.remove("quillmoth-update.journal");
        const TFolder kept = repaired(folder).first;
        QCOMPARE(kept.value("a.bin"), crashed.value("a.bin"));
        QCOMPARE(kept.value("a.bin.obsolette"), crashed.value("a.bin.obsolette"));
    }

    // A journal naming a file through a folder that is a link to somewhere else is not acted
    // on: nothing outside the folder is removed or replaced.
    void journalThroughALink()
    {
#ifdef Q_OS_WIN
        QSKIP("links to folders are a privilege there");
#endif
        QTemporaryDir dir;
        QTemporaryDir outside;
        put(outside.path(), {{"victim", "keep me"}, {"victim.obsolette", "old"}});
        QVERIFY(QFile::link(outside.path(), dir.filePath("sub")));
        put(dir.path(), {{"quillmoth-update.journal", journal(NewState, {{"sub/victim", false}})},
                         {"state.xml", OldState}});
        QStringList log;
        TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
        QCOMPARE(snapshot(outside.path()),
                 (TFolder{{"victim", "keep me"}, {"victim.obsolette", "old"}}));
        QCOMPARE(log.size(), 1);
        QVERIFY2(log[0].contains("its folder leads outside the application folder"),
                 qPrintable(log[0]));
    }

    // A file that is replaced is never missing from its place, not even between the two
    // steps of its switch: a launcher replacing itself can always be started again.
    void replacedFilesAreNeverMissing()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        int checked = 0;
        runUpdate(dir.path(), [&](const QString&) {
            QVERIFY(QFileInfo::exists(dir.filePath("a.bin")));
            QVERIFY(QFileInfo::exists(dir.filePath("sub/c.bin")));
            ++checked;
        });
        QVERIFY(checked > 10);
        QCOMPARE(snapshot(dir.path()), New);
    }

    // Where a running program's file cannot be replaced, the launcher's own file (here
    // a.bin) keeps its old copy in place through the whole update: the new one waits, staged
    // and named by the journal, for a repair after the launcher has ended. A crash at any
    // step still ends as exactly one version, and the file is never missing.
    void ownFileReplacedAfterExit_data()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        QStringList steps;
        runUpdate(
            dir.path(), [&](const QString& s) { steps.append(s); }, nullptr, false,
            QStringLiteral("a.bin"));
        QVERIFY(steps.contains(u"waits for exit a.bin"_qs));
        QVERIFY(!steps.contains(u"switched a.bin"_qs));
        addCrashRows(steps);
    }
    void ownFileReplacedAfterExit()
    {
        QFETCH(QString, step);
        QFETCH(bool, newVersion);
        QTemporaryDir dir;
        const QString root = dir.path() + u'/';
        put(dir.path(), Old);
        try {
            runUpdate(
                dir.path(),
                [&](const QString& s) {
                    QCOMPARE(snapshot(dir.path()).value(u"a.bin"_qs), QByteArray("old a"));
                    if (s == step)
                        throw TCrash{};
                },
                nullptr, false, QStringLiteral("a.bin"));
        } catch (const TCrash&) {
        }
        QCOMPARE(TUpdateTransaction::waitsForExit(root, QStringLiteral("a.bin")), newVersion);
        QStringList log;
        TUpdateTransaction::repair(root, [&](const QString& l) { log.append(l); });
        QCOMPARE(snapshot(dir.path()), newVersion ? New : Old);
        QCOMPARE(log.contains(QStringLiteral("The new copy of %1a.bin was put in place").arg(root)),
                 newVersion);
        QVERIFY(!TUpdateTransaction::waitsForExit(root, QStringLiteral("a.bin")));
    }

    // Files in folders the installed version lacks: the folders are made as their files are
    // staged (named by the record before the first one is), and a crash at any step, or a
    // failed update, leaves exactly one version: without them, or with them whole.
    void newFoldersThroughCrashes_data()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        QStringList steps;
        runUpdate(
            dir.path(), [&](const QString& s) { steps.append(s); }, nullptr, false, {},
            FoldersPackage, FoldersBodies);
        QVERIFY(steps.indexOf(u"folder made new"_qs) < steps.indexOf(u"folder made new/deep"_qs));
        addCrashRows(steps);
    }
    void newFoldersThroughCrashes()
    {
        QFETCH(QString, step);
        QFETCH(bool, newVersion);
        QTemporaryDir dir;
        put(dir.path(), Old);
        crashUpdateAt(dir.path(), step, false, FoldersPackage, FoldersBodies);
        TUpdateTransaction::repair(dir.path() + u'/', [](const QString&) {});
        QCOMPARE(snapshot(dir.path()), newVersion ? FoldersNew : Old);
    }
    void newFoldersGoWithAFailedUpdate()
    {
        QTemporaryDir dir;
        put(dir.path(), Old);
        TUpdateTransaction t(dir.path() + u'/', FoldersPackage,
                             stateRefusedAfterSwitch(dir.path()));
        receiveAll(t, FoldersPackage, FoldersBodies);
        QVERIFY(QFileInfo(dir.filePath("new/deep")).isDir());
        QVERIFY(!t.commit(NewState, [](const QString&) {}));
        stateBack(dir.path());
        QCOMPARE(snapshot(dir.path()), Old);
    }

    // A folder is never made through a link, even one that stays inside, and a file or a
    // link where a folder must go fails the file; nothing is made outside.
    void foldersAreNotMadeThroughLinks()
    {
#ifdef Q_OS_WIN
        QSKIP("links to folders are a privilege there");
#endif
        QTemporaryDir dir;
        QTemporaryDir outside;
        QVERIFY(QFile::link(outside.path(), dir.filePath("out")));
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("in")));
        put(dir.path(), {{"sub", "<dir>"}, {"plain", "a file"}});
        const QStringList names{"out/new/x.bin", "in/new/x.bin", "plain/x.bin"};
        for (const QString& name : names) {
            TUpdateTransaction t(dir.path() + u'/', {{name, "/x", false, -1, {}}});
            QVERIFY_THROWS_EXCEPTION(EFileError, t.createStaged(0));
            t.rollback();
        }
        QCOMPARE(snapshot(outside.path()), TFolder{});
        QCOMPARE(snapshot(dir.filePath("sub")), TFolder{});
        QVERIFY(!QFileInfo::exists(dir.filePath("quillmoth-update.staging")));
    }

    // The walk down to a file's folder: a link on the way is followed only while it stays
    // inside, and a way out, by a link or by "..", is refused with the reason.
    void folderHandleWalk_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("found"); // a file of the folder reached; empty: refused
        QTest::addColumn<QString>("reason");
        const QString outside = u"a link on the way leads outside the application folder"_qs;
        const auto system = [](int error) { return QString::fromLocal8Bit(std::strerror(error)); };
        QTest::newRow("top level") << "x"
                                   << "a.bin"
                                   << "";
        QTest::newRow("plain folder") << "sub/x"
                                      << "c.bin"
                                      << "";
        QTest::newRow("dot segments") << "./sub/./x"
                                      << "c.bin"
                                      << "";
        QTest::newRow("dot-dot staying inside") << "sub/../x"
                                                << "a.bin"
                                                << "";
        QTest::newRow("absolute link inside") << "in/x"
                                              << "c.bin"
                                              << "";
        QTest::newRow("relative link inside") << "rel/x"
                                              << "c.bin"
                                              << "";
        QTest::newRow("link back to the folder") << "sub/back/x"
                                                 << "a.bin"
                                                 << "";
        QTest::newRow("absolute link outside") << "out/x"
                                               << "" << outside;
        QTest::newRow("relative link climbing out") << "sub/esc/x"
                                                    << "" << outside;
        QTest::newRow("link to a link outside") << "sub/toout/x"
                                                << "" << outside;
        QTest::newRow("dot-dot above the folder") << "../x"
                                                  << "" << outside;
        QTest::newRow("link to itself") << "loop/x"
                                        << "" << system(ELOOP);
        QTest::newRow("file on the way") << "a.bin/x"
                                         << "" << system(ENOTDIR);
        QTest::newRow("missing folder") << "none/x"
                                        << "" << system(ENOENT);
    }
    void folderHandleWalk()
    {
#ifdef Q_OS_WIN
        QSKIP("links to folders are a privilege there");
#endif
        QFETCH(QString, name);
        QFETCH(QString, found);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QTemporaryDir outside;
        put(dir.path(), Old);
        put(outside.path(), {{"c.bin", "outside c"}});
        QVERIFY(QFile::link(outside.path(), dir.filePath("out")));
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("in")));
        QVERIFY(QFile::link("sub", dir.filePath("rel")));
        QVERIFY(QFile::link("..", dir.filePath("sub/back")));
        QVERIFY(QFile::link("../..", dir.filePath("sub/esc")));
        QVERIFY(QFile::link("../out", dir.filePath("sub/toout")));
        QVERIFY(QFile::link("loop", dir.filePath("loop")));
        const TFolderHandle folder(dir.path(), name);
        QCOMPARE(folder.isOpen(), !found.isEmpty());
        QCOMPARE(folder.errorString(), reason);
        QCOMPARE(folder.isMissing(), name == u"none/x");
        if (!found.isEmpty()) {
            QVERIFY(folder.entry(found) && folder.entry(found)->file);
            QCOMPARE(folder.leaf(), u"x"_qs);
        }
    }

    // Folders are made only where allowed, each flushed into its parent and reported, and
    // never below a link, even one that stays inside.
    void folderHandleMakesFolders()
    {
#ifdef Q_OS_WIN
        QSKIP("links to folders are a privilege there");
#endif
        QTemporaryDir dir;
        put(dir.path(), Old);
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("in")));
        QStringList made;
        const auto all = [](const QString&) { return true; };
        const auto note = [&](const QString& folder) { made.append(folder); };
        QVERIFY(TFolderHandle(dir.path(), "new/deep/x", all, note).isOpen());
        QCOMPARE(made, (QStringList{"new", "new/deep"}));
        QVERIFY(!TFolderHandle(dir.path(), "in/more/x", all, note).isOpen());
        const auto onlyOther = [](const QString& folder) { return folder == u"other"; };
        QVERIFY(!TFolderHandle(dir.path(), "no/x", onlyOther, note).isOpen());
        QCOMPARE(made, (QStringList{"new", "new/deep"}));
        QCOMPARE(snapshot(dir.filePath("sub")), (TFolder{{"c.bin", "old c"}}));
        QVERIFY(!QFileInfo::exists(dir.filePath("no")));
    }

    // A folder of the update swapped for a link to a folder outside right after any step,
    // the update then going on or killed there and repaired at the next start: nothing
    // outside is ever written, moved or removed, though a file there has the name of one of
    // the package's files and a backup beside it.
    void folderSwappedForALink_data()
    {
        QTest::addColumn<QString>("step");
        QTest::addColumn<bool>("killed");
        for (const QString& step : allSteps()) {
            QTest::newRow(qPrintable(step + u", going on"_qs)) << step << false;
            QTest::newRow(qPrintable(step + u", killed"_qs)) << step << true;
        }
    }
    void folderSwappedForALink()
    {
#ifdef Q_OS_WIN
        QSKIP("links to folders are a privilege there");
#endif
        QFETCH(QString, step);
        QFETCH(bool, killed);
        QTemporaryDir dir;
        QTemporaryDir outside;
        put(dir.path(), Old);
        const TFolder bait{{"c.bin", "outside c"}, {"c.bin.obsolette", "outside backup"}};
        put(outside.path(), bait);
        bool swapped = false;
        try {
            runUpdate(dir.path(), [&](const QString& s) {
                if (s != step || swapped)
                    return;
                swapped = true;
                QVERIFY(QDir(dir.path()).rename("sub", "sub.moved"));
                QVERIFY(QFile::link(outside.path(), dir.filePath("sub")));
                if (killed)
                    throw TCrash{};
            });
        } catch (const TCrash&) {
        } catch (const Exception&) {
        }
        QVERIFY(swapped);
        QCOMPARE(snapshot(outside.path()), bait);
        const std::optional<QString> unrepaired =
            TUpdateTransaction::repair(dir.path() + u'/', [](const QString&) {});
        QCOMPARE(snapshot(outside.path()), bait);
        // The rest of the folder is one version's, or the repair says it is not.
        const TFolder after = snapshot(dir.path());
        QVERIFY(after.value("a.bin") == "old a" || after.value("a.bin") == "new a");
        if (!unrepaired)
            QCOMPARE(after.value("a.bin") == "new a", after.value("state.xml") == NewState);
    }

    // An installed file counts as unchanged only in its own place: never a file a link
    // leads to, whose execute bit then stays as it is.
    void unchangedOnlyInItsPlace_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("kept");
        QTest::newRow("in its place") << "sub/x.bin" << true;
        QTest::newRow("a link in its place") << "x.bin" << false;
        QTest::newRow("its folder a link") << "out/x.bin" << false;
    }
    void unchangedOnlyInItsPlace()
    {
#ifdef Q_OS_WIN
        QSKIP("links to folders are a privilege there");
#endif
        QFETCH(QString, name);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        QTemporaryDir outside;
        const QByteArray body = "same bytes";
        put(dir.path(), {{"sub", "<dir>"}, {"sub/x.bin", body}});
        put(outside.path(), {{"x.bin", body}});
        QVERIFY(QFile::link(outside.filePath("x.bin"), dir.filePath("x.bin")));
        QVERIFY(QFile::link(outside.path(), dir.filePath("out")));
        const auto permissions = QFile::permissions(outside.filePath("x.bin"));
        TUpdateTransaction t(dir.path() + u'/',
                             {{name, "/x", true, body.size(), TSha256::of(body)}});
        QCOMPARE(t.keepIfUnchanged(0), kept);
        QCOMPARE(QFile::permissions(outside.filePath("x.bin")), permissions);
        QCOMPARE(QFileInfo(dir.filePath("sub/x.bin")).isExecutable(), kept);
    }

    // Where the file system refuses second names, the launcher's own file (here a.bin) is
    // copied to its backup name, never moved: a kill after any step leaves it in place, and
    // the repair then leaves exactly one version.
    void ownFileWithoutHardLinks_data()
    {
        TFolderHandle::setHardLinksRefused(true);
        QTemporaryDir dir;
        put(dir.path(), Old);
        QStringList steps;
        runUpdate(
            dir.path(), [&](const QString& s) { steps.append(s); }, nullptr, false, {}, Package,
            Bodies, QStringLiteral("a.bin"));
        TFolderHandle::setHardLinksRefused(false);
        QVERIFY(steps.contains(u"backup a.bin"_qs));
        addCrashRows(steps);
    }
    void ownFileWithoutHardLinks()
    {
        QFETCH(QString, step);
        QFETCH(bool, newVersion);
        TFolderHandle::setHardLinksRefused(true);
        const auto links = qScopeGuard([] { TFolderHandle::setHardLinksRefused(false); });
        QTemporaryDir dir;
        put(dir.path(), Old);
        try {
            runUpdate(
                dir.path(),
                [&](const QString& s) {
                    QVERIFY(QFileInfo::exists(dir.filePath("a.bin")));
                    if (s == step)
                        throw TCrash{};
                },
                nullptr, false, {}, Package, Bodies, QStringLiteral("a.bin"));
        } catch (const TCrash&) {
        }
        QVERIFY(QFileInfo::exists(dir.filePath("a.bin")));
        QVERIFY(!TUpdateTransaction::repair(dir.path() + u'/', [](const QString&) {}));
        QCOMPARE(snapshot(dir.path()), newVersion ? New : Old);
    }

    // A repair whose step fails says so with the reason, never that it put anything back,
    // and keeps the journal for a later start.
    void repairThatCannotPutBack_data()
    {
        QTest::addColumn<TFolder>("folder");
        QTest::addColumn<QString>("stuck");
        QTest::newRow("a backup that cannot go back")
            << TFolder{{"a.bin", "<dir>"},
                       {"a.bin/in-the-way", "x"},
                       {"a.bin.obsolette", "old a"},
                       {"quillmoth-update.journal", journal(NewState, {{"a.bin", true}})},
                       {"state.xml", OldState}}
            << "a.bin.obsolette";
        QTest::newRow("a new file that cannot go")
            << TFolder{{"d.bin", "<dir>"},
                       {"d.bin/in-the-way", "x"},
                       {"quillmoth-update.journal", journal(NewState, {{"d.bin", false}})},
                       {"state.xml", OldState}}
            << "d.bin";
    }
    void repairThatCannotPutBack()
    {
        QFETCH(TFolder, folder);
        QFETCH(QString, stuck);
        QTemporaryDir dir;
        put(dir.path(), folder);
        QStringList log;
        const std::optional<QString> reason =
            TUpdateTransaction::repair(dir.path() + u'/', [&](const QString& l) { log.append(l); });
        QVERIFY(reason);
        QVERIFY2(reason->startsWith(u"An interrupted update could not be undone: "_qs +
                                    dir.filePath(stuck) + u" ("_qs),
                 qPrintable(*reason));
        QCOMPARE(log, QStringList{*reason});
        QCOMPARE(snapshot(dir.path()), folder);
    }

    // One updater per folder: a second lock on the same folder is refused until the first
    // is let go, and a folder that is not there has nothing to lock.
    void folderLock()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + u'/';
        TFolderLock first;
        TFolderLock second;
        QCOMPARE(first.tryAcquire(root), TFolderLock::TResult::Acquired);
        QCOMPARE(second.tryAcquire(root), TFolderLock::TResult::Busy);
        first.release();
        QCOMPARE(second.tryAcquire(root), TFolderLock::TResult::Acquired);
        QCOMPARE(first.tryAcquire(dir.filePath("gone/")), TFolderLock::TResult::Unavailable);
    }

    void refusedNames_data()
    {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("refused");
        QTest::addColumn<QString>("reason");
        QTest::newRow("state file") << QStringList{"a.bin", "state.xml"} << "state.xml"
                                    << "it is the launcher's state file";
        QTest::newRow("state temporary")
            << QStringList{"state.xml.tmp-12ab"} << "state.xml.tmp-12ab"
            << "it is the launcher's state file";
        QTest::newRow("backup name before its file")
            << QStringList{"x.dll.obsolette", "x.dll"} << "x.dll.obsolette"
            << "it is a backup copy name of the launcher";
        QTest::newRow("staging name")
            << QStringList{"sub/a.bin.quillmoth-part"} << "sub/a.bin.quillmoth-part"
            << "it is a download name of the launcher";
        QTest::newRow("discarded name") << QStringList{"app.exe.obsolette.quillmoth-discarded"}
                                        << "app.exe.obsolette.quillmoth-discarded"
                                        << "it is a name the launcher gives files it removes";
        QTest::newRow("log file") << QStringList{"log_05_03_9_7.log"} << "log_05_03_9_7.log"
                                  << "it is a log file name of the launcher";
        QTest::newRow("journal") << QStringList{"quillmoth-update.journal"}
                                 << "quillmoth-update.journal"
                                 << "it is the launcher's update journal";
        QTest::newRow("journal temporary")
            << QStringList{"quillmoth-update.journal.tmp-x"} << "quillmoth-update.journal.tmp-x"
            << "it is one of the launcher's own files";
        QTest::newRow("lock") << QStringList{"quillmoth-update.lock"} << "quillmoth-update.lock"
                              << "it is one of the launcher's own files";
        QTest::newRow("write probe")
            << QStringList{".quillmoth-write-test-12"} << ".quillmoth-write-test-12"
            << "it is one of the launcher's own files";
        QTest::newRow("duplicate") << QStringList{"a.bin", "b.bin", "a.bin"} << "a.bin"
                                   << "the package lists this file twice";
        QTest::newRow("duplicate after normalising")
            << QStringList{"sub/c.bin", "./sub/./c.bin"} << "./sub/./c.bin"
            << "the package lists this file twice";
        QTest::newRow("empty segment") << QStringList{"sub//c.bin"} << "sub//c.bin"
                                       << "the name has an empty segment";
        QTest::newRow("dot-dot inside") << QStringList{"sub/../a.bin"} << "sub/../a.bin"
                                        << "the name climbs out with \"..\"";
        QTest::newRow("leaving the folder") << QStringList{"../a.bin"} << "../a.bin"
                                            << "the name climbs out with \"..\"";
        QTest::newRow("backslash parent") << QStringList{R"(..\a.bin)"} << R"(..\a.bin)"
                                          << "the name climbs out with \"..\"";
        QTest::newRow("absolute") << QStringList{"/etc/passwd"} << "/etc/passwd"
                                  << "the name is an absolute path";
        QTest::newRow("drive") << QStringList{"C:x.dll"} << "C:x.dll"
                               << "the name is an absolute path";
        QTest::newRow("empty") << QStringList{""} << ""
                               << "the name is empty";
        QTest::newRow("line break") << QStringList{"x\ndata.txt"} << "x\ndata.txt"
                                    << "the name holds the control character \\x0a";
        QTest::newRow("delete character") << QStringList{"sub/a\x7f.bin"} << "sub/a\x7f.bin"
                                          << "the name holds the control character \\x7f";
        QTest::newRow("the folder itself") << QStringList{"."} << "."
                                           << "the name is the folder itself";
#ifndef Q_OS_WIN // links to folders are a privilege there; QFile::link makes shortcuts
        QTest::newRow("through a link leading out")
            << QStringList{"out/x.bin"} << "out/x.bin"
            << "its folder leads outside the application folder";
#endif
#ifdef Q_OS_WIN // names Windows cannot create are refused before anything is written
        QTest::newRow("device name") << QStringList{"sub/Aux.txt"} << "sub/Aux.txt"
                                     << "the name Aux belongs to a device on Windows";
        QTest::newRow("character Windows refuses")
            << QStringList{"a?b.txt"} << "a?b.txt"
            << "Windows does not allow the character '?' in a name";
        QTest::newRow("trailing dot") << QStringList{"notes."} << "notes."
                                      << "a name on Windows cannot end with a dot or a space";
#endif
#ifndef Q_OS_WIN
        QTest::newRow("too long for its download name")
            << QStringList{"sub/" + QString(237, u'n') + ".bin"}
            << "sub/" + QString(237, u'n') + ".bin"
            << "its file name is longer than 240 bytes, which leaves no room for the launcher's "
               "download name";
        QTest::newRow("longest name") << QStringList{QString(236, u'n') + ".bin"} << ""
                                      << "";
#endif
        QTest::newRow("existing folder") << QStringList{"sub"} << "sub"
                                         << "a folder of that name is there";
        QTest::newRow("acceptable")
            << QStringList{"a.bin",         "sub/c.bin",    "in/x.bin", "quillmoth-launcher",
                           "sub/state.xml", "log_notes.txt"}
            << ""
            << "";
    }
    void refusedNames()
    {
        QFETCH(QStringList, names);
        QFETCH(QString, refused);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QTemporaryDir outside;
        put(dir.path(), Old);
        QVERIFY(QFile::link(outside.path(), dir.filePath("out")));
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("in"))); // a link that stays inside
        QVector<TFileEntry> package;
        for (const QString& n : names)
            package.append({n, "/x", false, -1, {}});
        const TFolder before = snapshot(dir.path());
        const auto refusal = TUpdateTransaction(dir.path() + u'/', package).check();
        QCOMPARE(refusal.has_value(), !reason.isEmpty());
        if (refusal) {
            QCOMPARE(refusal->name, refused);
            QCOMPARE(refusal->reason, reason);
        }
        QCOMPARE(snapshot(dir.path()), before);
    }
};

QTEST_APPLESS_MAIN(TestUpdateTransaction)
#include "tst_updatetransaction.moc"
