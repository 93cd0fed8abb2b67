#pragma once

// A program started with standard input, output or error closed ("wavecloud 2>&-") would have
// the next file or connection it opens take that descriptor: the X connection as descriptor 2
// gets every warning written into its stream, and the program hangs waiting for a reply that
// never comes. Each of the three that is closed is opened on /dev/null instead, before the
// program opens anything else.
void OpenClosedStandardStreams();
