#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <optional>

// What an install folder keeps of its own choices, in "quillmoth-update.settings": the
// channel it follows, the number it drew once for staged rollouts, and the versions it
// went back from (never offered again). One "key=value" per line; lines this launcher does
// not know are kept as they are.
struct TFolderSettings {
    QString channel = QStringLiteral("stable");
    std::optional<int> bucket; // 0 to 99
    QList<qint32> skipped;
    QList<QByteArray> unknownLines;

    // Never fails: a value that cannot be read is dropped (a channel name that is not one
    // reads as "stable"), and so is a last line cut short; `damaged` says so.
    static TFolderSettings parse(const QByteArray& bytes, bool* damaged = nullptr);
    QByteArray toBytes() const;
};

// Channel names: lower-case letters, digits and "-", 1 to 64 of them.
bool validChannelName(const QString& name);

// The manifest's request target for `channel`: the version URI itself for "stable", else
// "channels/<channel>/" and the version URI's file name, in the version URI's folder.
QString channelVersionUri(const QString& versionUri, const QString& channel);

// Whether an update to a newer version is offered to the folder whose rollout number is
// `bucket`, for a manifest whose rollout is `percent` (absent: everyone).
inline bool inRollout(int bucket, std::optional<int> percent)
{
    return bucket < percent.value_or(100);
}
