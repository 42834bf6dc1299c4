// SPDX-License-Identifier: GPL-2.0-or-later
// Holding every signal another program can send, so that a run that has begun to write
// reaches its end.
#pragma once

namespace kestrovane {

// Holds, until the process ends, every signal but SIGKILL and SIGSTOP, which nothing can
// hold. A fault of the process itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL from the CPU) still
// ends it: Linux delivers such a fault even while it is held, with its default action. Only
// the same signals sent by others are held. False when the kernel refuses the mask.
bool hold_signals();

} // namespace kestrovane
