#pragma once

#include "WindowMain.h"

#include <QString>

// The window's entry point. Where the window is a library of its own (Linux), it is loaded
// now, with the widget libraries it needs; null with `error` set when it cannot be.
TWindowMain loadWindow(QString& error);
