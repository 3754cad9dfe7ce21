// The run as a whole: options, the listing of the working directory, the error log, the list
// tasks (at most pageThreads at once, taken in listing order), the stop signals and the closing
// summary. Start here to read the program: runPagetrove calls everything else.
#pragma once

// Runs the program in the current directory and returns the exit status: 0 after the summary or
// the version line, 1 after a fatal start-up message, after a version line that could not be
// written, or after a run whose standard output or log could not be written (each said once on
// standard error after the summary: "error writing standard output: write /dev/stdout:
// <reason>", "error writing the log: <n> of <m> entries not written: write pagetrove.log:
// <reason>"), 2 after an option error or the usage text, and 128 + the signal (129, 130, 143)
// after the summary of a run stopped by SIGHUP, SIGINT or SIGTERM (those lines are said then
// too). The first such signal stops the run: no list or line is started any more, every list
// that did not end is reported as "interrupted: <list>" (printed, logged, counted) and leaves no
// directory or partial archive; a second SIGINT or SIGTERM ends the process at once, a later
// SIGHUP does nothing. A SIGHUP ignored when the process started (nohup) stays ignored. Call
// once at a time: the signal handlers are the process's own while it runs.
int runPagetrove(int argc, const char* const* argv);

