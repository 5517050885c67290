// libFuzzer target: reading a state file, and writing back what was read, which must read
// back the same.
#include "Errors.h"
#include "StateFile.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TInstallationState state;
    try {
        state = parseStateDocument(
            QByteArray::fromRawData(reinterpret_cast<const char*>(data), qsizetype(size)),
            QStringLiteral("state.xml"));
    } catch (const Exception&) {
        return 0;
    }
    QByteArray written;
    try {
        written = stateDocument(state.versionCode, state.runCommand, state.params);
    } catch (const EFileError&) {
        return 0; // a control character that the format cannot hold
    }
    // These do not round-trip, by the format's rules; nor does a lone surrogate (which a
    // document in an odd declared encoding can decode to): UTF-8 cannot hold it.
    auto keeps = [](const QString& s) {
        return !s.trimmed().isEmpty() && !s.contains(u'\r') && s.isValidUtf16();
    };
    if (!keeps(state.runCommand))
        return 0;
    for (const QString& p : state.params)
        if (!keeps(p))
            return 0;
    const TInstallationState again = parseStateDocument(written, QStringLiteral("state.xml"));
    if (again.versionCode != state.versionCode || again.runCommand != state.runCommand ||
        again.params != state.params)
        __builtin_trap();
    return 0;
}
