#pragma once

#include "EngineEnvironment.h"

// What the executable hands the window when it starts one.
struct TWindowStart {
    TEngineEnvironment environment; // the clock, the settings, the test hook
    QString unknownFolder;          // why the folder cannot be told; empty when it can
};

// The launcher with its window: builds it hidden with its tray icon and guard, runs
// FormCreate, then the event loop until a close request finds the launcher allowed to end.
// Returns the exit code.
extern "C" int quillmothWindowMain(int& argc, char** argv, const TWindowStart& start);
using TWindowMain = int (*)(int& argc, char** argv, const TWindowStart& start);
