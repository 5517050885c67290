#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>
#include <variant>

// The update journal: written (twice, journal and copy) before the first old file moves, it
// tells a repair after a crash which state the switch leads to and which files it touches,
// so that the repair can finish the switch or undo it. The record of files staged in
// subfolders has the same format without a state.
//
// Format, one item a line: "quillmoth-update 2", "state <base64>", then "file 0|1 <name>"
// (1: an old file was there to keep), "folder <name>" (made by the update, parents first),
// "remove <name>" and "remove-folder <name>" (what goes once the state is recorded), each
// name base64-encoded; "end", and "sha256 <hex>" over every byte before it. Journals of
// earlier launchers ("quillmoth-update 1") carry no checksum and are still read.
struct TUpdateJournal {
    QByteArray state;
    QList<std::pair<QString, bool>> files; // name, whether an old file was there
    QStringList folders;                   // made by the update, parents before their subfolders
    // What goes once the state is recorded: files, then folders where empty.
    QStringList removed;
    QStringList removedFolders;
};

namespace UpdateJournal
{
// The SHA-256 (hex) that closes a journal or a kept copy's record.
QByteArray checksum(const QByteArray& body);
QByteArray bytes(const TUpdateJournal& journal);
// The journal as written, or why it cannot be trusted.
std::variant<TUpdateJournal, QString> parse(const QByteArray& bytes);
// A journal (or record) file as written, or why it cannot be trusted.
std::variant<TUpdateJournal, QString> readFile(const QString& path);
// The journal of `directory`, or its copy where the journal itself is missing or damaged;
// the journal's own reason is the one told when neither can be trusted. Besides being whole,
// a trusted journal names only files every package name could be, none of them in a folder
// that leads outside `directory`.
std::variant<TUpdateJournal, QString> readTrusted(const QString& directory);
} // namespace UpdateJournal

// Whether the folder `target` goes into leads outside `root` (the application folder's
// canonical path) once links are followed. A folder that does not exist fails later, when
// a file is made.
bool leadsOutside(const QString& root, const QString& target);
// Why a file in such a folder is refused.
QString outsideReason();
