/*
 * Entry point: run_main's result becomes the process exit status.
 */
#include "vorla/cli/run_cli.hpp"

int main(int argc, char** argv)
{
    return vorla::node::run_main(argc, argv);
}
