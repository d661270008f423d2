// entry.h: the program's start: main's steps and the run step that reads the
// default configuration file, parses the command line and answers help and
// version requests.
#pragma once

struct RunOptions;

// Everything main does; returns the exit status.
int tool_main(int argc, char **argv);
// Reads the default configuration, parses the arguments, answers help,
// manual, version and engine requests and finishes the sections.
int tool_run(RunOptions *run, int argc, char **argv);
// The exit status for a failed parse.
int option_result_exit_status(int result);
