/*
 * Hands the process's arguments to kestrin_main, which runs the whole client.
 */
#include "core/startup.h"

int main(int argc, char** argv) { kestrin_main(argc, argv); }
