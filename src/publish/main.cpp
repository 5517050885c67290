// quillmoth-publish: the publisher's side of a release.
//   quillmoth-publish manifest ...   writes version.xml from a release folder
//   quillmoth-publish verify ...     checks a signed manifest against a docroot
//   quillmoth-publish rollout ...    changes a manifest's rollout
//   quillmoth-publish withdraw ...   withdraws a bad release in a manifest
//   quillmoth-publish keys ...       writes the next statement of the key chain
//   quillmoth-publish report ...     counts the launchers in an access log
//   quillmoth-publish nginx ...      prints a release host's nginx server block
#include "AccessLogReport.h"
#include "BlockIndex.h"
#include "Conversions.h"
#include "Errors.h"
#include "FolderSettings.h"
#include "ManifestTrust.h"
#include "Publish.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace
{

// A usage error: what is wrong, in one line naming the option, and where the options are.
int usage(QCommandLineParser& parser, const QString& error)
{
    Q_UNUSED(parser);
    // Errors go to stderr through a stream of their own, so output redirected from stdout, such as
    // the server block of the nginx command, never has an error line mixed in. The stream flushes
    // when it is destroyed on return.
    QTextStream err(stderr);
    err << "quillmoth-publish: " << error << " (see --help)\n";
    // Exit code 2 stands for wrong usage; reportCommand returns 1 when the call was well formed
    // but something could not be read. Scripts can tell the two apart, so keep them distinct.
    return 2;
}

// Each command: its options, their reading, and the work.
int manifestCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(
        QStringLiteral("quillmoth-publish manifest: writes version.xml listing every file of a "
                       "release folder with its "
                       "size and SHA-256. Sign the result with: minisign -Sm version.xml"));
    // The options have to be registered before process() runs. An option with a fourth entry
    // returns that default from value() when it is left out, while isSet() stays false; the code
    // below uses isSet() where "not given" must differ from any value.
    parser.addOptions({
        {"folder", "Required: the release folder.", "dir"},
        {"url-prefix",
         "Required: what each file's url starts with, from the server's root "
         "and ending with '/', e.g. /v3/. Copy the release folder's files to "
         "<docroot><prefix>, unchanged ones included.",
         "prefix"},
        {"version-code",
         "Required for a new manifest: the version code (a signed 32-bit "
         "integer).",
         "n"},
        {"date", "The release date as shown (default: today).", "text"},
        {"whats-new", "Required for a new manifest: a file holding the what's-new text.", "file"},
        {"run-command", "Required: the program to start, a file of the release folder.", "command"},
        {"param", "A parameter of the run command (repeat for more).", "text"},
        {"os", "The os attribute (default: this build's).", "os",
         QStringLiteral(QUILLMOTH_MANIFEST_OS)},
        {"platform", "The platform attribute (default: this build's).", "platform",
         QStringLiteral(QUILLMOTH_MANIFEST_PLATFORM)},
        {"add-to", "Add this platform to an existing manifest instead of writing a new one.",
         "file"},
        {"output", "Where to write (default: version.xml).", "file", QStringLiteral("version.xml")},
        {"product",
         "The product the launchers are built for (QUILLMOTH_PRODUCT_ID; default: "
         "this build's, " QUILLMOTH_PRODUCT_ID ").",
         "id", QStringLiteral(QUILLMOTH_PRODUCT_ID)},
        {"expires-in",
         "Days until launchers refuse this manifest (default: 30). Publish a "
         "new one before then.",
         "days", QStringLiteral("30")},
        {"sequence",
         "The manifest's sequence number (default: one more than the --previous "
         "manifest's, else the current Unix time). Never lower it.",
         "n"},
        {"previous", "The manifest this one follows, for its sequence.", "file"},
        {"channel",
         "The release channel this manifest is for (lower-case letters, digits and "
         "'-'); served at channels/<name>/version.xml beside the stable one. "
         "Launchers with keys need it on every channel but stable.",
         "name"},
        {"rollout",
         "Offer this version as an update to this percentage of installs only "
         "(0 to 100; 0 halts it). Fresh installs always take it.",
         "percent"},
        {"mirror",
         "Another https://host[:port][/prefix] address serving every file under "
         "its url; launchers ask it when the update host fails for a file. "
         "Repeat for more, in the order to ask them.",
         "address"},
        {"blocks-min",
         "Files of at least this many bytes get a block index, <name>.blocks "
         "beside them (copy it with the file), so that launchers holding an "
         "older copy download only the blocks that changed (default: 1048576; "
         "-1: none).",
         "bytes", QStringLiteral("1048576")},
        {"compress-min",
         "Files of at least this many bytes get a compressed copy, <name>.zst "
         "beside them (zstd's seekable format; copy it with the file), when it "
         "is clearly smaller, and patches (default: 4096; -1: neither).",
         "bytes", QStringLiteral("4096")},
        {"patch-from",
         "A folder holding every file of an earlier release: its users get a "
         "patch, <name>.<SHA-256 of their copy>.patch beside each changed file, "
         "where it is under half the compressed copy. Repeat for more (default: "
         "the last three releases laid out in the --copy-to docroot; none: no "
         "patches).",
         "dir"},
        {"copy-to",
         "Also copy the release's files and their block indexes into this "
         "docroot, each at its url (what must otherwise be copied by hand).",
         "docroot"},
        {"block-size",
         "The block size of the indexes: a power of two from 1024 to 4194304 "
         "(default: 2048, 4096 from 64 MiB on, larger past 4 GiB).",
         "bytes"},
    });
    // On an unknown option, a missing value or --help, process() prints its message and ends the
    // program itself, so nothing below handles those cases. It skips the first element of `args`
    // as the program's name.
    parser.process(args);
    TManifestJob job;
    job.folder = parser.value("folder");
    job.urlPrefix = parser.value("url-prefix");
    job.versionCode = parser.value("version-code");
    // A given date is taken as free text and is not checked. Without the option it is the local
    // day of this machine in year-month-day form.
    job.date =
        parser.isSet("date") ? parser.value("date") : QDate::currentDate().toString(Qt::ISODate);
    job.platform.target = {parser.value("os"), parser.value("platform")};
    job.platform.runCommand = parser.value("run-command");
    job.platform.params = parser.values("param");
    job.addTo = parser.value("add-to");
    job.output = parser.value("output");
    job.product = parser.value("product");
    job.previous = parser.value("previous");
    bool ok = false;
    job.expiresInDays = parser.value("expires-in").toInt(&ok);
    // toInt() returns 0 and clears `ok` for text that is no number, so `ok` is tested first. By
    // the range, 1 and 3650 pass while 0 and 3651 are usage errors.
    if (!ok || job.expiresInDays < 1 || job.expiresInDays > 3650)
        return usage(parser, QStringLiteral("--expires-in takes a number of days from 1 to 3650"));
    job.blocksMin = parser.value("blocks-min").toLongLong(&ok);
    // The lower bound lets through -1, the value that turns indexes off, and refuses -2 and below.
    // A 0 passes too, and as a minimum size it excludes no file.
    if (!ok || job.blocksMin < -1)
        return usage(parser, QStringLiteral("--blocks-min takes a number of bytes, or -1 for no "
                                            "block indexes"));
    // Without the option job.blockSize is left as TManifestJob sets it up, which leaves the choice
    // of a size to the code that writes the indexes.
    if (parser.isSet("block-size")) {
        const qint64 size = parser.value("block-size").toLongLong(&ok);
        if (!ok || !BlockIndex::validBlockSize(size))
            return usage(parser, QStringLiteral("--block-size takes a power of two from 1024 to "
                                                "4194304"));
        // The value is read as 64 bits and checked before it is narrowed. In the other order
        // 4294969344, which is 2^32 + 2048, would shrink to 2048 and pass as a valid size.
        job.blockSize = qint32(size);
    }
    job.copyTo = parser.value("copy-to");
    job.compressMin = parser.value("compress-min").toLongLong(&ok);
    if (!ok || job.compressMin < -1)
        return usage(parser, QStringLiteral("--compress-min takes a number of bytes, or -1 for no "
                                            "compressed copies"));
    // Leaving the option out and giving "none" are different: the first leaves job.patchFrom
    // untouched, the second sets it to an empty list, meaning no patches. Folders given beside
    // "none" stay in the list, and a folder really called none has to be written as ./none.
    if (parser.isSet("patch-from")) {
        job.patchFrom = parser.values("patch-from");
        job.patchFrom->removeAll(QStringLiteral("none"));
    }
    job.mirrors = parser.values("mirror");
    job.channel = parser.value("channel");
    // An empty name skips the check and counts as no channel, so --channel "" behaves like leaving
    // the option out.
    if (!job.channel.isEmpty() && !validChannelName(job.channel))
        return usage(parser, QStringLiteral("--channel takes lower-case letters, digits and '-'"));
    // job.rollout is set only when the option is given, because 0 is a real value here: it halts
    // the rollout and must not be confused with no rollout at all.
    if (parser.isSet("rollout")) {
        const int percent = parser.value("rollout").toInt(&ok);
        // Comparing the text with the number printed back allows one spelling for each percentage:
        // "05" and "+5" both read as 5 but differ from "5", so they are refused. rolloutCommand
        // applies the same rule.
        if (!ok || percent < 0 || percent > 100 ||
            parser.value("rollout") != QString::number(percent))
            return usage(parser, QStringLiteral("--rollout takes a percentage from 0 to 100"));
        job.rollout = percent;
    }
    // Mirrors are only checked here; the job keeps them as typed and in the order given, which is
    // the order launchers ask them in. The first bad one ends the command. as_const keeps the loop
    // from detaching the shared list.
    for (const QString& m : std::as_const(job.mirrors))
        if (!parseMirror(m))
            return usage(parser, QStringLiteral("--mirror takes an https://host[:port][/prefix] "
                                                "address, not ") +
                                     m);
    if (parser.isSet("sequence")) {
        job.sequence = readSequence(parser.value("sequence"));
        // A number that cannot be read ends the command here, so it never passes for an option
        // that was left out, for which the sequence is derived from --previous or the clock.
        if (!job.sequence)
            return usage(parser, QStringLiteral("--sequence takes an unsigned 64-bit number"));
    }
    // QCommandLineParser has no notion of a required option, so this is checked by hand. The names
    // are collected first, so that one run reports all of them. An option given with an empty
    // value counts as missing.
    QStringList missing;
    for (const char* required : {"folder", "url-prefix", "run-command"})
        if (parser.value(QString::fromLatin1(required)).isEmpty())
            missing.append(QStringLiteral("--") + QString::fromLatin1(required));
    // With --add-to the platform joins a manifest that already exists, so the version code and the
    // what's-new text are demanded only for a new one.
    if (job.addTo.isEmpty())
        for (const char* required : {"version-code", "whats-new"})
            if (parser.value(QString::fromLatin1(required)).isEmpty())
                missing.append(QStringLiteral("--") + QString::fromLatin1(required));
    // One missing name reads "--folder is required", two read "--folder, --url-prefix are
    // required". This comes before the check of the prefix's slashes, which would otherwise report
    // a prefix left out as a badly written one.
    if (!missing.isEmpty())
        return usage(parser,
                     QStringLiteral("%1 %2 required")
                         .arg(missing.join(QStringLiteral(", ")),
                              missing.size() > 1 ? QStringLiteral("are") : QStringLiteral("is")));
    // A prefix without its "/" at the end would run into each file's name.
    if (!job.urlPrefix.startsWith(u'/') || !job.urlPrefix.endsWith(u'/'))
        return usage(parser, QStringLiteral("--url-prefix must start and end with '/' (e.g. "
                                            "/v3/), not ") +
                                 job.urlPrefix);
    // The file is decoded as UTF-8, and white space at both ends is dropped, so the line end most
    // editors add does not reach the manifest. Line breaks inside the text stay.
    if (parser.isSet("whats-new")) {
        QFile f(parser.value("whats-new"));
        if (!f.open(QIODevice::ReadOnly))
            return usage(parser, QStringLiteral("Cannot read ") + f.fileName());
        job.whatsNew = QString::fromUtf8(f.readAll()).trimmed();
    }
    // The job is complete here, and the result of writeManifest becomes the exit code of the
    // program.
    return writeManifest(job, out);
}

