// The XPC stand-in's part of the program's end.
#pragma once

namespace ns::xpc {

// Invalidates every live listener and connection (pending calls end with 4099: synchronous ones
// before this returns), stops the I/O loop and joins its thread. Afterwards listeners do not resume
// and connections do not connect (4099). The I/O thread's start registers it with the program's end
// (lifetime::Stage::xpc); idempotent.
void endAll();
// Registers endAll with the program's end before the I/O thread exists (a call held for a job's listener
// waits off the caller's thread and must be released by the end); idempotent.
void endWithProgram();

}  // namespace ns::xpc
