// What the interpreter raised for the program inside a model call, told
// apart from what the callable raised itself: the program's own
// asynchronous exception (PyThreadState_SetAsyncExc, as thread-stopping
// libraries use), met at one of the interpreter's checks, or what one of the
// program's signal handlers raised there. Either is the program stopping the
// thread, not the callable failing, and ends a local run as Ctrl-C does.
#pragma once

#include <nanobind/nanobind.h>

namespace korvex_py {

namespace nb = nanobind;

// Interpreter lock held, no exception set. Whether `exception` (an
// Exception) was raised for the program: by a Python function that Python's
// signal table holds, run by the signal machinery (its frame is in the
// traceback, called with the signal's number and the frame it interrupted,
// which is its caller: the same function called by the policy is the
// policy's), or asynchronously. Python raises an asynchronous exception as a
// bare instance of the class the program gave, at a check (a function's
// entry, a jump back, the return of a call, as the running interpreter's
// opcode tables name them), not at a `raise`; a class of the program's own
// is looked for, since a C function may raise one of Python's built-in ones
// bare at a call (StopIteration, MemoryError). C code raising a bare
// instance of another class at a call looks the same, and counts. Runs no
// Python code.
bool raised_for_program(nb::handle exception);

// Interpreter lock held, no exception set: whether one of the program's
// handlers, run by the signal machinery as above, is on the calling thread's
// stack (here or below). Runs no Python code.
bool inside_signal_handler();

// Interpreter lock held: makes what the two above read, the interpreter's
// checks included (imports and the tables' reading run Python code, so this
// is done before anything is borrowed, not inside a signal handler's turn).
void prepare_program_raise();

}  // namespace korvex_py