// Gathers the options into one TVerifyJob, fills in what can be derived, and leaves all checking
// of the release to verifyRelease, whose result is the exit code.
int verifyCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(QStringLiteral(
        "quillmoth-publish verify: checks the manifest's minisign signature with the "
        "launcher's own code, "
        "then that every file it lists is in the docroot with the listed size and SHA-256."));
    parser.addOptions({
        {"manifest", "The manifest (default: version.xml).", "file", QStringLiteral("version.xml")},
        {"signature", "Its signature (default: the manifest + .minisig).", "file"},
        {"key", "The public key: a .pub file or its base64 line.", "key"},
        {"docroot", "The folder the server serves.", "dir"},
        {"product",
         "The product the launchers are built for (default: this build's, " QUILLMOTH_PRODUCT_ID
         ", or that of --launcher).",
         "id"},
        {"launcher",
         "A built launcher, run with --version only: the manifest is checked against what "
         "it says (its product, its trusted and revoked keys with the docroot's key "
         "statements it would follow, its platform, and the path it asks on its server).",
         "path"},
        {"probe-mirrors", "Also fetch every file from every mirror the manifest names, and "
                          "check its size and SHA-256 (needs the network)."},
    });
    parser.process(args);
    // The members are filled by position, so this list must follow the order in which TVerifyJob
    // declares them; two swapped strings would still compile. The last member records whether
    // --product was typed, because the product text alone cannot show that: without the option it
    // holds this build's id, even when --launcher is to supply another.
    TVerifyJob job{parser.value("manifest"),
                   parser.value("signature"),
                   parser.value("key"),
                   parser.value("docroot"),
                   parser.isSet("product") ? parser.value("product")
                                           : QStringLiteral(QUILLMOTH_PRODUCT_ID),
                   parser.isSet("probe-mirrors"),
                   parser.value("launcher"),
                   parser.isSet("product")};
    // The name is derived from job.manifest, so it must come after the job is filled: version.xml
    // gives version.xml.minisig, the name minisign itself writes by default.
    if (job.signature.isEmpty())
        job.signature = job.manifest + QStringLiteral(".minisig");
    // These two have no default to fall back on. Whether the files named exist is not looked at
    // here.
    if (job.key.isEmpty() || job.docroot.isEmpty())
        return usage(parser, QStringLiteral("--key and --docroot are needed"));
    return verifyRelease(job, out);
}

