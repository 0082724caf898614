// The window tests' entry: a private X server (Xvfb, or the offscreen
// platform without it), one QApplication for all tests, private settings.
#include "XvfbQtMain.h"

int main(int argc, char** argv) { return qhtest::RunXvfbQtTests(argc, argv, "pellow"); }
