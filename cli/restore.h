#pragma once
// The restore and preview commands. usage prints a usage error and returns
// its exit code.
#include <string>

#include "cli/cli.h"

// quillmarsh restore SOURCE DEST [settings] (--all | N...)
int restorecommand(int argc, char** argv, int (*usage)(const std::string&));
// quillmarsh preview SOURCE DEST [settings] N [--open]
int previewcommand(int argc, char** argv, int (*usage)(const std::string&));

// Hands path to the desktop's viewer for its type (xdg-open).
int openviewer(const std::string& path);
