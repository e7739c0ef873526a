#include "korvex_py/model/predict_deadline.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "korvex/process_fork.hpp"
#include "korvex_base/thread_name.hpp"
#include "korvex_py/model/caller_run.hpp"
#include "korvex_py/model/program_raise.hpp"
#include "korvex_py/support/interpreter_exit.hpp"
#include "korvex_py/support/py_support.hpp"
#include "korvex_py/support/python_gate.hpp"

namespace korvex_py {

namespace {

// A real-time signal nothing else in the process is expected to use; the
// handler is installed only where the program left the signal alone.
int deadline_signal() { return SIGRTMAX - 2; }

// Whether the calling thread blocks `number`: the program then keeps its
// deliveries for itself (or for a sigwait of its own), and one sent to run
// the handler would stay pending, to act by whatever the program makes of
// the signal once it unblocks it.
bool blocked_here(int number) {
  sigset_t mask;
  if (pthread_sigmask(SIG_BLOCK, nullptr, &mask) != 0) return true;
  return sigismember(&mask, number) == 1;
}

// Whether `number` is in a mask of a thread of the process, read from its
// status (`field` is a line holding a hexadecimal mask whose bit n - 1 is
// signal n); `unknown` where it cannot be read.
bool in_thread_mask(pid_t thread_id, const char* field, int number, bool unknown) {
  const std::string path = fmt::format("/proc/self/task/{}/status", thread_id);
  std::FILE* status = std::fopen(path.c_str(), "re");
  if (!status) return unknown;
  const std::string format = fmt::format("{}: %llx", field);
  bool in = unknown;
  char line[256];
  while (std::fgets(line, sizeof line, status)) {
    unsigned long long mask = 0;
    if (std::sscanf(line, format.c_str(), &mask) == 1) {
      in = number < 1 || number > 64 ? unknown : ((mask >> (number - 1)) & 1ULL) != 0;
      break;
    }
  }
  std::fclose(status);
  return in;
}

// Whether another thread of the process blocks `number`; unknown counts as
// blocked.
bool blocked_on(pid_t thread_id, int number) { return in_thread_mask(thread_id, "SigBlk", number, true); }

// Whether a delivery of `number` waits in the thread's own queue (sent to the
// thread, not to the process); unknown counts as none.
bool pending_on(pid_t thread_id, int number) { return in_thread_mask(thread_id, "SigPnd", number, false); }

bool is_default(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// More rounds than there are signals: each round runs the handlers due, and
// one that raises leaves the later ones for the next round.
constexpr int kHandlerRounds = 72;

// How long a sent signal has to run our handler before the deadline comes
// asynchronously instead (the thread blocks the signal, or holds it in a
// handler of the program's, or the program took the signal over).
constexpr std::chrono::milliseconds kSignalGrace{50};
// How often the thread's queue is looked at for ours within the grace.
constexpr std::chrono::milliseconds kStuckLook{1};

// How often a policy that swallowed the TimeoutError is interrupted again.
constexpr std::chrono::seconds kInterruptAgain{1};
// How soon the deadline looks again at a thread it found inside a trace or
// profile function (where nothing can wait for the function to return).
constexpr std::chrono::milliseconds kHookLook{2};
// How long the code a thread runs stays watched for it before the watch is
// set again (see interrupt_asynchronously).
constexpr std::chrono::milliseconds kArmedAgain{20};

// `name` of `object`, or null (no exception left set).
nb::object attr_of(nb::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (!value) PyErr_Clear();
  return nb::steal(value);
}

#if defined(Py_LIMITED_API)

// Whether `frame` is a trace or profile function's as the interpreter calls
// one: with the frame it reports on, which is its caller's, and the event's
// name, next to each other among its positional arguments (a bound method's
// instance and a *args tuple included).
bool called_as_hook(nb::handle frame) {
  nb::object back = attr_of(frame, "f_back");
  nb::object code = attr_of(frame, "f_code");
  if (!back.is_valid() || back.is_none() || !code.is_valid()) return false;
  nb::object count = attr_of(code, "co_argcount");
  nb::object flags = attr_of(code, "co_flags");
  nb::object kwonly = attr_of(code, "co_kwonlyargcount");
  nb::object names = attr_of(code, "co_varnames");
  if (!count.is_valid() || !flags.is_valid() || !kwonly.is_valid() || !names.is_valid() ||
      !PyTuple_Check(names.ptr())) {
    return false;
  }
  const long named = PyLong_AsLong(count.ptr());
  const long varargs = PyLong_AsLong(flags.ptr()) & 0x04;  // CO_VARARGS, the same in every version
  const long keyword_only = PyLong_AsLong(kwonly.ptr());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (named + (varargs ? 2 : 0) < 2) return false;
  nb::object locals = attr_of(frame, "f_locals");
  if (!locals.is_valid()) return false;
  auto local = [&](long slot) -> nb::object {
    if (slot >= PyTuple_Size(names.ptr())) return {};
    PyObject* value = PyObject_GetItem(locals.ptr(), PyTuple_GetItem(names.ptr(), slot));
    if (!value) PyErr_Clear();
    return nb::steal(value);
  };
  std::vector<nb::object> given;
  for (long slot = 0; slot < named && slot < 4; ++slot) given.push_back(local(slot));
  if (varargs) {
    nb::object rest = local(named + keyword_only);
    if (rest.is_valid() && PyTuple_Check(rest.ptr())) {
      for (Py_ssize_t i = 0; i < PyTuple_Size(rest.ptr()) && i < 4; ++i) {
        given.push_back(nb::borrow(PyTuple_GetItem(rest.ptr(), i)));
      }
    }
  }
  static constexpr const char* kEvents[] = {"call", "line", "return", "exception", "opcode",
                                            "c_call", "c_return", "c_exception"};
  for (std::size_t i = 0; i + 1 < given.size(); ++i) {
    if (!given[i].is_valid() || !given[i].is(back) || !given[i + 1].is_valid()) continue;
    if (!PyUnicode_Check(given[i + 1].ptr())) continue;
    for (const char* event : kEvents) {
      if (PyUnicode_CompareWithASCIIString(given[i + 1].ptr(), event) == 0) return true;
    }
  }
  return false;
}
#endif

// The frame the thread `ident` runs, or none; may raise.
nb::object running_frame_raising(unsigned long ident) {
  if (ident == PyThread_get_thread_ident()) return nb::borrow(reinterpret_cast<PyObject*>(PyEval_GetFrame()));
  nb::dict frames = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("_current_frames")());
  nb::object key = nb::int_(ident);
  if (frames.contains(key)) return frames[key];
  return {};
}

// The same, no exception left set.
nb::object running_frame(unsigned long ident) {
  CapturedPyError was = CapturedPyError::fetch();
  nb::object frame;
  try {
    frame = running_frame_raising(ident);
  } catch (nb::python_error&) {
    frame = nb::object();
  }
  was.restore();
  return frame;
}

// An asyncio event loop the thread `ident` runs (a frame of asyncio's own
// BaseEventLoop._run_once on its stack, the loop running on that thread)
// may sleep in its selector until an event comes, which it may wait for in
// vain: a TimeoutError the thread met inside one of the loop's callbacks
// (a policy's, or asyncio's own call_soon in a Task's step) is logged by
// asyncio ("Exception in callback ..."), which goes on, and the Task that
// was to wake it never is. Neither the TimeoutError set for the thread nor a
// queued interrupt reaches a thread asleep there. It is woken as
// call_soon_threadsafe wakes it, by a byte written to its self-pipe, with no
// Python code run here: back from the selector, the thread meets what is
// due for it in the loop's own code, outside every callback, and it leaves
// the loop. A loop of another kind (not asyncio's selector loop) is left
// alone. Interpreter lock held (the loop's self-pipe cannot be closed
// meanwhile); no exception left set.
void wake_event_loop_of(unsigned long ident) {
  PyObject* base_events = PyDict_GetItemString(PyImport_GetModuleDict(), "asyncio.base_events");
  if (!base_events) return;
  CapturedPyError was = CapturedPyError::fetch();
  try {
    nb::object base = attr_of(base_events, "BaseEventLoop");
    nb::object run_once = base.is_valid() ? attr_of(base, "_run_once") : nb::object();
    nb::object run_once_code = run_once.is_valid() ? attr_of(run_once, "__code__") : nb::object();
    nb::object frame = run_once_code.is_valid() ? running_frame_raising(ident) : nb::object();
    for (int depth = 0; depth < 4096 && frame.is_valid() && !frame.is_none(); ++depth) {
      nb::object code = attr_of(frame, "f_code");
      if (!code.is(run_once_code)) {
        frame = attr_of(frame, "f_back");
        continue;
      }
      nb::object locals = attr_of(frame, "f_locals");
      PyObject* found = locals.is_valid() ? PyObject_GetItem(locals.ptr(), nb::str("self").ptr()) : nullptr;
      if (!found) PyErr_Clear();
      nb::object loop = nb::steal(found);
      nb::object thread = loop.is_valid() ? attr_of(loop, "_thread_id") : nb::object();
      nb::object csock = loop.is_valid() ? attr_of(loop, "_csock") : nb::object();
      if (!thread.is_valid() || !PyLong_Check(thread.ptr()) || PyLong_AsUnsignedLong(thread.ptr()) != ident ||
          !csock.is_valid() || csock.is_none()) {
        break;
      }
      PyObject* number = PyObject_CallMethod(csock.ptr(), "fileno", nullptr);
      const long fd = number && PyLong_Check(number) ? PyLong_AsLong(number) : -1;
      Py_XDECREF(number);
      if (fd >= 0 && fd <= INT_MAX) {
        const char byte = '\0';
        (void)::send(static_cast<int>(fd), &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      }
      break;
    }
  } catch (nb::python_error&) {
  }
  PyErr_Clear();
  was.restore();
}

// Whether the thread `ident` (the calling one, or another, read under the
// interpreter lock) is running a trace or profile function. Python takes a
// trace or profile function that raises away, so the deadline's
// TimeoutError never lands there while one runs. The interpreter counts
// their depth as it calls them; the stable ABI does not show that count, and
// there the thread's stack is read instead: a function called as the
// interpreter calls a hook, anywhere on it (a debugger's prompt, called from
// its trace function, included).
#if defined(Py_LIMITED_API)

// The innermost frame of a trace or profile function on the thread `ident`,
// or none.
nb::object hook_frame(unsigned long ident) {
  CapturedPyError was = CapturedPyError::fetch();
  nb::object found;
  try {
    nb::object frame = running_frame_raising(ident);
    for (int depth = 0; !found.is_valid() && depth < 4096 && frame.is_valid() && !frame.is_none(); ++depth) {
      if (called_as_hook(frame)) found = frame;
      frame = attr_of(frame, "f_back");
    }
  } catch (nb::python_error&) {
    found = nb::object();
  }
  was.restore();
  return found;
}
#endif

bool in_program_hook([[maybe_unused]] PyThreadState* state, [[maybe_unused]] unsigned long ident) {
#if !defined(Py_LIMITED_API)
  return state->tracing > 0;
#else
  return hook_frame(ident).is_valid();
#endif
}

#if defined(Py_LIMITED_API)
// The run armed to meet its thread back from a trace or profile function
// (see PredictDeadline::arm_past), under the interpreter lock.
PredictDeadline* g_armed = nullptr;

// sys.monitoring's INSTRUCTION callback of the tool armed: the interpreter
// calls it outside trace and profile functions only.
nb::object on_armed_instruction(nb::handle, nb::handle) {
  if (PredictDeadline* armed = g_armed) armed->past_hook_met();
  return nb::none();
}
#endif

bool on_main_thread() {
  nb::object threading = nb::module_::import_("threading");
  // threading's own record, read where it keeps it: main_thread() and
  // `ident` are Python code, which the program's tracer and profiler would
  // see (called, where that record is not there, with them held off).
  nb::object ident;
  nb::object main = nb::getattr(threading, "_main_thread", nb::none());
  if (!main.is_none()) ident = nb::getattr(main, "_ident", nb::none());
  if (!ident.is_valid() || ident.is_none()) {
    const OwnCodeUntraced untraced;
    ident = threading.attr("main_thread")().attr("ident");
  }
  return !ident.is_none() && nb::cast<unsigned long>(ident) == PyThread_get_thread_ident();
}

// The Python-level handler: raises only inside a predict call past its limit,
// so a signal arriving once the call has returned is dropped.
void on_deadline_signal(nb::handle, nb::handle) {
  CallerRun* run = CallerRun::here();
  if (PredictDeadline* deadline = run ? run->deadline() : nullptr) deadline->handler_ran();
}

// Made once and kept for the life of the process, under the interpreter lock
// (not a function-local static: making them runs Python code, which may let
// the lock go to a thread that would then wait on the static's guard).
PyObject* g_handler = nullptr;
PyObject* g_taker = nullptr;

// Our handler, one object for every run: the table still holding it after a
// run is ours, inert, and a later run may borrow the signal again.
nb::handle deadline_handler() {
  if (!g_handler) {
    nb::object made = nb::cpp_function(&on_deadline_signal, nb::name("korvex_predict_deadline_handler"));
    if (!g_handler) g_handler = made.release().ptr();
  }
  return g_handler;
}

// A Python function that does nothing but pass the interpreter's checks (at
// its entry and at a jump back): a pending asynchronous exception is raised
// there, and the interpreter unsets its flag as it takes it.
constexpr const char* kTakerSource =
    "def take_pending_exception():\n"
    "    for _ in (0, 0):\n"
    "        pass\n";

nb::handle pending_taker() {
  if (!g_taker) {
    // Made from its code, compiled, with no Python code run (the module's
    // code that `exec` would run shows in the program's tracer and profiler).
    nb::object builtins = nb::module_::import_("builtins");
    nb::dict scope;
    scope["__builtins__"] = builtins;
    nb::object module = builtins.attr("compile")(kTakerSource, "<korvex>", "exec");
    nb::object code;
    for (nb::handle constant : nb::tuple(module.attr("co_consts"))) {
      if (nb::hasattr(constant, "co_code")) code = nb::borrow(constant);
    }
    if (!code.is_valid()) throw nb::type_error("the pending exception taker's code was not compiled");
    nb::object made = nb::module_::import_("types").attr("FunctionType")(code, scope);
    if (!g_taker) g_taker = made.release().ptr();
  }
  return g_taker;
}

// Whether the exception pending is an asynchronous one, raised bare by the
// interpreter in the taker's own frame; what a signal handler run there
// raises carries a message or the handler's frame. Leaves the exception
// pending.
bool taker_raised_asynchronous() {
  CapturedPyError raised = CapturedPyError::fetch();
  bool ours = false;
  try {
    nb::object exception = raised.exception();
    ours = exception.is_valid() && PyObject_Length(nb::object(exception.attr("args")).ptr()) == 0;
    if (ours) {
      nb::object code = pending_taker().attr("__code__");
      nb::object tb = nb::steal(PyException_GetTraceback(exception.ptr()));
      for (; ours && tb.is_valid() && !tb.is_none(); tb = tb.attr("tb_next")) {
        ours = tb.attr("tb_frame").attr("f_code").is(code);
      }
    }
  } catch (nb::python_error&) {
    ours = false;
  }
  raised.restore();
  return ours;
}

// The deadline of the local run the calling thread drives, if any: where
// the interpreter makes the TimeoutError set for the thread asynchronously,
// that run's is made.
thread_local PredictDeadline* t_deadline = nullptr;

// Made once and kept for the life of the process, under the interpreter
// lock, like the handler above.
PyObject* g_timeout_maker = nullptr;

// What the interpreter calls to make the exception set for a thread
// asynchronously, with no arguments (and again, while it raises it, with
// the instance made, to be sure of its class): TimeoutError itself, made
// with the text and kept by the deadline of the run on the calling thread.
// The interpreter takes only a class there, so this one is set: a subclass
// of TimeoutError, named so, whose construction returns a plain
// TimeoutError, like the one raised on the main thread. Only the
// interpreter calls it (where C code fetches the exception before Python
// has made it, the class is what it reads for the type).
nb::object make_deadline_timeout(nb::args args, nb::kwargs kwargs) {
  const std::size_t given = args.size();
  nb::handle timeout(PyExc_TimeoutError);
  const bool made = given == 2 && kwargs.size() == 0 &&
                    PyObject_TypeCheck(args[1].ptr(), reinterpret_cast<PyTypeObject*>(PyExc_TimeoutError));
  if (made) return nb::borrow(args[1]);
  if (given == 1 && kwargs.size() == 0 && t_deadline) return t_deadline->new_timeout();
  nb::list rest;
  for (std::size_t i = 1; i < given; ++i) rest.append(args[i]);
  return timeout(*nb::tuple(rest), **kwargs);
}

nb::handle deadline_timeout_class() {
  if (!g_timeout_maker) {
    const OwnCodeUntraced untraced;
    nb::object builtins = nb::module_::import_("builtins");
    nb::dict body;
    body["__new__"] = builtins.attr("staticmethod")(
        nb::cpp_function(&make_deadline_timeout, nb::name("__new__")));
    body["__module__"] = nb::str("korvex");
    body["__doc__"] = nb::str("Makes the TimeoutError of a local run's predict deadline.");
    nb::object made = builtins.attr("type")(nb::str("TimeoutError"),
                                            nb::make_tuple(nb::handle(PyExc_TimeoutError)), body);
    if (!g_timeout_maker) g_timeout_maker = made.release().ptr();
  }
  return g_timeout_maker;
}

#if !defined(Py_LIMITED_API)
// A trace or profile function of the program's on a thread other than the
// main one, once the deadline has set its TimeoutError for the thread, is
// called through these (the slot's object, which sys.gettrace() and
// sys.getprofile() return, stays the program's): while it runs, ours is
// held out of the thread's slot, so that the interpreter cannot raise it
// inside the function (which Python would then take away), and it goes back
// once the function has returned, to be raised at the next check of the
// program's code. Its "exception" events show the built-in TimeoutError,
// not the class the interpreter was given to make ours.
int guarded_trace(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);
int guarded_profile(PyObject* object, PyFrameObject* frame, int what, PyObject* arg);

// The function the guard stands in for on the calling thread, by the runs
// it drives (an inner run's guard may stand over an outer run's).
Py_tracefunc guarded_original(bool profile);
// Whether a run the calling thread drives owes it the deadline's
// TimeoutError (see take_owed_to_guard).
bool owed_to_guard();

int call_guarded(Py_tracefunc original, PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
  if (!original) return 0;
  PyThreadState* state = PyThreadState_Get();
  PyObject* held = nullptr;
  if (g_timeout_maker && state->async_exc == g_timeout_maker) {
    held = std::exchange(state->async_exc, nullptr);
  } else if (g_timeout_maker && !state->async_exc && owed_to_guard()) {
    held = Py_NewRef(g_timeout_maker);
  }
  PyObject* shown = arg;
  PyObject* replaced = nullptr;
  if (what == PyTrace_EXCEPTION && g_timeout_maker && arg && PyTuple_Check(arg) && PyTuple_GET_SIZE(arg) == 3 &&
      PyTuple_GET_ITEM(arg, 0) == g_timeout_maker) {
    PyObject* value = PyTuple_GET_ITEM(arg, 1);
    if (PyExceptionInstance_Check(value)) {
      replaced = PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(value)), value, PyTuple_GET_ITEM(arg, 2));
      if (replaced) {
        shown = replaced;
      } else {
        PyErr_Clear();
      }
    }
  }
  const int result = original(object, frame, what, shown);
  Py_XDECREF(replaced);
  if (held) {
    // Back in the slot, and the interpreter told, unless the function
    // failed (the call meets that exception already) or the program set one
    // of its own meanwhile, which wins.
    if (result == 0 && !state->async_exc) PyThreadState_SetAsyncExc(state->thread_id, held);
    Py_DECREF(held);
  }
  return result;
}

int guarded_trace(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
  return call_guarded(guarded_original(false), object, frame, what, arg);
}

int guarded_profile(PyObject* object, PyFrameObject* frame, int what, PyObject* arg) {
  return call_guarded(guarded_original(true), object, frame, what, arg);
}
#endif

// Marks the deliveries we send, so that only ours are dropped at the end.
int g_delivery_tag = 0;

bool sent_by_us(const siginfo_t& info) {
  return info.si_code == SI_QUEUE && info.si_pid == getpid() && info.si_value.sival_ptr == &g_delivery_tag;
}

// What the native handlers wrapped around Python's read (this one's and the
// watcher's below); set before either is installed. Python's C handler (one
// function for every signal) notes a delivery for the interpreter, which
// runs the table's handler on the main thread.
void (*g_python_handler)(int) = nullptr;
// The thread of the run that borrowed the signal.
std::atomic<pid_t> g_run_thread{0};

// Installed for a run that borrowed the signal, over Python's own handler,
// which it calls for ours and for every delivery that reached the run's
// thread. A delivery sent to the process reaches whichever thread does not
// block the signal: where that is another thread (the run's blocks it, to
// read it itself), it would run our handler there and be gone. It is queued
// on the run's thread instead, as it was sent (its sender, code and value;
// a kill()'s code alone cannot be): pending there for the program where the
// thread blocks the signal, else delivered there.
void on_deadline_delivery(int number, siginfo_t* info, void*) {
  const pid_t run = g_run_thread.load(std::memory_order_relaxed);
  const int saved = errno;
  bool again = false;
  if (info && run != 0 && static_cast<pid_t>(syscall(SYS_gettid)) != run && !sent_by_us(*info)) {
    siginfo_t copy = *info;
    // The kernel lets a thread queue a kill()'s or tgkill()'s code (with
    // no value) only for itself: one of those goes as a sigqueue() from
    // the same sender.
    if (copy.si_code >= 0 || copy.si_code == SI_TKILL) copy.si_code = SI_QUEUE;
    again = syscall(SYS_rt_tgsigqueueinfo, getpid(), run, number, &copy) == 0;
  }
  errno = saved;
  if (!again && g_python_handler) g_python_handler(number);
}

// The deliveries of the signals the program handles, during the local run
// on the main thread that watches them: per signal, the run's predict call
// under way when the latest came (0: none), noted before Python's handler
// is called, so that the interpreter never runs a handler for a delivery
// not noted yet. Read and written in a signal handler. Those whose handler
// runs no Python code of its own are marked (their deliveries stand in for
// the handler's frame, which they leave none of).
constexpr int kWatchedSignals = 65;
std::atomic<std::uint64_t> g_delivered_in_call[kWatchedSignals];
bool g_watched_native[kWatchedSignals];
std::atomic<const std::atomic<std::uint64_t>*> g_watching_call{nullptr};
// The run that watches them, under the interpreter lock.
PredictDeadline* g_watching = nullptr;
// How deep our watcher runs inside itself, over every thread.
std::atomic<int> g_watched_depth{0};
constexpr int kWatchedDepthMost = 32;

// Put in only over Python's own C handler, and the only handler it calls:
// Python's calls nothing back. A native handler the program sets over ours
// may keep ours as the action it chains to, for good (faulthandler's
// chain=True, a C library's handler calling the previous one), so ours
// stays sound outside any run, and never calls a handler that may call
// back into it; the depth bound only stands in for a chain gone wrong
// elsewhere, so that it ends there instead of running the stack out.
void on_watched_delivery(int number) {
  const int saved = errno;
  const int depth = g_watched_depth.fetch_add(1, std::memory_order_acq_rel);
  if (number > 0 && number < kWatchedSignals && depth < kWatchedDepthMost) {
    if (const std::atomic<std::uint64_t>* call = g_watching_call.load(std::memory_order_acquire)) {
      g_delivered_in_call[number].store(call->load(std::memory_order_acquire), std::memory_order_release);
    }
    errno = saved;
    if (void (*python)(int) = g_python_handler) python(number);
  }
  g_watched_depth.fetch_sub(1, std::memory_order_acq_rel);
  errno = saved;
}

// Whether a delivery of `number` came during the watching run's predict
// call under way, or the one that has just ended, or just before either.
bool delivered_in_latest_call(int number) {
  const std::atomic<std::uint64_t>* call = g_watching_call.load(std::memory_order_acquire);
  if (!call) return false;
  const std::uint64_t now = call->load(std::memory_order_acquire);
  const std::uint64_t in = g_delivered_in_call[number].load(std::memory_order_acquire);
  return in != 0 && (in == now || in + 1 == now);
}

// Whether the deliveries of `number` still pass our watcher: the program may
// have set the signal's action since (through Python or natively), and what
// comes then is not noted.
bool still_watched(int number) {
  struct sigaction now {};
  return sigaction(number, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
         now.sa_handler == &on_watched_delivery;
}

// Our calls queued with the interpreter and not run yet, under the
// interpreter lock: one at a time, so that a policy held in native code for
// long does not fill the interpreter's short queue, which the program may use
// too. Each serves whichever round is due when it runs.
int g_queued = 0;

// Queued with the interpreter by the watchdog: run on the main thread at the
// interpreter's next check, as a signal handler is, with the lock held.
int run_queued_interrupt(void*) {
  --g_queued;
  CallerRun* run = CallerRun::here();
  PredictDeadline* deadline = run ? run->deadline() : nullptr;
  if (!deadline) return 0;
  try {
    return deadline->queued_interrupt_ran();
  } catch (nb::python_error& e) {
    e.restore();
    return -1;
  } catch (...) {
    return 0;
  }
}

void discard_as_unraisable(std::optional<CapturedPyError> raised) {
  if (!raised) return;
  try {
    raised->raise();
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("a signal handler run as the local run ended");
  }
}

// The run that has the signal borrowed, under the interpreter lock.
PredictDeadline* g_borrowing = nullptr;

// Python's hook in a forked child (os.register_at_fork), registered once:
// it runs with the interpreter lock held, before the child's own code goes
// on, where the C module's signal() may be called.
void after_fork_in_child() {
  if (PredictDeadline* deadline = std::exchange(g_borrowing, nullptr)) deadline->give_back_in_child();
  if (PredictDeadline* watching = g_watching) watching->unwatch_native_handlers();
}

void watch_forks_for_children() {
  static bool registered = false;
  if (registered) return;
  nb::object hook = nb::cpp_function(&after_fork_in_child, nb::name("korvex_predict_deadline_after_fork"));
  nb::module_::import_("os").attr("register_at_fork")(nb::arg("after_in_child") = hook);
  registered = true;
}

#if !defined(Py_LIMITED_API)
Py_tracefunc guarded_original(bool profile) {
  for (PredictDeadline* run = t_deadline; run; run = run->outer()) {
    if (Py_tracefunc original = run->hook_under_guard(profile)) return original;
  }
  return nullptr;
}

bool owed_to_guard() {
  for (PredictDeadline* run = t_deadline; run; run = run->outer()) {
    if (run->take_owed_to_guard()) return true;
  }
  return false;
}
#endif

}  // namespace

PredictDeadline::PredictDeadline(korvex_base::Duration limit, bool interrupt_after_install)
    : limit_(limit),
      span_(std::chrono::duration_cast<Clock::duration>(limit.to_chrono())),
      thread_ident_(PyThread_get_thread_ident()),
      thread_(pthread_self()),
      outer_(t_deadline) {
  // Made before anything is borrowed: making them runs Python code.
  (void)pending_taker();
  (void)deadline_timeout_class();
  korvex::process_fork::watch_forks();
  generation_ = korvex::process_fork::fork_generation();
  watch_forks_for_children();
  prepare_program_raise();
  main_thread_ = on_main_thread();
#if !defined(Py_LIMITED_API)
  thread_state_ = PyThreadState_Get();
#else
  if (!main_thread_) {
    nb::object sys = nb::module_::import_("sys");
    gettrace_ = sys.attr("gettrace");
    getprofile_ = sys.attr("getprofile");
  }
#endif
  const int number = deadline_signal();
  struct sigaction found {};
  if (main_thread_ && !blocked_here(number) && sigaction(number, nullptr, &found) == 0 && is_default(found)) {
    nb::object signal = nb::module_::import_("_signal");
    nb::object getsignal = signal.attr("getsignal");
    nb::object set_signal = signal.attr("signal");
    nb::object dfl = signal.attr("SIG_DFL");
    nb::handle handler = deadline_handler();
    nb::object current = getsignal(number);
    if (current.is(handler) || current.equal(dfl)) {
      // One call into the C module: it runs the handlers due first, and what
      // one raises (a Ctrl-C that came as the run was set up) is the
      // caller's, with nothing installed and the run not started; once it
      // has installed ours it returns straight here, no Python code between.
      set_signal(number, handler);
      sigaction(number, nullptr, &installed_);
      wrap_python_handler(number);
      getsignal_ = std::move(getsignal);
      set_signal_ = std::move(set_signal);
      default_ = std::move(dfl);
      ignore_ = signal.attr("SIG_IGN");
      handler_ = nb::borrow(handler);
      table_before_ = std::move(current);
      signal_ = number;
      g_borrowing = this;
      thread_id_ = gettid();
      if (interrupt_after_install) pthread_kill(pthread_self(), SIGINT);
    }
  }
  // The watchdog takes none of the process's signals: one sent to the
  // process that the program's threads all block stays pending for the
  // program, as it would without the run.
  sigset_t all;
  sigset_t kept;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &kept);
  try {
    watchdog_ = std::thread([this] {
      korvex_base::set_current_thread_name("korvex-predict");
      watch();
    });
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    // Nothing borrowed outlives the run, not even one that never started.
    discard_as_unraisable(finish());
    throw;
  }
  pthread_sigmask(SIG_SETMASK, &kept, nullptr);
  if (main_thread_) watch_native_handlers();
  t_deadline = this;
}

