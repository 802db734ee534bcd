#pragma once
// Every thread of the process, asked for itself: whether it runs with an alternate signal stack
// (the crash log can record a stack overflow only there), and whether the program's own code
// started it. Only the tests and the automation build ask (nothing in the program users run
// calls it).

#include <string>
#include <vector>

namespace mirv {

struct thread_answer {
    long id = 0;            // the kernel's thread id
    std::string name;       // as the kernel names it
    bool answered = false;  // false: the thread blocks the question's signal (it was not asked)
    bool alternate_stack = false;
    // Started by the program's own code: the thread's outermost frame outside the C and C++
    // runtimes (its start routine, or the body std::thread runs) lies in the program's executable.
    bool programs = false;
    std::string started_in;  // that frame's module ("" when the frames did not reach it)
};

// The threads alive now, each answering from inside a handler of a real-time signal that is
// borrowed for the question. A thread that does not answer while it could is waited for: a
// question of every thread waits on the slowest.
std::vector<thread_answer> ask_every_thread();

}  // namespace mirv
