// The stand-in interpreter on its own: korvcmd "/C <command>".
#include "host_korvcmd.h"
#include "korvcmd_token.h"
#include "linked_note.h"

// The note that tells korvanus this file is the korvcmd of its build. A
// note section: the linker keeps it and puts it among the first ones,
// right after the headers.
[[gnu::section(".note.korvcmd"), gnu::used, gnu::retain, gnu::aligned(4)]]
const host::LinkedNote kLinkedNote = {.token = KORVCMD_TOKEN};

int main(int argc, char** argv) { korvcmd::HostMain(argc, argv); }