PredictDeadline::~PredictDeadline() { discard_as_unraisable(finish()); }

void PredictDeadline::wrap_python_handler(int number) {
  if ((installed_.sa_flags & SA_SIGINFO) != 0 || installed_.sa_handler == SIG_DFL ||
      installed_.sa_handler == SIG_IGN) {
    return;
  }
  g_python_handler = installed_.sa_handler;
  g_run_thread.store(gettid(), std::memory_order_relaxed);
  struct sigaction wrapped = installed_;
  wrapped.sa_flags |= SA_SIGINFO;
  wrapped.sa_sigaction = &on_deadline_delivery;
  struct sigaction was {};
  if (sigaction(number, &wrapped, &was) != 0) return;
  if ((was.sa_flags & SA_SIGINFO) == 0 && was.sa_handler == installed_.sa_handler) {
    installed_ = wrapped;
    return;
  }
  // A thread of the program set an action natively in between: it stays.
  sigaction(number, &was, nullptr);
}

void PredictDeadline::keep_raised() {
  CapturedPyError e = CapturedPyError::fetch();
  if (!raised_) {
    raised_ = std::move(e);
    return;
  }
  try {
    e.raise();
  } catch (nb::python_error& later) {
    later.discard_as_unraisable("a signal handler run as the local run ended");
  }
}

