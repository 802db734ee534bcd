#include "lib/startup.hpp"

int main() {
    mirv::run();
    return 0;
}
