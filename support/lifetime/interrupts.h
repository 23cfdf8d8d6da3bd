#pragma once

// The suite's answer to SIGINT, SIGTERM and SIGHUP: end everything under way
// (under_way.h), then die by the signal, so shells, CTest and CI see it.
namespace fdi {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts from then on, and starts a thread of their own. On the
// first of them, with the signals still blocked, it kills everything under way
// (kill_everything_under_way). Only then may a second SIGINT or SIGTERM end
// the process at once: while the interrupt waits for those processes to die
// and removes every registered home. A SIGHUP never cuts that short. Then it
// ends the process by the first signal. A signal ignored when this is called
// stays ignored. Call at the top of main,
// before any other thread exists.
void handle_interrupts();

// Returns at once unless an interrupt has begun, and then never: the process
// ends by the signal. For the end of main, so that a suite whose cases have
// all finished cannot exit normally while an interrupt cleans up.
void wait_out_interrupt();

}  // namespace fdi