template <typename Call>
void PredictDeadline::call_keeping_raised(Call&& call) {
  for (int round = 0; round < kHandlerRounds; ++round) {
    try {
      call();
      return;
    } catch (nb::python_error& e) {
      e.restore();
      keep_raised();
    }
  }
}

void PredictDeadline::run_due_handlers() {
  for (int round = 0; round < kHandlerRounds && PyErr_CheckSignals() != 0; ++round) keep_raised();
}

template <typename Raised>
void PredictDeadline::take_async(bool ours_set, Raised&& raised) {
  PyObject* taker = pending_taker().ptr();
  for (int round = 0; round < kHandlerRounds; ++round) {
    PyObject* result = nullptr;
    {
      // The taker is korvex's own code: the program's tracer and profiler
      // are held off while the interpreter passes its checks there.
      const OwnCodeUntraced untraced;
      result = PyObject_CallNoArgs(taker);
    }
    if (result) {
      // Nothing (more) was pending.
      Py_DECREF(result);
      return;
    }
    if (ours_set && pending_raised_by_deadline()) {
      PyErr_Clear();
      return;
    }
    // The program's own asynchronous exception (set over ours, or pending
    // when the watchdog left ours unset), or what a signal handler due ran
    // first raised.
    raised(taker_raised_asynchronous());
  }
}

