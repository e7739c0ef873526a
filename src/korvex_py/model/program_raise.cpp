#include "korvex_py/model/program_raise.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "korvex_py/support/py_support.hpp"

namespace korvex_py {

namespace {

// Reads the running interpreter's own opcode tables (its `opcode` module)
// for where it looks for an asynchronous exception, so that each Python
// version is read as it is, not from a list kept by hand:
// - a jump back (a loop's), but none the interpreter names *_NO_INTERRUPT
//   (the `yield from` and `await` loops'): from 3.11 on one named
//   JUMP_BACKWARD* (as `dis` tells one), before 3.11 one that names its
//   target absolutely and may go either way, and the interpreter checks on
//   taking any of those;
// - the entry of a function (RESUME; before 3.11 the main loop's check ahead
//   of the first instruction, which leaves lasti negative, and ahead of the
//   one after a generator's yield);
// - the return of a call (CALL*, PRECALL*; not CALL_INTRINSIC*, which runs a
//   helper of the interpreter's inline);
// - an instruction that some specialisation fuses with the jump that
//   follows it (3.11's COMPARE_OP_*_JUMP): it takes the jump itself, and a
//   jump back is checked with the instruction still at the compare.
// Gives, per opcode: the flags (1 a check, 2 a jump back, 4 fused with the
// next jump, 8 a prefix of the next instruction, 16 a call of any kind,
// CALL_INTRINSIC* included), its inline cache entries, and whether a
// negative lasti is a function's entry. Read in C, with no Python code of
// korvex's own, which the program's tracer or profiler would see and in
// which its signal handler could run.

enum : unsigned char { kCheck = 1, kBackward = 2, kFusesJump = 4, kPrefix = 8, kCalls = 16 };

// Made once, under the interpreter lock, and kept for the life of the
// process (making them may import, which runs Python code: see `prepare`).
struct Known {
  PyObject* getsignal = nullptr;
  PyObject* default_int_handler = nullptr;
  int signals = 0;
  PyObject* function_type = nullptr;
  PyObject* method_type = nullptr;
  PyObject* partial_type = nullptr;
  // Per opcode, as the interpreter's tables give them (read_tables).
  std::array<unsigned char, 256> ops{};
  std::array<unsigned char, 256> caches{};
  bool entry_before_first = false;
};

Known* g_known = nullptr;

nb::object attr_or_null(nb::handle object, const char* name);

// The items of `sequence` (a list, a tuple, a set) as Python objects; empty
// where it is none of those.
std::vector<nb::object> items_of(nb::handle sequence) {
  std::vector<nb::object> out;
  if (!sequence.is_valid()) return out;
  nb::object iterator = nb::steal(PyObject_GetIter(sequence.ptr()));
  if (!iterator.is_valid()) {
    PyErr_Clear();
    return out;
  }
  while (PyObject* next = PyIter_Next(iterator.ptr())) out.push_back(nb::steal(next));
  if (PyErr_Occurred()) PyErr_Clear();
  return out;
}

std::string text_of(nb::handle value) {
  if (!value.is_valid() || !PyUnicode_Check(value.ptr())) return {};
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// The opcodes (0-255) that `sequence` holds.
std::array<bool, 256> opcode_set(nb::handle sequence) {
  std::array<bool, 256> in{};
  for (const nb::object& item : items_of(sequence)) {
    if (!PyLong_Check(item.ptr())) continue;
    const long op = PyLong_AsLong(item.ptr());
    if (op == -1 && PyErr_Occurred()) PyErr_Clear();
    if (op >= 0 && op < 256) in[static_cast<std::size_t>(op)] = true;
  }
  return in;
}

long long_of(nb::handle value) {
  if (!value.is_valid() || !PyLong_Check(value.ptr())) return 0;
  const long out = PyLong_AsLong(value.ptr());
  if (out == -1 && PyErr_Occurred()) PyErr_Clear();
  return out;
}

// Fills `made`'s opcode tables from the interpreter's `opcode` module (see
// above); false where they read otherwise. Importing `opcode` is the only
// Python code run, and what it raises (a signal handler of the program's
// may run there) is passed on.
bool read_tables(Known& made) {
  nb::object opcode = nb::module_::import_("opcode");
  std::vector<std::string> names;
  for (const nb::object& name : items_of(attr_or_null(opcode, "opname"))) names.push_back(text_of(name));
  if (names.empty()) return false;
  const std::array<bool, 256> absolute = opcode_set(attr_or_null(opcode, "hasjabs"));
  const std::array<bool, 256> relative = opcode_set(attr_or_null(opcode, "hasjrel"));
  const std::array<bool, 256> jumping = opcode_set(attr_or_null(opcode, "hasjump"));
  nb::object opmap = attr_or_null(opcode, "opmap");
  if (!opmap.is_valid() || !PyDict_Check(opmap.ptr())) return false;
  const bool has_resume = PyDict_GetItemString(opmap.ptr(), "RESUME") != nullptr;
  auto contains = [](const std::string& name, const char* part) { return name.find(part) != std::string::npos; };
  auto starts = [](const std::string& name, const char* prefix) { return name.rfind(prefix, 0) == 0; };
  // The base instructions some specialisation of which takes a jump itself.
  std::vector<std::string> fusing;
  nb::object specializations = attr_or_null(opcode, "_specializations");
  if (specializations.is_valid() && PyDict_Check(specializations.ptr())) {
    PyObject* base = nullptr;
    PyObject* special = nullptr;
    Py_ssize_t at = 0;
    while (PyDict_Next(specializations.ptr(), &at, &base, &special)) {
      for (const nb::object& name : items_of(special)) {
        const std::string text = text_of(name);
        if (text.size() >= 5 && text.compare(text.size() - 5, 5, "_JUMP") == 0) {
          fusing.push_back(text_of(base));
          break;
        }
      }
    }
  }
  // Per opcode: a list indexed by opcode, or (3.13 on) a dict by name.
  nb::object caches = attr_or_null(opcode, "_inline_cache_entries");
  const bool caches_by_name = caches.is_valid() && PyDict_Check(caches.ptr());
  const std::vector<nb::object> cache_list = caches_by_name ? std::vector<nb::object>{} : items_of(caches);
  const std::size_t count = std::min<std::size_t>(names.size(), made.ops.size());
  for (std::size_t op = 0; op < count; ++op) {
    const std::string& name = names[op];
    const bool jump = absolute[op] || relative[op] || jumping[op];
    bool backward = false;
    if (jump && !contains(name, "NO_INTERRUPT")) backward = has_resume ? contains(name, "JUMP_BACKWARD") : absolute[op];
    const bool call = (starts(name, "CALL") || starts(name, "PRECALL")) && !starts(name, "CALL_INTRINSIC");
    const bool resumes = name == "RESUME" || (!has_resume && name == "YIELD_VALUE");
    const bool fuses = std::find(fusing.begin(), fusing.end(), name) != fusing.end();
    unsigned char flags = 0;
    if (call || resumes || backward) flags |= kCheck;
    if (backward) flags |= kBackward;
    if (fuses) flags |= kFusesJump;
    if (name == "EXTENDED_ARG") flags |= kPrefix;
    if (contains(name, "CALL")) flags |= kCalls;
    made.ops[op] = flags;
    long entries = 0;
    if (caches_by_name) {
      entries = long_of(nb::handle(PyDict_GetItemString(caches.ptr(), name.c_str())));
    } else if (op < cache_list.size()) {
      entries = long_of(cache_list[op]);
    }
    made.caches[op] = static_cast<unsigned char>(std::clamp(entries, 0L, 255L));
  }
  made.entry_before_first = !has_resume;
  return true;
}

// Made once; `raising`: what an import raised (a signal handler of the
// program's may run in one) is passed on, and nothing is kept, so that the
// next call makes them again; otherwise null then.
const Known* known(bool raising = false) {
  if (g_known) return g_known;
  // The imports' code is not the program's either.
  const OwnCodeUntraced untraced;
  auto* made = new Known();
  try {
    nb::object signal = nb::module_::import_("_signal");
    made->getsignal = signal.attr("getsignal").inc_ref().ptr();
    made->signals = nb::cast<int>(signal.attr("NSIG"));
    made->default_int_handler = signal.attr("default_int_handler").inc_ref().ptr();
    nb::object types = nb::module_::import_("types");
    made->function_type = types.attr("FunctionType").inc_ref().ptr();
    made->method_type = types.attr("MethodType").inc_ref().ptr();
    made->partial_type = nb::module_::import_("functools").attr("partial").inc_ref().ptr();
    if (!read_tables(*made)) {
      // An interpreter whose tables read otherwise: no instruction counts as
      // a check, and the program's handlers are still told apart.
      made->ops.fill(0);
      made->entry_before_first = false;
    }
  } catch (nb::python_error&) {
    delete made;
    if (raising) throw;
    return nullptr;
  } catch (...) {
    delete made;
    return nullptr;
  }
  if (!g_known) g_known = made;
  return g_known;
}

// `name` of `object`, or null (no exception left set).
nb::object attr_or_null(nb::handle object, const char* name) {
  PyObject* value = PyObject_GetAttrString(object.ptr(), name);
  if (!value) PyErr_Clear();
  return nb::steal(value);
}

// Code that a call of one of the program's handlers runs first, with the
// positional arguments put ahead of the two the signal machinery passes (the
// instance, a class, a partial's own).
struct Entry {
  nb::object code;
  long ahead = 0;
};

// One of the program's handlers, as Python's signal table holds it for
// `number`: any callable whose call runs Python code, by the code that call
// may run first (a class, called, runs its __new__ and then its __init__,
// either of which may raise). korvex's own is a C function.
struct Handler {
  int number = 0;
  std::vector<Entry> entries;
};

// The Python code a call of `callable` runs first, added to `out` with the
// positional arguments it is given ahead of the caller's (`ahead` so far):
// a function's own code; a bound method's, a partial's, a C wrapper's that
// names what it wraps (functools.lru_cache's) function, unwrapped; an
// object's class's __call__; a class's metaclass's __call__ where that is
// Python code, else the __new__ and the __init__ its call runs. Nothing for
// a callable whose call runs no Python code of its own (a C function).
void entries_of(const Known& k, nb::handle callable, long ahead, int depth, std::vector<Entry>& out) {
  // Each step unwraps one layer; a layer that leads back to itself ends.
  if (depth >= 8 || !callable.is_valid() || callable.is_none()) return;
  PyTypeObject* type = Py_TYPE(callable.ptr());
  if (type == reinterpret_cast<PyTypeObject*>(k.function_type)) {
    nb::object code = attr_or_null(callable, "__code__");
    if (code.is_valid()) out.push_back(Entry{std::move(code), ahead});
    return;
  }
  if (type == reinterpret_cast<PyTypeObject*>(k.method_type)) {
    entries_of(k, attr_or_null(callable, "__func__"), ahead + 1, depth + 1, out);
    return;
  }
  if (k.partial_type && PyObject_TypeCheck(callable.ptr(), reinterpret_cast<PyTypeObject*>(k.partial_type))) {
    nb::object given = attr_or_null(callable, "args");
    if (!given.is_valid() || !PyTuple_Check(given.ptr())) return;
    entries_of(k, attr_or_null(callable, "func"), ahead + static_cast<long>(PyTuple_Size(given.ptr())), depth + 1,
               out);
    return;
  }
  // Called, an object runs its class's __call__, given the object first (a
  // class's class is its metaclass).
  nb::object call = attr_or_null(nb::handle(reinterpret_cast<PyObject*>(type)), "__call__");
  if (call.is_valid() && Py_TYPE(call.ptr()) == reinterpret_cast<PyTypeObject*>(k.function_type)) {
    entries_of(k, call, ahead + 1, depth + 1, out);
    return;
  }
  if (PyType_Check(callable.ptr())) {
    // type's own call: the class's __new__ (given the class first), then
    // its __init__ (given the instance first), where either is Python code.
    // Looked up only as type's own lookup does it, which runs no Python code.
    if (PyType_GetSlot(type, Py_tp_getattro) != PyType_GetSlot(&PyType_Type, Py_tp_getattro)) return;
    entries_of(k, attr_or_null(callable, "__new__"), ahead + 1, depth + 1, out);
    entries_of(k, attr_or_null(callable, "__init__"), ahead + 1, depth + 1, out);
    return;
  }
  // A C wrapper that names the callable it wraps passes its arguments on.
  // Looked up only where the lookup is the generic one, which runs no
  // Python code for an attribute the instance holds.
  if (PyType_GetSlot(type, Py_tp_getattro) != reinterpret_cast<void*>(&PyObject_GenericGetAttr)) return;
  nb::object wrapped = attr_or_null(callable, "__wrapped__");
  if (wrapped.is_valid() && !wrapped.is(callable)) entries_of(k, wrapped, ahead, depth + 1, out);
}

std::vector<Handler> handlers(const Known& k) {
  std::vector<Handler> found;
  for (int number = 1; number < k.signals; ++number) {
    PyObject* got = PyObject_CallFunction(k.getsignal, "i", number);
    if (!got) {
      PyErr_Clear();
      continue;
    }
    nb::object handler = nb::steal(got);
    if (handler.is_none() || PyLong_Check(handler.ptr())) continue;  // SIG_DFL, SIG_IGN, unset
    Handler h{number, {}};
    entries_of(k, handler, 0, 0, h.entries);
    if (!h.entries.empty()) found.push_back(std::move(h));
  }
  return found;
}

long long_attr(nb::handle object, const char* name) {
  nb::object value = attr_or_null(object, name);
  if (!value.is_valid() || !PyLong_Check(value.ptr())) return -1;
  const long out = PyLong_AsLong(value.ptr());
  if (out == -1 && PyErr_Occurred()) PyErr_Clear();
  return out;
}

// The `index`th positional argument the frame of `code` was called with, as
// its locals hold it now: a named parameter, or an item of *args. Null
// where there is none.
nb::object positional(nb::handle frame, nb::handle code, long index) {
  const long named = long_attr(code, "co_argcount");
  const long keyword_only = long_attr(code, "co_kwonlyargcount");
  const long flags = long_attr(code, "co_flags");
  nb::object names = attr_or_null(code, "co_varnames");
  nb::object locals = attr_or_null(frame, "f_locals");
  if (named < 0 || keyword_only < 0 || flags < 0 || !names.is_valid() || !PyTuple_Check(names.ptr()) ||
      !locals.is_valid()) {
    return {};
  }
  auto local = [&](long slot) -> nb::object {
    if (slot >= PyTuple_Size(names.ptr())) return {};
    PyObject* value = PyObject_GetItem(locals.ptr(), PyTuple_GetItem(names.ptr(), slot));
    if (!value) PyErr_Clear();
    return nb::steal(value);
  };
  if (index < named) return local(index);
  constexpr long kVarArgs = 0x04;  // CO_VARARGS, the same in every version
  if ((flags & kVarArgs) == 0) return {};
  nb::object rest = local(named + keyword_only);
  if (!rest.is_valid() || !PyTuple_Check(rest.ptr()) || index - named >= PyTuple_Size(rest.ptr())) return {};
  return nb::borrow(PyTuple_GetItem(rest.ptr(), index - named));
}

// Whether the instruction at `at` of `code` is one of the interpreter's
// checks that is not a call (a function's entry, a jump back, a compare
// fused with one): where it stands, Python code calls nothing, and only the
// interpreter itself (its signal machinery, a call queued with it) can have
// started a function.
bool at_a_check_not_a_call(const Known& k, nb::handle code, long at);

// Whether `frame` (of `code`) is one of the program's handlers as Python's
// signal machinery called it, whatever callable the handler is. The
// machinery calls the table's handler from the frame it interrupted, at one
// of the interpreter's checks, and passes that frame: so the handler's
// first frame has as caller a frame standing at a check, `caller_at` (its
// instruction then). Where that check is not a call, no Python code can have
// called the handler: this is read from the interpreter's tables, not from
// the handler's variables, which its code may have deleted or rebound by
// the time it raises. Where it stands at a call (a C function such as
// time.sleep runs the handlers due while it waits, or the call's own check
// as it returns), the call may be the policy's own call of the handler; that
// one passes what it likes for the frame (None, as a rule), so the handler's
// frame parameter, where its code still holds it, tells: a frame (the
// caller, or another one the handler walked to) is the machinery's, anything
// else the policy's. A handler that has let its frame parameter go counts as
// the machinery's there. The policy may hand it a frame too (its own, as the
// machinery would): where the run notes the deliveries of the handler's
// signal (g_handler_delivered), it is the machinery's only where one was
// noted during the call.
bool run_for_a_signal(const Known& k, const std::vector<Handler>& table, nb::handle frame, nb::handle code,
                      nb::handle caller, long caller_at) {
  if (!caller.is_valid() || caller.is_none()) return false;
  bool checked = false;
  for (const Handler& h : table) {
    for (const Entry& e : h.entries) {
      if (!e.code.is(code)) continue;
      if (!checked) {
        checked = true;
        nb::object back = attr_or_null(frame, "f_back");
        if (!back.is(caller)) return false;
        nb::object caller_code = attr_or_null(caller, "f_code");
        if (caller_code.is_valid() && at_a_check_not_a_call(k, caller_code, caller_at)) return true;
      }
      nb::object passed = positional(frame, code, e.ahead + 1);
      if (passed.is_valid() && Py_TYPE(passed.ptr()) != Py_TYPE(caller.ptr())) continue;
      // Handed a frame, it may still be the policy's own call of the
      // handler (as a dispatcher's or a test's): where the run notes this
      // signal's deliveries, only one noted makes it the machinery's.
      if (!g_handler_delivered || g_handler_delivered(h.number) != 0) return true;
    }
  }
  return false;
}

// The instruction at `at` of `code`, past the prefixes that name its
// argument's higher bytes (which cannot raise; where an interpreter leaves
// lasti at one, the instruction is the one it prefixes); -1 where there is
// none. `ops` and `size` are the code's bytes.
long instruction_at(const Known& k, const unsigned char* ops, long size, long at) {
  // Code units of two bytes: an opcode and its argument.
  while (at >= 0 && at + 1 < size && (k.ops[ops[at]] & kPrefix) != 0) at += 2;
  return at >= 0 && at < size ? at : -1;
}

// Whether the instruction at `at` of `code` is one of the interpreter's
// checks; with `calls`, a call counts.
bool check_at(const Known& k, nb::handle code, long at, bool calls) {
  nb::object bytes = attr_or_null(code, "co_code");
  if (!bytes.is_valid() || !PyBytes_Check(bytes.ptr())) return false;
  if (at < 0) return k.entry_before_first;
  const long size = static_cast<long>(PyBytes_Size(bytes.ptr()));
  const auto* ops = reinterpret_cast<const unsigned char*>(PyBytes_AsString(bytes.ptr()));
  at = instruction_at(k, ops, size, at);
  if (at < 0) return false;
  const unsigned char op = ops[at];
  if ((k.ops[op] & kCalls) != 0) return calls && (k.ops[op] & kCheck) != 0;
  if ((k.ops[op] & kCheck) != 0) return true;
  if ((k.ops[op] & kFusesJump) == 0) return false;
  const long next = at + 2 * (1 + static_cast<long>(k.caches[op]));
  return next < size && (k.ops[ops[next]] & kBackward) != 0;
}

bool at_a_check_not_a_call(const Known& k, nb::handle code, long at) { return check_at(k, code, at, false); }

// Where the traceback entry `tb` stands: its frame's code and instruction
// (kUnread where it cannot be read). Any negative instruction is a
// function's entry: 3.10 gives its check ahead of the first instruction as
// -2 (the frame's -1 in code units of two bytes).
constexpr long kUnread = -1000;

long tb_at(nb::handle tb, nb::object& frame, nb::object& code) {
  frame = attr_or_null(tb, "tb_frame");
  code = frame.is_valid() ? attr_or_null(frame, "f_code") : nb::object();
  nb::object lasti = attr_or_null(tb, "tb_lasti");
  if (!code.is_valid() || !lasti.is_valid()) return kUnread;
  const long at = PyLong_AsLong(lasti.ptr());
  if (at == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return kUnread;
  }
  return at < 0 ? -1 : at;
}

// Whether the innermost traceback entry `tb` stands at a check of the
// interpreter's, not at a raise.
bool at_a_check(const Known& k, nb::handle tb) {
  nb::object frame;
  nb::object code;
  const long at = tb_at(tb, frame, code);
  return at != kUnread && check_at(k, code, at, true);
}

}  // namespace

bool (*g_native_handler_delivered)() = nullptr;
int (*g_handler_delivered)(int number) = nullptr;

std::vector<int> signals_with_python_handlers() {
  std::vector<int> found;
  const Known* k = known();
  if (!k) return found;
  for (const Handler& h : handlers(*k)) found.push_back(h.number);
  return found;
}

std::vector<int> signals_with_native_handlers() {
  std::vector<int> found;
  const Known* k = known();
  if (!k) return found;
  for (int number = 1; number < k->signals; ++number) {
    PyObject* got = PyObject_CallFunction(k->getsignal, "i", number);
    if (!got) {
      PyErr_Clear();
      continue;
    }
    nb::object handler = nb::steal(got);
    if (handler.is_none() || PyLong_Check(handler.ptr()) || !PyCallable_Check(handler.ptr())) continue;
    // Python's own Ctrl-C handler raises KeyboardInterrupt, which is no
    // Exception and ends the run as itself anyway.
    if (handler.ptr() == k->default_int_handler) continue;
    std::vector<Entry> entries;
    entries_of(*k, handler, 0, 0, entries);
    if (entries.empty()) found.push_back(number);
  }
  return found;
}

bool raised_for_program(nb::handle exception) {
  const Known* k = known();
  if (!k || !exception.is_valid() || exception.is_none()) return false;
  nb::object tb = nb::steal(PyException_GetTraceback(exception.ptr()));
  if (!tb.is_valid() || tb.is_none()) return false;
  const std::vector<Handler> table = handlers(*k);
  nb::object innermost;
  // The entry before, whose frame a handler's entry has as its caller: it
  // stands where that frame was when the handler was called.
  nb::object caller;
  long caller_at = -2;
  // A traceback is as long as the stack it unwound; bounded all the same.
  for (int depth = 0; depth < 4096 && tb.is_valid() && !tb.is_none(); ++depth) {
    nb::object frame;
    nb::object code;
    const long at = tb_at(tb, frame, code);
    if (code.is_valid() && run_for_a_signal(*k, table, frame, code, caller, caller_at)) return true;
    caller = frame;
    caller_at = at == kUnread ? -2 : at;
    innermost = tb;
    tb = attr_or_null(tb, "tb_next");
  }
  if (!innermost.is_valid()) return false;
  // A handler that runs no Python code of its own leaves nothing of itself
  // in the traceback: its signal was delivered during the call, and the
  // exception came out at one of the interpreter's checks, where the
  // machinery runs the handlers due.
  if (g_native_handler_delivered && g_native_handler_delivered() && at_a_check(*k, innermost)) return true;
  nb::object args = attr_or_null(exception, "args");
  if (!args.is_valid() || !PyTuple_Check(args.ptr()) || PyTuple_Size(args.ptr()) != 0) return false;
  nb::object module = attr_or_null(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr()))), "__module__");
  if (!module.is_valid() || (PyUnicode_Check(module.ptr()) && PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0)) {
    return false;
  }
  return at_a_check(*k, innermost);
}

