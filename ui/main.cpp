#include "ui/window.h"

// Program entry point: wWinMain does nothing but call start.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { start(); }
