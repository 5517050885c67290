// libFuzzer target: the manifest reading on arbitrary bytes.
#include "Errors.h"
#include "VersionManifest.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    try {
        const TVersionManifest m = readVersionManifest(
            QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)),
            {QStringLiteral("Linux"), QStringLiteral("x86_64")});
        // What was accepted has a name and a target to fetch.
        for (const TFileEntry& f : m.files)
            if (f.Name.isNull() || f.Url.isNull())
                __builtin_trap();
        m.versionNumber();
    } catch (const Exception&) {
    }
    return 0;
}
