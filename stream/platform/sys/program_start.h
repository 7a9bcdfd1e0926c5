// What both programs do first thing in main, before any thread starts: a
// write to a peer that has gone must fail with EPIPE rather than end the
// process, the signals that ask for an orderly stop go to one waiting thread
// only, and no exception escapes main.
//
// Thread-safety: ignoreBrokenPipes() and blockStopSignals() change
// process-wide state (the signal disposition, the calling thread's mask);
// call them from the starting thread before any other thread exists.
#pragma once

#include <signal.h>

#include <functional>
#include <string_view>

namespace tq {

// Ignores SIGPIPE for the whole process. Sockets written with splice (which
// cannot ask for no signal) then fail with EPIPE, ending only their own
// transfer. Child processes started by the process runner get the default
// action back.
void ignoreBrokenPipes();

// The signals that ask for an orderly stop: SIGINT, SIGTERM and SIGHUP
// (nothing re-reads configuration, so a hang-up has nothing to reload).
// A process started with SIGHUP ignored (nohup) keeps ignoring it: SIGHUP
// is then left out, since a blocked signal is kept pending even when
// ignored, and sigwait would take it as a stop.
sigset_t stopSignals();

// Blocks stopSignals() in the calling thread, so every thread started later
// inherits the block and only a thread waiting for them with sigwait takes
// them. Returns the set.
sigset_t blockStopSignals();

// Runs `body` and returns its exit status. An exception escaping it ends the
// process with one log line ("program: what") and exit status 1, as any
// fatal stop does.
int runGuarded(std::string_view program, const std::function<int()>& body);

}  // namespace tq