bool PredictDeadline::pending_raised_by_deadline() const {
  CapturedPyError raised = CapturedPyError::fetch();
  bool ours = false;
  try {
    ours = raised_by_deadline(raised.exception());
  } catch (nb::python_error&) {
    ours = false;
  }
  raised.restore();
  return ours;
}

void PredictDeadline::take_programs_pending() {
#if !defined(Py_LIMITED_API)
  // Nothing is paid for a run the program stopped no thread of.
  if (!thread_state_->async_exc) return;
#endif
  // What the program set for this thread that no Python code met (set as
  // the last call ended, or for a policy that runs no Python code) ends the
  // run, raised by it, not by whatever Python code the caller runs next.
  // Ours is never pending here: a call that ends takes what the watchdog
  // set for it.
  CapturedPyError was = CapturedPyError::fetch();
  try {
    take_async(false, [&](bool) { keep_raised(); });
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("taking an asynchronous exception as the local run ended");
  }
  was.restore();
}

void PredictDeadline::drop_ours_stuck() {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_);
  // sigtimedwait takes from the thread's own queue before the process's, and
  // it is taken from only while the thread's status shows one there: the
  // process's queue (what other processes and the program's kill() sent) is
  // never touched. A queue holds no more than the pending-signal limit at
  // once; more means a thread of the program keeps sending, and the loop
  // ends anyway.
  rlimit limit{};
  std::size_t most = std::size_t{1} << 20;
  if (getrlimit(RLIMIT_SIGPENDING, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < most) {
    most = static_cast<std::size_t>(limit.rlim_cur);
  }
  std::vector<siginfo_t> theirs;
  const timespec at_once{0, 0};
  siginfo_t info{};
  for (std::size_t taken = 0;
       taken < most && pending_on(thread_id_, signal_) && sigtimedwait(&only, &info, &at_once) == signal_; ++taken) {
    if (!sent_by_us(info)) theirs.push_back(info);
  }
  // The program's go back to this thread's queue in their order, each as it
  // was sent: a thread may queue a delivery for itself with any sender and
  // code, so what its sigwaitinfo or handler reads (the sender's pid, the
  // code, the value) is what the sender sent.
  const pid_t process = getpid();
  for (siginfo_t& again : theirs) syscall(SYS_rt_tgsigqueueinfo, process, thread_id_, signal_, &again);
}

