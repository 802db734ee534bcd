// A module whose constructor does not return: a thread that dlopens it stays inside dlopen,
// with the loader's lock held, for as long as the process lives. The test program it is
// loaded into defines the function (and is linked with its symbols exported).
extern "C" void mirv_test_dlopen_hold();

__attribute__((constructor)) static void hold_inside_dlopen() { mirv_test_dlopen_hold(); }
