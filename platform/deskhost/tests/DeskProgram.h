// Where the build put the host program, for the tests that start it.  Its path is compiled into
// one file the build generates, so that no test file's compiled form holds the checkout's path
// and another clone's build reuses it.
#pragma once

extern const char kTavlendeskProgram[];

#define TAVLENDESK_PROGRAM kTavlendeskProgram