std::optional<CapturedPyError> PredictDeadline::finish() {
  if (finished_) return std::nullopt;
  finished_ = true;
  // On the way out, however it is left. The run stays the one with the
  // signal borrowed until ours has left the table and the action: a process
  // forked before then (by another thread, while the lock is let go for the
  // watchdog's join below, or by a handler run here) still gets the signal
  // back as it starts. The TimeoutErrors raised for the run are let go
  // (whatever holds them keeps them), and the thread's outer run, if any,
  // is the one it drives again.
  struct Ending {
    PredictDeadline* self;
    ~Ending() {
      if (g_borrowing == self) g_borrowing = nullptr;
      if (t_deadline == self) t_deadline = self->outer_;
      self->timeouts_.clear();
    }
  } ending{this};
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (watchdog_.joinable()) {
    // Joined first: the watchdog may be about to guard the thread's hooks.
    // The watchdog may be waiting for the interpreter lock to interrupt.
    ReleasedGil unlocked;
    watchdog_.join();
  }
  unguard_hooks();
  unwatch_native_handlers();
  take_programs_pending();
  if (signal_ < 0) return std::move(raised_);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal_);
  sigset_t before{};
  // Held back on this thread from here on, so that no delivery lands between
  // the checks below and the default's return.
  pthread_sigmask(SIG_BLOCK, &only, &before);
  // A delivery we sent waits, sent to this thread only, where the thread
  // blocked the signal before it arrived (where it does not, a pending one
  // has run its handler by now): only then is the thread's own queue looked
  // at, and ours dropped from it (the handler it was sent for is about to
  // go); the program's stay, as they were sent.
  if (maybe_stuck_ && sigismember(&before, signal_) == 1) drop_ours_stuck();
  // The handlers of deliveries already taken in. Ours finds no call to
  // interrupt and does nothing; another (Ctrl-C's) runs here instead of at
  // Python's next check, and the first exception raised is the caller's.
  run_due_handlers();
  // Neither call below runs Python code, but the C module's signal() runs
  // the handlers due first and raises what they raise, having changed
  // nothing: that is kept like the rest, and the call made again.
  // A process that a handler run here forked got the signal back as it
  // started (give_back_in_child): nothing of it is left to give back there.
  bool table_ours = false;
  call_keeping_raised([&] { table_ours = signal_ >= 0 && getsignal_(signal_).is(handler_); });
  if (table_ours) {
    // Putting the table back writes the action too. Where the action is
    // still the one we installed, the table goes back to the default; where
    // the program set the default or SIG_IGN natively, the table is set to
    // that, which writes the same disposition again; where it set a handler
    // of its own, nothing is written and ours stays in the table, inert
    // outside a run.
    call_keeping_raised([&] {
      struct sigaction current {};
      if (signal_ < 0 || sigaction(signal_, nullptr, &current) != 0) return;
      if (ours(current) || is_default(current)) {
        set_signal_(signal_, default_);
      } else if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) {
        set_signal_(signal_, ignore_);
      }
    });
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return std::move(raised_);
}

void PredictDeadline::begin() {
#if defined(Py_LIMITED_API)
  // Read here, on the thread itself: another thread cannot read it.
  if (!main_thread_ && gettrace_.is_valid() && getprofile_.is_valid()) {
    bool hooked = true;
    PyObject* trace = PyObject_CallNoArgs(gettrace_.ptr());
    PyObject* profile = trace ? PyObject_CallNoArgs(getprofile_.ptr()) : nullptr;
    if (trace && profile) hooked = trace != Py_None || profile != Py_None;
    if (!trace || !profile) PyErr_Clear();
    Py_XDECREF(trace);
    Py_XDECREF(profile);
    hooked_.store(hooked, std::memory_order_relaxed);
  }
#endif
  started_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  call_.fetch_add(1, std::memory_order_release);
}

void PredictDeadline::end() {
  call_.fetch_add(1, std::memory_order_release);
  // The watchdog acts under the interpreter lock, only while a call runs,
  // and this runs under it too. Where it acted, the call ended past its
  // limit, and what is pending for the thread asynchronously is looked at
  // now: ours, set for a call that returned from native code straight to us
  // without meeting it, is dropped, so that none is left for the program's
  // own code to meet later; the program's own ends the run.
  if (!acted_.load(std::memory_order_relaxed) || !acted_.exchange(false)) return;
#if !defined(Py_LIMITED_API)
  // Owed to a trace function that was never called again: the call is over.
  owed_to_guard_ = false;
#else
  disarm();
#endif
  // The watchdog acted in the parent: nothing of it is the child's.
  if (forked_away()) return;
  const bool ours_set = async_set_.exchange(false);
#if !defined(Py_LIMITED_API)
  if (!thread_state_->async_exc) return;
#endif
  // Whatever the call left set stays as it was.
  CapturedPyError was = CapturedPyError::fetch();
  try {
    take_async(ours_set, [](bool) {
      nb::python_error e;
      CallerRun* run = CallerRun::here();
      if (!run) {
        e.discard_as_unraisable("an exception raised as the predict call ended");
      } else {
        // The program stopped the thread while the call ran, or one of its
        // signal handlers raised as the call ended: the run ends with that
        // exception, as it does on Ctrl-C, whatever its class (the call's
        // end past its limit never stands in for it).
        run->note_stopped_by(e);
      }
    });
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("taking the predict deadline's TimeoutError as the call ended");
  }
  was.restore();
}

bool PredictDeadline::forked_away() const { return korvex::process_fork::fork_generation() != generation_; }

void PredictDeadline::give_back_in_child() {
  if (signal_ < 0) return;
  const int number = std::exchange(signal_, -1);
  g_run_thread.store(0, std::memory_order_relaxed);
  try {
    // As at the end of a run (see finish), an action the program set
    // meanwhile is kept; ours goes, and Python's table holds again what it
    // held before the run.
    if (!getsignal_(number).is(handler_)) return;
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) return;
    if (ours(current) || is_default(current)) {
      set_signal_(number, default_);
      if (table_before_.is(handler_)) {
        // Ours was there, inert, with the default action: so it is again.
        set_signal_(number, handler_);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(number, &dfl, nullptr);
      }
    } else if ((current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN) {
      set_signal_(number, ignore_);
    }
  } catch (nb::python_error& e) {
    e.discard_as_unraisable("giving the predict deadline's signal back in a forked child");
  }
}

bool PredictDeadline::expired() const {
  const std::uint64_t call = call_.load(std::memory_order_acquire);
  if (call % 2 == 0) return false;
  const Clock::time_point started{Clock::duration(started_.load(std::memory_order_relaxed))};
  return Clock::now() - started >= span_;
}

nb::object PredictDeadline::new_timeout() {
  const std::string text = fmt::format("the policy was still running at the predict timeout ({})", limit_);
  nb::object error = nb::handle(PyExc_TimeoutError)(nb::str(text.c_str()));
  // A policy that goes on past one meets another a second later, and may
  // keep every one: each still held by anything but this list can come back
  // in its failure, and counts. One only this list holds can never be raised
  // again, and goes, so the list grows only with what the program keeps.
  std::erase_if(timeouts_, [](const nb::object& kept) { return Py_REFCNT(kept.ptr()) == 1; });
  timeouts_.push_back(error);
  // Made as it is raised (the interpreter makes the one set asynchronously
  // as it raises it): the next comes no sooner than a second from now.
  last_raised_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  last_raised_call_.store(call_.load(std::memory_order_acquire), std::memory_order_release);
  return error;
}

