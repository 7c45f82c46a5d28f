/*
 * Passes the command line to Execute; returning from it gives exit status 0.
 */
#include "cmd/root.h"

int main(int argc, char** argv) { vq::cmd::Execute(argc, argv); }
