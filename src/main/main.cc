// Dunmark: a local web administration page for a Joint Operations server.
#include "main/startup.h"

int main(int argc, char** argv) { return dmk::RunMain(argc, argv); }
