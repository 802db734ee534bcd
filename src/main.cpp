/*
 * Hands control to run(), which ends the process with its own exit code.
 */
#include "shell/startup.hpp"

int main() {
    mirv::run();
    return 0;
}