bool PredictDeadline::raised_by_deadline(nb::handle exception) const {
  for (const nb::object& ours : timeouts_) {
    if (ours.is(exception)) return true;
  }
  return false;
}

void PredictDeadline::raise_timeout() {
  round_raised_ = true;
  nb::object error = new_timeout();
  PyErr_SetObject(PyExc_TimeoutError, error.ptr());
  throw nb::python_error();
}

void PredictDeadline::handler_ran() {
  // A run that did not borrow the signal may still find our handler in the
  // table, left there by an earlier one: a delivery then is the program's.
  if (signal_ < 0 || forked_away()) return;
  handled_.fetch_add(1, std::memory_order_release);
  // The interrupt queued for the same round may have raised already.
  if (!expired() || round_raised_) return;
  // Our handler runs inside one of the program's (a delivery that came
  // while it ran): the TimeoutError waits until that one has run.
  if (defer_past_handler()) return;
  raise_timeout();
}

int PredictDeadline::queued_interrupt_ran() {
  if (forked_away()) return 0;
  if (call_.load(std::memory_order_acquire) != round_call_ || round_raised_ || !expired()) {
    return 0;
  }
  if (defer_past_handler()) return 0;
  raise_timeout();
}

bool PredictDeadline::defer_past_handler() {
  // Raised inside a trace or profile function of the program's, our
  // TimeoutError would make Python take that function away: it is queued
  // again until the function has returned (the interpreter runs the queue
  // at its next check, which the function's own code meets too).
  if (waits_for_hook(PyThreadState_Get())) {
    if (g_queued == 0 && Py_AddPendingCall(&run_queued_interrupt, nullptr) == 0) ++g_queued;
    return true;
  }
  // Raised at a loop's jump back that the interpreter leaves out of the
  // `try` around the loop, it would pass the policy's own `except`: it waits
  // for the next check, within the second a hook gets too.
  const Clock::time_point started{Clock::duration(started_.load(std::memory_order_relaxed))};
  if (Clock::now() - started < span_ + kInterruptAgain && at_a_jump_past_its_handler()) {
    if (g_queued == 0 && Py_AddPendingCall(&run_queued_interrupt, nullptr) == 0) ++g_queued;
    return true;
  }
  // The interpreter runs a queued call at any check, also at the first one
  // of a signal handler of the program's that it has just started: raised
  // there, our TimeoutError would take the place of the handler's body (its
  // delivery gone without it having run) or of what it raises. It is queued
  // again instead, and raised at a check past the handler. The interpreter
  // runs a call queued meanwhile in the same round, so a check at the same
  // place as the last one found inside a handler is not made again. A
  // handler gets the second a trace function gets: one still running then
  // (stuck, or spinning) is where the TimeoutError is raised.
  if (Clock::now() - started >= span_ + kInterruptAgain) {
    deferred_frame_ = nullptr;
    return false;
  }
  PyObject* frame = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  long at = -1;
  if (frame) {
    PyObject* lasti = PyObject_GetAttrString(frame, "f_lasti");
    if (lasti) {
      at = PyLong_AsLong(lasti);
      Py_DECREF(lasti);
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }
  const bool same_place = frame && frame == deferred_frame_ && at == deferred_at_;
  if (!same_place && !inside_signal_handler()) {
    deferred_frame_ = nullptr;
    return false;
  }
  // Compared by address only, while the frame it names is still running.
  deferred_frame_ = frame;
  deferred_at_ = at;
  if (g_queued == 0 && Py_AddPendingCall(&run_queued_interrupt, nullptr) == 0) ++g_queued;
  return true;
}

// Sleeps a whole limit while no call runs: a call that starts meanwhile is
// due no earlier than the watchdog wakes, so nothing is paid per call but two
// stores.
void PredictDeadline::watch() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    const std::uint64_t call = call_.load(std::memory_order_acquire);
    if (call % 2 == 0) {
      changed_.wait_for(lock, span_, [&] { return stop_; });
      continue;
    }
    const Clock::time_point due = Clock::time_point(Clock::duration(started_.load(std::memory_order_relaxed))) + span_;
    if (Clock::now() < due) {
      changed_.wait_until(lock, due, [&] { return stop_; });
      continue;
    }
    if (call_.load(std::memory_order_acquire) != call) continue;
    // A second from the last TimeoutError raised in this call, not from the
    // last round: one held back past a trace function or a handler of the
    // program's comes late in its round, and the next round waits for it.
    if (last_raised_call_.load(std::memory_order_acquire) == call) {
      const Clock::time_point next =
          Clock::time_point(Clock::duration(last_raised_.load(std::memory_order_relaxed))) + kInterruptAgain;
      if (Clock::now() < next) {
        changed_.wait_until(lock, next, [&] { return stop_; });
        continue;
      }
    }
    const std::uint64_t handled = handled_.load(std::memory_order_acquire);
    lock.unlock();
    bool too_soon = false;
    const bool sent = interrupt(call, too_soon);
    lock.lock();
    // One was raised meanwhile, held back until now: the round waits its second.
    if (too_soon) continue;
    std::chrono::milliseconds again = kInterruptAgain;
    if (sent) {
      // Ours is gone from the thread's queue once the queue shows none
      // (delivered, the thread not blocking the signal when it came): seen
      // so within the grace, there is nothing of ours for the give-back to
      // take out of it. Looked at every millisecond until then.
      const Clock::time_point graced = Clock::now() + kSignalGrace;
      bool gone = false;
      bool stopping = false;
      while (!stopping && !gone && Clock::now() < graced) {
        gone = !pending_on(thread_id_, signal_);
        if (!gone) stopping = changed_.wait_for(lock, kStuckLook, [&] { return stop_; });
      }
      if (!stopping) stopping = changed_.wait_until(lock, graced, [&] { return stop_; });
      if (!gone && !pending_on(thread_id_, signal_)) gone = true;
      if (!gone) maybe_stuck_ = true;
      if (stopping) break;
      again -= kSignalGrace;
      if (call_.load(std::memory_order_acquire) == call && handled_.load(std::memory_order_acquire) == handled) {
        lock.unlock();
        (void)call_python<void>([&] { interrupt_asynchronously(call); });
        lock.lock();
      }
    }
    if (const long soon = look_again_in_.exchange(0, std::memory_order_relaxed); soon > 0) {
      again = std::min(again, std::chrono::milliseconds(soon));
    }
    changed_.wait_for(lock, again, [&] { return stop_; });
  }
}

bool PredictDeadline::ours(const struct sigaction& action) const {
  const bool info = (installed_.sa_flags & SA_SIGINFO) != 0;
  if (((action.sa_flags & SA_SIGINFO) != 0) != info) return false;
  return info ? action.sa_sigaction == installed_.sa_sigaction : action.sa_handler == installed_.sa_handler;
}

bool PredictDeadline::handler_installed() {
  struct sigaction now {};
  if (sigaction(signal_, nullptr, &now) != 0 || !ours(now)) return false;
  try {
    return getsignal_(signal_).is(handler_);
  } catch (nb::python_error&) {
    // Only the main thread runs signal handlers: this one's error is the
    // lookup's own, and the signal is left alone.
    return false;
  }
}

bool PredictDeadline::interrupt(std::uint64_t call, bool& too_soon) {
  bool sent = false;
  (void)call_python<void>([&] {
    if (call_.load(std::memory_order_acquire) != call || !expired()) return;
    if (last_raised_call_.load(std::memory_order_acquire) == call &&
        Clock::now() < Clock::time_point(Clock::duration(last_raised_.load(std::memory_order_relaxed))) +
                           kInterruptAgain) {
      too_soon = true;
      return;
    }
    acted_.store(true, std::memory_order_relaxed);
    round_call_ = call;
    round_raised_ = false;
    if (signal_ >= 0 && !taken_over_) {
      // Checked and sent with the interpreter lock held: the program changes
      // the signal through Python only with it, and the thread, once it
      // runs on, takes the delivery before anything else.
      if (!handler_installed()) {
        // Sent now, it would reach the program's handler, or end the process
        // where the program put the default back.
        taken_over_ = true;
      } else if (!blocked_on(thread_id_, signal_)) {
        // Python runs the handler on the main thread, and a wait there ends
        // with EINTR so that it can.
        sigval tag{};
        tag.sival_ptr = &g_delivery_tag;
        sent = pthread_sigqueue(thread_, signal_, tag) == 0;
        if (sent) return;
      }
    }
    interrupt_asynchronously(call);
  });
  return sent;
}

