#pragma once

#include <vorla-core/runtime.hpp>

namespace vorla::node {

// Builds the runtime, runs run_cli on it, writes the final report and
// returns the process's exit status.
int run_main(int argc, char** argv);

// Logging set-up, parse, dispatch; the process's only top-level task. Once
// the command is known, it sizes the runtime's threads to it.
core::Task<> run_cli(int argc, char** argv, core::Runtime& runtime);

}
