#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

// A signature file with its trusted comment changed and its signatures left as they were.
inline QByteArray withTrustedComment(const QByteArray& signature, const QByteArray& comment)
{
    QList<QByteArray> lines = signature.split('\n');
    lines[2] = "trusted comment: " + comment;
    return lines.join('\n');
}

// Keys and signatures made by the real minisign tool in a temporary folder.
class TMinisignKeys
{
public:
    // Makes a password-less key pair `name` (name.pub, name.key).
    bool generate(const QString& name)
    {
        return minisign({"-G", "-W", "-p", path(name + ".pub"), "-s", path(name + ".key")});
    }
    // The base64 key line of `name`.pub, as a build's trusted keys hold it.
    QByteArray publicKeyLine(const QString& name) const
    {
        QFile f(path(name + ".pub"));
        f.open(QIODevice::ReadOnly);
        return f.readAll().split('\n').value(1).trimmed();
    }
    // Signs `message` with key `name`; legacy signs the bytes themselves, else their prehash.
    QByteArray sign(const QString& name, const QByteArray& message, bool legacy = false,
                    const QString& trustedComment = {})
    {
        QFile m(path("message"));
        m.open(QIODevice::WriteOnly | QIODevice::Truncate);
        m.write(message);
        m.close();
        QFile::remove(path("message.minisig"));
        QStringList args{"-S", "-s", path(name + ".key"), "-m", path("message")};
        if (legacy)
            args << "-l";
        if (!trustedComment.isEmpty())
            args << "-t" << trustedComment;
        if (!minisign(args))
            return {};
        QFile s(path("message.minisig"));
        s.open(QIODevice::ReadOnly);
        return s.readAll();
    }
    QString path(const QString& name) const { return FDir.filePath(name); }

    static bool minisign(const QStringList& args)
    {
        QProcess p;
        p.setStandardInputFile(QProcess::nullDevice());
        p.start("minisign", args);
        return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
               p.exitCode() == 0;
    }

private:
    QTemporaryDir FDir;
};
