// The stand-in interpreter on its own: korvcmd "/C <command>".
#include "host_korvcmd.h"

int main(int argc, char** argv) { korvcmd::HostMain(argc, argv); }