bool inside_signal_handler() {
  const Known* k = known();
  if (!k) return false;
  const std::vector<Handler> table = handlers(*k);
  if (table.empty()) return false;
  PyObject* current = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (!current) return false;
  nb::object frame = nb::borrow(current);
  for (int depth = 0; depth < 4096 && frame.is_valid() && !frame.is_none(); ++depth) {
    nb::object code = attr_or_null(frame, "f_code");
    // The caller is held where the handler's call left it.
    nb::object caller = attr_or_null(frame, "f_back");
    const long caller_at = caller.is_valid() && !caller.is_none() ? long_attr(caller, "f_lasti") : -2;
    if (code.is_valid() && run_for_a_signal(*k, table, frame, code, caller, caller_at)) return true;
    frame = std::move(caller);
  }
  return false;
}

namespace {

// Whether the byte offset `at` is inside a range of the exception table
// `table` (entries of variable-length numbers of 6 bits, in code units:
// start, length, target, depth; an entry's first byte has bit 7 set).
bool covered(const unsigned char* table, long size, long at) {
  long i = 0;
  auto number = [&]() {
    long value = 0;
    while (i < size) {
      const unsigned char byte = table[i++];
      value = (value << 6) | (byte & 63);
      if ((byte & 64) == 0) break;
    }
    return value;
  };
  while (i < size) {
    const long start = number() * 2;
    const long length = number() * 2;
    (void)number();
    (void)number();
    if (at >= start && at < start + length) return true;
  }
  return false;
}

}  // namespace

