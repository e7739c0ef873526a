// What the interpreter raised for the program inside a model call, told
// apart from what the callable raised itself: the program's own
// asynchronous exception (PyThreadState_SetAsyncExc, as thread-stopping
// libraries use), met at one of the interpreter's checks, or what one of the
// program's signal handlers raised there. Either is the program stopping the
// thread, not the callable failing, and ends a local run as Ctrl-C does.
#pragma once

#include <nanobind/nanobind.h>

#include <vector>

namespace korvex_py {

namespace nb = nanobind;

// Interpreter lock held, no exception set. Whether `exception` (an
// Exception) was raised for the program: by a handler that Python's signal
// table holds (any callable whose call runs Python code: a function, a
// bound method, a functools.partial, an object with __call__), run by the
// signal machinery (the frame of the code its call runs first is in the
// traceback, called from the frame the machinery interrupted at one of the
// interpreter's checks: at a check that is not a call nothing else can
// have called it; at a call, the handler's frame parameter, unless its code
// let it go, holds a frame, where the same handler called by the policy is
// given what the policy chose, None as a rule, and is the policy's; one
// handed a frame counts only with a delivery of its signal noted, where the
// run notes them), or
// asynchronously. Python raises an asynchronous exception as a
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

// Interpreter lock held, no exception set: whether the calling thread's
// Python code stands at a loop's jump back that the range of the `try`
// around it leaves out, while the instruction before it is inside (CPython
// 3.13.0 compiles a `while` loop's last jump so): an exception raised there
// would pass that `try`'s handlers. Runs no Python code.
bool at_a_jump_past_its_handler();

// Interpreter lock held, no exception set: the signals whose handler in
// Python's signal table is a callable whose call runs no Python code of its
// own (a C function such as operator.getitem). What one of those raises
// leaves no frame of the handler's to tell it by: the run watches their
// deliveries instead (PredictDeadline), and `raised_for_program` asks it.
std::vector<int> signals_with_native_handlers();

// Set by the local run on the main thread that watches the deliveries of
// the signals above: whether one of them was delivered during its latest
// predict call. Null where no run watches.
extern bool (*g_native_handler_delivered)();

// Interpreter lock held, no exception set: the signals whose handler in
// Python's signal table runs Python code of its own (those
// `raised_for_program` and `inside_signal_handler` find on the stack).
std::vector<int> signals_with_python_handlers();

// Set by the local run on the main thread that watches the deliveries of
// the signals above too: for `number`, 1 where one was delivered during its
// latest predict call (or just before it), 0 where none was, -1 where they
// are not noted (the run does not watch that signal, or the program has set
// its action since). A handler frame that only the policy's own call could
// also have made (one standing at a call, handed a frame) counts as the
// machinery's only where a delivery was noted or none could be. Null where
// no run watches.
extern int (*g_handler_delivered)(int number);

// Interpreter lock held: makes what the two above read, the interpreter's
// checks included (imports run Python code, so this is done before anything
// is borrowed, not inside a signal handler's turn). Raises what an import
// raised (a signal handler of the program's may run there).
void prepare_program_raise();

}  // namespace korvex_py