// Takes the percentage as a plain argument instead of an option, and passes it to setRollout only
// when there is exactly one and it is written in its plain form.
int rolloutCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(QStringLiteral(
        "quillmoth-publish rollout --manifest version.xml <percent>: changes only the "
        "manifest's rollout (0 halts it, 100 offers it to everyone) and raises its sequence by "
        "one. Sign it again afterwards."));
    parser.addOptions({{"manifest", "The manifest (default: version.xml).", "file",
                        QStringLiteral("version.xml")}});
    parser.addPositionalArgument(QStringLiteral("percent"), QStringLiteral("0 to 100"));
    parser.process(args);
    bool ok = false;
    const QStringList rest = parser.positionalArguments();
    // value(0) gives an empty string when no argument was typed, which fails to convert and clears
    // `ok`, where indexing an empty list would be out of range.
    const int percent = rest.value(0).toInt(&ok);
    // The size test must stay first: the evaluation stops there unless there is exactly one
    // argument, and only then is rest[0] valid. "25" passes; "025", "101" and "25 30" are refused.
    if (rest.size() != 1 || !ok || percent < 0 || percent > 100 ||
        rest[0] != QString::number(percent))
        return usage(parser, QStringLiteral("One percentage from 0 to 100 is needed"));
    return setRollout(parser.value("manifest"), percent, out);
}

