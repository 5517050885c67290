#pragma once

#include <QFile>
#include <QMap>
#include <QStringList>
#include <QTemporaryDir>

// A temporary application folder for one whole run, and what a test reads of it.
class TRunFolder
{
public:
    QString dir() const { return FDir.path(); }
    QString path(const QString& name) const { return FDir.filePath(name); }
    void write(const QString& name, const QByteArray& bytes) const;
    QByteArray read(const QString& name) const;
    bool exists(const QString& name) const { return QFile::exists(path(name)); }
    // Places the recording stand-in application as `name`.
    void placeRecorder(const QString& name) const;
    // How the stand-in called `name` was started: working directory, then its arguments;
    // waits for it to appear.
    QStringList started(const QString& name, int timeoutMs = 10000) const;
    QStringList logFiles() const;
    // Every file and folder below the application folder with its bytes ("<dir>" for a
    // folder, "<link …>" for a link), log files and the stand-in's records left out.
    QMap<QString, QByteArray> snapshot() const;

private:
    QTemporaryDir FDir;
};