void PredictDeadline::interrupt_asynchronously(std::uint64_t call) {
  if (call_.load(std::memory_order_acquire) != call || !expired()) return;
  set_asynchronously();
  // Set, queued or left pending, it is met only once the thread runs
  // Python code again.
  wake_event_loop_of(thread_ident_);
}

void PredictDeadline::set_asynchronously() {
  if (main_thread_) {
    // The interpreter runs it on the main thread at its next check, as it
    // runs a signal handler, and raises what it raises: the thread's
    // asynchronous exception, which the program may have set, is left as it
    // is. One of ours still queued serves this round; a full queue is tried
    // again at the next round.
    if (g_queued == 0 && Py_AddPendingCall(&run_queued_interrupt, nullptr) == 0) ++g_queued;
    return;
  }
  // Another thread has nothing but its asynchronous exception, one slot that
  // the last setter wins: ours is set only where the slot is empty. One
  // already there (the program's, or ours not met yet) ends the call when it
  // reaches Python code, as ours would; the program's is the run's then.
#if !defined(Py_LIMITED_API)
  if (thread_state_->async_exc) return;
  guard_hooks();
  // Inside one of the program's trace or profile functions, the thread
  // would meet it there: the guard sets it once the next call of one has
  // returned (the one running now was entered without the guard).
  if (waits_for_hook(thread_state_)) {
    owed_to_guard_ = true;
    async_set_.store(true, std::memory_order_relaxed);
    return;
  }
  owed_to_guard_ = false;
#else
  // No guard can stand in for the thread's hooks here, and set blindly, the
  // exception may meet the thread inside one it enters before the
  // interpreter raises it. Where the thread may have a trace or profile
  // function (or a sys.monitoring tool's callback) to run, the code it runs
  // is watched instead, with a sys.monitoring tool of ours, whose events
  // reach no such function, and the TimeoutError is raised there: from the
  // frame it runs, or, inside such a function now, from the one that
  // function reports on. Where no tool id is free, it is set once the
  // watchdog, looking again shortly, finds the thread outside them.
  const nb::object hook = hook_frame(thread_ident_);
  const bool in_hook = hook.is_valid();
  if (in_hook && !waits_for_hook(nullptr)) {
    // Still inside it a second past the limit (a debugger at its prompt):
    // raised there, as on the main thread.
    disarm();
  } else {
    // Armed already, with the tool still ours: the thread is met there. The
    // interpreter now and then misses the events of code it is in the middle
    // of as they are set (3.13, with a profile function): not met within a
    // few milliseconds, they are set again, and each time waited for twice
    // as long, up to a second.
    const bool armed = armed_tool_ >= 0 && tool_still_ours();
    if (armed && Clock::now() - armed_at_ < armed_for_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(armed_at_ + armed_for_ - Clock::now());
      look_again_in_.store(left.count() + 1, std::memory_order_relaxed);
      return;
    }
    armed_for_ = armed ? std::min<Clock::duration>(armed_for_ * 2, kInterruptAgain) : Clock::duration(kArmedAgain);
    disarm();
    if (in_hook || hooks_around()) {
      arm_past(in_hook ? attr_of(hook, "f_back") : running_frame(thread_ident_));
      if (armed_tool_ >= 0) {
        armed_at_ = Clock::now();
        look_again_in_.store(std::chrono::duration_cast<std::chrono::milliseconds>(armed_for_).count(),
                             std::memory_order_relaxed);
        return;
      }
      if (in_hook) {
        look_again_in_.store(kHookLook.count(), std::memory_order_relaxed);
        return;
      }
    }
  }
#endif
  PyThreadState_SetAsyncExc(thread_ident_, deadline_timeout_class().ptr());
  async_set_.store(true, std::memory_order_relaxed);
}

bool PredictDeadline::waits_for_hook(PyThreadState* state) const {
  if (!in_program_hook(state, state == PyThreadState_Get() ? PyThread_get_thread_ident() : thread_ident_)) {
    return false;
  }
  const Clock::time_point started{Clock::duration(started_.load(std::memory_order_relaxed))};
  return Clock::now() - started < span_ + kInterruptAgain;
}

void PredictDeadline::guard_hooks() {
#if !defined(Py_LIMITED_API)
  if (thread_state_->c_tracefunc && thread_state_->c_tracefunc != &guarded_trace) {
    trace_under_guard_ = std::exchange(thread_state_->c_tracefunc, &guarded_trace);
  }
  if (thread_state_->c_profilefunc && thread_state_->c_profilefunc != &guarded_profile) {
    profile_under_guard_ = std::exchange(thread_state_->c_profilefunc, &guarded_profile);
  }
#endif
}

#if defined(Py_LIMITED_API)
namespace {
constexpr const char* kToolName = "korvex predict deadline";
}  // namespace

namespace {

// The range of the interpreter's instrumented opcodes (those it puts in the
// code it runs for a trace or profile function or a monitoring tool), read
// once from its own table; first -1 where it names none.
int g_first_instrumented = -2;
int g_last_instrumented = -1;

int first_instrumented() {
  if (g_first_instrumented != -2) return g_first_instrumented;
  int first = -1;
  int last = -1;
  nb::object opmap = nb::module_::import_("opcode").attr("opmap");
  for (auto [name, op] : nb::cast<nb::dict>(opmap)) {
    if (!PyUnicode_Check(name.ptr()) || !PyLong_Check(op.ptr())) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text || std::string_view(text, static_cast<std::size_t>(size)).rfind("INSTRUMENTED", 0) != 0) continue;
    const int value = static_cast<int>(PyLong_AsLong(op.ptr()));
    if (value >= 0 && value < 256 && (first < 0 || value < first)) first = value;
    if (value >= 0 && value < 256 && value > last) last = value;
  }
  if (PyErr_Occurred()) PyErr_Clear();
  g_last_instrumented = last;
  g_first_instrumented = first;
  return first;
}

}  // namespace

bool PredictDeadline::code_instrumented_here() const {
  const int first = first_instrumented();
  if (first < 0) return false;
  nb::handle probe = pending_taker();
  PyObject* result = PyObject_CallNoArgs(probe.ptr());
  if (!result) {
    PyErr_Clear();
    return true;
  }
  Py_DECREF(result);
  nb::object code = attr_of(probe, "__code__");
  nb::object bytes = code.is_valid() ? attr_of(code, "_co_code_adaptive") : nb::object();
  if (!bytes.is_valid() || !PyBytes_Check(bytes.ptr())) return false;
  const auto* ops = reinterpret_cast<const unsigned char*>(PyBytes_AsString(bytes.ptr()));
  const Py_ssize_t size = PyBytes_Size(bytes.ptr());
  for (Py_ssize_t at = 0; at < size; at += 2) {
    if (ops[at] >= first && ops[at] <= g_last_instrumented) return true;
  }
  return false;
}

bool PredictDeadline::tool_still_ours() const {
  if (armed_tool_ < 0) return false;
  CapturedPyError was = CapturedPyError::fetch();
  bool ours = false;
  try {
    nb::object name = nb::module_::import_("sys").attr("monitoring").attr("get_tool")(armed_tool_);
    ours = PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), kToolName) == 0;
  } catch (nb::python_error&) {
    ours = false;
  }
  was.restore();
  return ours;
}

bool PredictDeadline::hooks_around() const {
  if (hooked_.load(std::memory_order_relaxed)) return true;
  CapturedPyError was = CapturedPyError::fetch();
  bool around = false;
  try {
    // A trace function set on the thread inside the call leaves its local
    // one on the frames it has traced since.
    for (nb::object frame = running_frame(thread_ident_); !around && frame.is_valid() && !frame.is_none();
         frame = attr_of(frame, "f_back")) {
      nb::object trace = attr_of(frame, "f_trace");
      around = trace.is_valid() && !trace.is_none();
    }
    // A sys.monitoring tool of the program's, whose callbacks the thread
    // runs as it goes.
    nb::object monitoring = nb::module_::import_("sys").attr("monitoring");
    for (int id = 0; !around && id < 6; ++id) around = !monitoring.attr("get_tool")(id).is_none();
    // A trace or profile function on any thread (the calling thread's set
    // inside the call included): the interpreter then instruments the code
    // it runs for them, a function of ours run here too (which no trace or
    // profile function sees: this thread has none, and no tool is in use).
    if (!around) around = code_instrumented_here();
  } catch (nb::python_error&) {
    around = true;
  }
  was.restore();
  return around;
}