// Reads one version code and passes it to withdrawVersion. Codes are signed, and the parser takes
// an argument starting with '-' for an option, so a negative one has to follow a "--", as in:
// withdraw -- -5
int withdrawCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(QStringLiteral(
        "quillmoth-publish withdraw --manifest version.xml <version>: names a bad release as "
        "withdrawn in the manifest of the version to go back to, and raises its sequence by "
        "one. Installs on the withdrawn version go to the version the manifest offers, even "
        "an older one. Sign it again afterwards."));
    parser.addOptions({{"manifest", "The manifest (default: version.xml).", "file",
                        QStringLiteral("version.xml")}});
    parser.addPositionalArgument(QStringLiteral("version"),
                                 QStringLiteral("the version code withdrawn"));
    parser.process(args);
    const QStringList rest = parser.positionalArguments();
    std::int32_t version = 0;
    // A wrong number of arguments throws the same exception as an unreadable number, so that both
    // end in the one message below. The throw also keeps rest[0] from being read when the list is
    // empty.
    try {
        if (rest.size() != 1)
            throw EConvertError(QString());
        version = strToInt32(rest[0]);
    } catch (const EConvertError&) {
        return usage(parser, QStringLiteral("One version code (a 32-bit integer) is needed"));
    }
    // The call stands outside the try block, so a conversion error raised while the manifest is
    // being changed is not reported as a badly typed version code.
    return withdrawVersion(parser.value("manifest"), version, out);
}

