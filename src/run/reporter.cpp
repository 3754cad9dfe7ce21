#include "run/reporter.h"

#include <string>

#include "run/console.h"

// The entry goes first: a user who sees the console line finds it already in the log.
void Reporter::reportError(std::string_view text) {
  log_.logError(text);
  counters_.countError();
}

void Reporter::reportListFailure(std::string_view text) {
  reportError(text);
  printLine(text);
}

void Reporter::reportTimeout(std::string_view maskedLine) {
  log_.logError("timed out: " + std::string(maskedLine));
  counters_.countTimeout();
  printLine("Aborting " + std::string(maskedLine));
}