bool at_a_jump_past_its_handler() {
  const Known* k = known();
  if (!k) return false;
  PyObject* current = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (!current) return false;
  nb::handle frame(current);
  nb::object code = attr_or_null(frame, "f_code");
  if (!code.is_valid()) return false;
  const long at = long_attr(frame, "f_lasti");
  nb::object bytes = attr_or_null(code, "co_code");
  nb::object table = attr_or_null(code, "co_exceptiontable");
  if (at < 2 || !bytes.is_valid() || !PyBytes_Check(bytes.ptr()) || !table.is_valid() ||
      !PyBytes_Check(table.ptr())) {
    return false;
  }
  const long size = static_cast<long>(PyBytes_Size(bytes.ptr()));
  const auto* ops = reinterpret_cast<const unsigned char*>(PyBytes_AsString(bytes.ptr()));
  if (at + 1 >= size || (k->ops[ops[at]] & kBackward) == 0) return false;
  const long table_size = static_cast<long>(PyBytes_Size(table.ptr()));
  const auto* entries = reinterpret_cast<const unsigned char*>(PyBytes_AsString(table.ptr()));
  return !covered(entries, table_size, at) && covered(entries, table_size, at - 2);
}

void prepare_program_raise() { (void)known(true); }

}  // namespace korvex_py