// Collects the keys to trust and the ids to revoke, both repeatable, and lets writeKeyStatement
// build the statement. The text of the keys and ids is not checked in this function.
int keysCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(QStringLiteral(
        "quillmoth-publish keys --docroot DIR --trust new.pub [--revoke ID] --sign-with "
        "old.key: writes the next statement of the publisher's key chain, "
        "DIR/keys/<n>.txt, naming keys the launchers trust from now on and key ids they "
        "revoke, and signs it with a key they trust now. Copy it with its .minisig before "
        "a manifest signed with a new key."));
    parser.addOptions({
        {"docroot", "Required: the folder the server serves (the chain is in its keys/).", "dir"},
        {"trust",
         "A key to trust from now on: a .pub file or its base64 line (repeat for "
         "more).",
         "key"},
        {"revoke",
         "A key id to revoke, 16 hexadecimal digits as minisign prints them (repeat for "
         "more).",
         "id"},
        {"product",
         "The product the launchers are built for (default: this build's, " QUILLMOTH_PRODUCT_ID
         ").",
         "id", QStringLiteral(QUILLMOTH_PRODUCT_ID)},
        {"sign-with",
         "A minisign secret key the launchers trust now: the statement is signed with it "
         "(minisign asks for its password). Without it, sign it yourself.",
         "key"},
    });
    parser.process(args);
    // Filled by position like the job in verifyCommand: --trust and --revoke are both string
    // lists, so swapping them would compile and turn one into the other.
    const TKeysJob job{parser.value("docroot"), parser.values("trust"), parser.values("revoke"),
                       parser.value("product"), parser.value("sign-with")};
    if (job.docroot.isEmpty())
        return usage(parser, QStringLiteral("--docroot is required"));
    // Either one is enough, since a statement may only add or only revoke keys. One that does
    // neither would be refused by TKeyStatement::parse.
    if (job.trust.isEmpty() && job.revoke.isEmpty())
        return usage(parser, QStringLiteral("--trust or --revoke is needed"));
    return writeKeyStatement(job, out);
}

// Reads the key chain first, if asked for, then the log, and prints nothing of the report until
// both could be opened.
int reportCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(QStringLiteral(
        "quillmoth-publish report --access-log FILE: counts the launchers that asked for "
        "the version information in a web server's access log (nginx's combined format), "
        "by installed version, launcher, channel and the last key statement accepted, from "
        "what their User-Agent says."));
    parser.addOptions({
        {"access-log", "Required: the access log (combined format).", "file"},
        {"keys",
         "The publisher's key statements (the docroot's keys/ folder): also prints, for "
         "each statement, the installs that have not taken it yet and the keys they go by.",
         "dir"},
        {"manifest", "The file name the launchers ask for (default: version.xml).", "name",
         QStringLiteral("version.xml")},
    });
    parser.process(args);
    if (parser.value("access-log").isEmpty())
        return usage(parser, QStringLiteral("--access-log is required"));
    const QString manifest = parser.value("manifest");
    // Only the last part of a path is meant, so version.xml passes, while
    // channels/beta/version.xml is refused for its slashes.
    if (manifest.isEmpty() || manifest.contains(u'/'))
        return usage(parser, QStringLiteral("--manifest takes a file name, without folders"));
    // Stays empty without --keys; the printing call below turns that into a null pointer, which
    // stands for a report without the part on key statements.
    std::optional<TKeyChain> chain;
    if (parser.isSet("keys")) {
        auto read = readKeyChain(parser.value("keys"));
        // readKeyChain gives either the chain or the reason it failed. The command line was well
        // formed, so the reason goes out as it is with exit code 1 and not through usage().
        if (const QString* error = std::get_if<QString>(&read)) {
            out << *error << "\n";
            return 1;
        }
        // The chain is moved out of the variant, which is why `read` is not const; it must not be
        // used after this.
        chain = std::get<TKeyChain>(std::move(read));
    }
    QFile log(parser.value("access-log"));
    if (!log.open(QIODevice::ReadOnly)) {
        out << "Cannot read " << log.fileName() << ": " << log.errorString() << "\n";
        return 1;
    }
    // The pointer refers to the chain held by the local `chain`, which outlives the call. It is
    // only good for the length of the call and must not be kept by the callee.
    printAccessLogReport(readAccessLog(log, manifest), log.fileName(), manifest, out,
                         chain ? &*chain : nullptr);
    return 0;
}