void PredictDeadline::arm_past(nb::handle start) {
  if (!start.is_valid() || start.is_none() || g_armed) return;
  CapturedPyError was = CapturedPyError::fetch();
  try {
    nb::object monitoring = nb::module_::import_("sys").attr("monitoring");
    nb::object events = monitoring.attr("events");
    nb::object instruction = events.attr("INSTRUCTION");
    nb::object entry = events.attr("PY_START");
    // A tool id the program leaves free, those no kind of tool is named
    // for first (then the optimizer's, the profiler's, the coverage
    // tool's, the debugger's): held only until the thread is met.
    for (int id : {3, 4, 5, 2, 1, 0}) {
      if (!monitoring.attr("get_tool")(id).is_none()) continue;
      monitoring.attr("use_tool_id")(id, kToolName);
      armed_tool_ = id;
      break;
    }
    if (armed_tool_ >= 0) {
      g_armed = this;
      armed_callback_ = nb::cpp_function(&on_armed_instruction, nb::name("korvex_deadline_past_hook"));
      monitoring.attr("register_callback")(armed_tool_, instruction, armed_callback_);
      monitoring.attr("register_callback")(armed_tool_, entry, armed_callback_);
      // The code of the frames the thread stands in, each instruction, and
      // the entry of any function it calls from there.
      nb::object frame = nb::borrow(start);
      for (int depth = 0; depth < 64 && frame.is_valid() && !frame.is_none(); ++depth) {
        nb::object code = attr_of(frame, "f_code");
        if (code.is_valid()) {
          monitoring.attr("set_local_events")(armed_tool_, code, instruction);
          armed_.push_back(std::move(code));
        }
        frame = attr_of(frame, "f_back");
      }
      monitoring.attr("set_events")(armed_tool_, entry);
    }
  } catch (nb::python_error&) {
    disarm();
  }
  was.restore();
}

void PredictDeadline::disarm() {
  if (armed_tool_ < 0) return;
  // A tool id the program freed and took meanwhile is its own now: nothing
  // of it is touched.
  if (tool_still_ours()) {
    CapturedPyError was = CapturedPyError::fetch();
    try {
      nb::object monitoring = nb::module_::import_("sys").attr("monitoring");
      nb::object events = monitoring.attr("events");
      monitoring.attr("set_events")(armed_tool_, 0);
      for (const nb::object& code : armed_) monitoring.attr("set_local_events")(armed_tool_, code, 0);
      monitoring.attr("register_callback")(armed_tool_, events.attr("INSTRUCTION"), nb::none());
      monitoring.attr("register_callback")(armed_tool_, events.attr("PY_START"), nb::none());
      monitoring.attr("free_tool_id")(armed_tool_);
    } catch (nb::python_error&) {
      PyErr_Clear();
    }
    was.restore();
  } else if (armed_callback_.is_valid()) {
    // Taking an id over keeps the callbacks registered for it: ours go
    // (the program's own, registered since, stay), and the events are the
    // program's to set.
    CapturedPyError was = CapturedPyError::fetch();
    try {
      nb::object monitoring = nb::module_::import_("sys").attr("monitoring");
      nb::object events = monitoring.attr("events");
      for (const char* event : {"INSTRUCTION", "PY_START"}) {
        nb::object kind = events.attr(event);
        nb::object was_there = monitoring.attr("register_callback")(armed_tool_, kind, nb::none());
        if (!was_there.is(armed_callback_)) monitoring.attr("register_callback")(armed_tool_, kind, was_there);
      }
    } catch (nb::python_error&) {
      PyErr_Clear();
    }
    was.restore();
  }
  armed_.clear();
  armed_tool_ = -1;
  armed_callback_ = nb::object();
  if (g_armed == this) g_armed = nullptr;
}

void PredictDeadline::past_hook_met() {
  if (PyThread_get_thread_ident() != thread_ident_) return;
  disarm();
  if (forked_away() || round_raised_ || !expired()) return;
  raise_timeout();
}
#endif

void PredictDeadline::unguard_hooks() {
#if !defined(Py_LIMITED_API)
  // A function the program set meanwhile is its own, and stays.
  if (trace_under_guard_ && thread_state_->c_tracefunc == &guarded_trace) {
    thread_state_->c_tracefunc = trace_under_guard_;
  }
  if (profile_under_guard_ && thread_state_->c_profilefunc == &guarded_profile) {
    thread_state_->c_profilefunc = profile_under_guard_;
  }
  trace_under_guard_ = nullptr;
  profile_under_guard_ = nullptr;
  owed_to_guard_ = false;
#else
  disarm();
#endif
}

void PredictDeadline::watch_native_handlers() {
  // Only the signals the program handles are watched: a handler that runs
  // no Python code of its own, and one that does, whose frame alone cannot
  // tell a delivery from the policy's own call of it.
  const std::vector<int> native = signals_with_native_handlers();
  const std::vector<int> python = signals_with_python_handlers();
  if ((native.empty() && python.empty()) || g_watching_call.load(std::memory_order_acquire)) return;
  std::vector<std::pair<int, bool>> numbers;
  for (int number : native) numbers.emplace_back(number, true);
  for (int number : python) numbers.emplace_back(number, false);
  for (const auto& [number, runs_no_python] : numbers) {
    if (number <= 0 || number >= kWatchedSignals || number == signal_) continue;
    g_delivered_in_call[number].store(0, std::memory_order_relaxed);
    // Marked also where ours cannot go in: a native handler of the
    // program's that chains to ours, left from an earlier run, has its
    // deliveries noted all the same.
    g_watched_native[number] = runs_no_python;
    // Ours goes in over Python's own handler only. A native handler the
    // program set over it is left as it is: it may chain to the action it
    // replaced, ours of an earlier run, and ours calling it would be called
    // by it without end; a delivery it passes on to ours is noted all the
    // same.
    struct sigaction python {};
    if (!g_python_handler || sigaction(number, nullptr, &python) != 0 || (python.sa_flags & SA_SIGINFO) != 0 ||
        python.sa_handler != g_python_handler) {
      continue;
    }
    struct sigaction watching = python;
    watching.sa_handler = &on_watched_delivery;
    struct sigaction was {};
    if (sigaction(number, &watching, &was) != 0) continue;
    if ((was.sa_flags & SA_SIGINFO) != 0 || was.sa_handler != g_python_handler) {
      // A thread of the program set an action natively in between: it stays.
      sigaction(number, &was, nullptr);
      continue;
    }
    watched_.emplace_back(number, python);
  }
  watching_ = true;
  g_watching_call.store(&call_, std::memory_order_release);
  g_watching = this;
  g_native_handler_delivered = [] {
    for (int number = 1; number < kWatchedSignals; ++number) {
      if (g_watched_native[number] && delivered_in_latest_call(number)) return true;
    }
    return false;
  };
  g_handler_delivered = [](int number) {
    if (number <= 0 || number >= kWatchedSignals || g_watched_native[number] || !still_watched(number)) return -1;
    return delivered_in_latest_call(number) ? 1 : 0;
  };
}

void PredictDeadline::unwatch_native_handlers() {
  if (!std::exchange(watching_, false)) return;
  if (g_watching == this) g_watching = nullptr;
  g_native_handler_delivered = nullptr;
  g_handler_delivered = nullptr;
  g_watching_call.store(nullptr, std::memory_order_release);
  for (const auto& [number, python] : watched_) {
    // A handler the program set meanwhile is its own, and stays. Where ours
    // is still there, only the handler is ours: flags and a mask the program
    // set meanwhile (siginterrupt's SA_RESTART, a library's SA_NODEFER or
    // SA_ONSTACK) stay as they are.
    struct sigaction now {};
    if (sigaction(number, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 &&
        now.sa_handler == &on_watched_delivery) {
      struct sigaction back = now;
      back.sa_handler = python.sa_handler;
      sigaction(number, &back, nullptr);
    }
  }
  for (auto& delivered : g_delivered_in_call) delivered.store(0, std::memory_order_relaxed);
  for (bool& native : g_watched_native) native = false;
  watched_.clear();
}

}  // namespace korvex_py
