/*
 * Passes the process arguments unchanged to agent::run, whose result becomes the exit status.
 */
#include "main/startup.h"

int main(int argc, char** argv) {
  return agent::run(argc, argv);
}