// Turns the options into a TNginxJob with absolute paths, has it checked as a whole, and only then
// prints the block, so stdout stays empty when the job is refused.
int nginxCommand(QCommandLineParser& parser, const QStringList& args, QTextStream& out)
{
    parser.setApplicationDescription(QStringLiteral(
        "quillmoth-publish nginx --docroot DIR: prints an nginx server block serving the "
        "docroot as a release host: the manifests and their signatures with "
        "\"Cache-Control: no-cache\", ETag and the manifest's .gz for launchers that take "
        "gzip; every other file, a release's under its own url prefix, cached for a year. "
        "Put it in a file that nginx.conf includes within http { }."));
    parser.addOptions({
        {"docroot", "Required: the folder served (what manifest --copy-to laid out).", "dir"},
        {"server-name", "The host name the launchers ask for (default: _, any).", "name",
         QStringLiteral("_")},
        {"listen", "nginx's listen address (default: 443).", "address", QStringLiteral("443")},
        {"certificate", "The certificate chain, PEM (default: /etc/ssl/certs/<server name>.pem).",
         "file"},
        {"certificate-key", "Its private key (default: /etc/ssl/private/<server name>.key).",
         "file"},
        {"manifest", "The file name the launchers ask for (default: version.xml).", "name",
         QStringLiteral("version.xml")},
    });
    parser.process(args);
    if (parser.value("docroot").isEmpty())
        return usage(parser, QStringLiteral("--docroot is required"));
    TNginxJob job;
    job.serverName = parser.value("server-name");
    job.listen = parser.value("listen");
    // Used for the default certificate paths only, where "_" would make a poor file name: "_"
    // leads to /etc/ssl/certs/release-host.pem, and a server name host1 to
    // /etc/ssl/certs/host1.pem. job.serverName itself keeps the "_".
    const QString named = job.serverName == u"_" ? QStringLiteral("release-host") : job.serverName;
    // nginx reads a relative path from its own prefix, not from where this was run.
    const auto absolute = [](const QString& path) {
        return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    };
    job.docroot = absolute(parser.value("docroot"));
    // Certificate and key are settled separately: giving only one of them leaves the other at its
    // default under /etc/ssl.
    job.certificate = parser.isSet("certificate")
                          ? absolute(parser.value("certificate"))
                          : QStringLiteral("/etc/ssl/certs/%1.pem").arg(named);
    job.certificateKey = parser.isSet("certificate-key")
                             ? absolute(parser.value("certificate-key"))
                             : QStringLiteral("/etc/ssl/private/%1.key").arg(named);
    job.manifestName = parser.value("manifest");
    // Checked last, once every member has its final value. An empty text means there is no
    // problem; anything else is shown as a usage error.
    const QString problem = nginxJobProblem(job);
    if (!problem.isEmpty())
        return usage(parser, problem);
    out << nginxServerBlock(job);
    return 0;
}

} // namespace

// The second argument picks the command; its function registers its own options on the shared
// parser and does the work, and what it returns is the exit code.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QStringList args = app.arguments();
    // value(1) gives an empty string when no command was typed, which matches none of the names
    // below and ends at the usage text with exit code 2.
    const QString command = args.value(1);
    // The command's name has to go before parsing, or it would count as a positional argument:
    // "rollout 25" would then hold two of them and fail the check for exactly one. The program's
    // name stays in front, where process() expects it.
    if (args.size() > 1)
        args.removeAt(1);

    // Only --help is common to all commands. After a command it is handled by process(), which
    // lists that command's options; in place of a command no parsing happens and the text at the
    // end is printed.
    QCommandLineParser parser;
    parser.addHelpOption();
    if (command == u"manifest")
        return manifestCommand(parser, args, out);
    if (command == u"verify")
        return verifyCommand(parser, args, out);
    if (command == u"rollout")
        return rolloutCommand(parser, args, out);
    if (command == u"withdraw")
        return withdrawCommand(parser, args, out);
    if (command == u"keys")
        return keysCommand(parser, args, out);
    if (command == u"report")
        return reportCommand(parser, args, out);
    if (command == u"nginx")
        return nginxCommand(parser, args, out);
    QTextStream err(stderr);
    err << "Usage: quillmoth-publish manifest|verify|rollout|withdraw|keys|report|nginx [options]  "
           " "
           "(--help after one "
           "for its options)\n";
    // The text is the same either way, but asking for help counts as success, while a missing or
    // unknown command is an error for the calling script.
    return command == u"--help" || command == u"-h" ? 0 : 2;
}
