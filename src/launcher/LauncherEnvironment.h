#pragma once

#include "EngineEnvironment.h"

class IMessageBoxes;
class IProcessStarter;

// What the window needs of the world beyond what its engine needs: a test hands in its own.
struct TLauncherEnvironment : TEngineEnvironment {
    QStringList parameters; // this start's command-line parameters
    QString guardIdentity;  // single-instance identity; empty: no guard
    IMessageBoxes* messageBoxes = nullptr;
    IProcessStarter* processStarter = nullptr;
};
