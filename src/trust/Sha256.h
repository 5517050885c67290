#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <optional>

// SHA-256 over bytes as they stream in.
class TSha256
{
public:
    TSha256();
    ~TSha256();
    TSha256(const TSha256&) = delete;
    TSha256& operator=(const TSha256&) = delete;

    void add(const char* data, qint64 size);
    // The 32-byte digest of everything added; the hash starts anew afterwards.
    QByteArray result();

    // The digest and size of a whole file; nothing when it cannot be read.
    struct TFileDigest {
        qint64 size = 0;
        QByteArray sha256;
    };
    static std::optional<TFileDigest> ofFile(const QString& path);
    // The 32-byte digest of `bytes`.
    static QByteArray of(const QByteArray& bytes);

private:
    struct TState;
    std::unique_ptr<TState> FState;
};
