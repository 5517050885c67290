// libFuzzer target: the manifest reading on arbitrary bytes.
#include "Errors.h"
#include "VersionManifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QVector<TFileEntry> files;
    QStringList params;
    std::int32_t version = 0;
    QString command;
    int counted = -1;
    TManifestFields fields{files, params, version, command, [&](int n) { counted = n; }};
    try {
        readVersionManifest(QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)),
                            {QStringLiteral("Linux"), QStringLiteral("x86_64")}, fields);
    } catch (const Exception&) {
    }
    if (counted >= 0 && counted != files.size())
        __builtin_trap();
    return 0;
}
