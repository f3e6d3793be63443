// The signals a user or a system sends to end a program (SIGINT, SIGTERM, SIGHUP, SIGQUIT), taken
// on a host thread of their own instead of in a handler. A handler may only make
// async-signal-safe calls, so it cannot finish a trace or a UART log; a thread can run the same
// end of the run as a failed expectation or a timeout, so that a run a signal ends keeps its
// outputs whole up to that moment.
#pragma once

namespace sim {

// What the first ending signal does once a run has started (the runner ends the run by it). It
// runs on a thread of its own, so that a second signal is still taken while it works.
using SignalEnd = void (*)(int number);

// Blocks the ending signals in the calling thread, and so in every thread it starts from now on,
// and starts the thread that waits for them. Call it before any other thread starts: a thread
// that has them unblocked would take them in the old way. Until set_signal_end names what to
// do, a signal runs the exit cleanup steps and ends the process by the signal at once. A
// signal the process was started with ignored (nohup's SIGHUP) is left as it was.
void watch_ending_signals();
void set_signal_end(SignalEnd end);

// The run has begun to end (on its own, or by a signal): a signal from now on ends the process
// at once, so that an ending held up by an output cannot hold the user's signal up too.
void run_is_ending();

// "SIGINT", "SIGTERM", ... for the ending signals; "signal N" for any other.
const char* ending_signal_name(int number, char (&buffer)[16]);

} // namespace sim
