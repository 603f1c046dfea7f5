#include "launcher/entry.h"

int main(int argc, char** argv) { return harbrook::launcher::main(argc, argv); }
