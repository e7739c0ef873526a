#include "korvex_py/model/program_raise.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace korvex_py {

namespace {

// Reads the running interpreter's own opcode tables (its `opcode` and `dis`
// modules) for where it looks for an asynchronous exception, so that each
// Python version is read as it is, not from a list kept by hand:
// - a jump back (a loop's), but none the interpreter names *_NO_INTERRUPT
//   (the `yield from` and `await` loops'). Before 3.11 a jump names its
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
// Returns, per opcode: the flags (1 a check, 2 a jump back, 4 fused with
// the next jump, 8 a prefix of the next instruction), its inline cache
// entries, and whether a negative lasti is a function's entry.
constexpr const char* kTablesSource = R"(def interpreter_checks():
    import dis, opcode
    names = list(opcode.opname)
    absolute = set(getattr(opcode, "hasjabs", ()))
    jumps = set(getattr(opcode, "hasjrel", ())) | absolute | set(getattr(opcode, "hasjump", ()))
    has_resume = "RESUME" in opcode.opmap
    is_backward = getattr(dis, "_is_backward_jump", None)

    def backward(op):
        if op not in jumps or "NO_INTERRUPT" in names[op]:
            return False
        if is_backward is not None:
            return bool(is_backward(op))
        if has_resume:
            return "JUMP_BACKWARD" in names[op]
        return op in absolute

    fusing = {base for base, special in getattr(opcode, "_specializations", {}).items()
              if any(name.endswith("_JUMP") for name in special)}
    caches = getattr(opcode, "_inline_cache_entries", ())
    flags, entries = [], []
    for op, name in enumerate(names):
        call = (name.startswith("CALL") or name.startswith("PRECALL")) and not name.startswith("CALL_INTRINSIC")
        resumes = name == "RESUME" or (not has_resume and name == "YIELD_VALUE")
        flags.append((1 if call or resumes else 0) | (2 if backward(op) else 0) | (4 if name in fusing else 0)
                     | (8 if name == "EXTENDED_ARG" else 0))
        if isinstance(caches, dict):
            entries.append(int(caches.get(name, 0)))
        else:
            entries.append(int(caches[op]) if op < len(caches) else 0)
    for op in range(len(flags)):
        if flags[op] & 2:
            flags[op] |= 1
    return flags, entries, not has_resume
)";

enum : unsigned char { kCheck = 1, kBackward = 2, kFusesJump = 4, kPrefix = 8 };

// Made once, under the interpreter lock, and kept for the life of the
// process (making them may import, which runs Python code: see `prepare`).
struct Known {
  PyObject* getsignal = nullptr;
  int signals = 0;
  PyObject* function_type = nullptr;
  PyObject* method_type = nullptr;
  // Per opcode, as the interpreter's tables give them (kTablesSource).
  std::array<unsigned char, 256> ops{};
  std::array<unsigned char, 256> caches{};
  bool entry_before_first = false;
};

Known* g_known = nullptr;

const Known* known() {
  if (g_known) return g_known;
  auto* made = new Known();
  try {
    nb::object signal = nb::module_::import_("_signal");
    made->getsignal = signal.attr("getsignal").inc_ref().ptr();
    made->signals = nb::cast<int>(signal.attr("NSIG"));
    nb::object types = nb::module_::import_("types");
    made->function_type = types.attr("FunctionType").inc_ref().ptr();
    made->method_type = types.attr("MethodType").inc_ref().ptr();
  } catch (...) {
    delete made;
    return nullptr;
  }
  try {
    nb::object builtins = nb::module_::import_("builtins");
    nb::dict scope;
    scope["__builtins__"] = builtins;
    builtins.attr("exec")(builtins.attr("compile")(kTablesSource, "<korvex>", "exec"), scope);
    nb::object tables = scope["interpreter_checks"]();
    nb::object flags = tables[0];
    nb::object entries = tables[1];
    const std::size_t count = std::min<std::size_t>(nb::len(flags), made->ops.size());
    for (std::size_t op = 0; op < count; ++op) {
      made->ops[op] = static_cast<unsigned char>(nb::cast<int>(flags[op]));
      made->caches[op] = static_cast<unsigned char>(std::min(nb::cast<int>(entries[op]), 255));
    }
    made->entry_before_first = nb::cast<bool>(tables[2]);
  } catch (nb::python_error& e) {
    // An interpreter whose tables read otherwise: no instruction counts as a
    // check, and the program's handlers are still told apart.
    e.discard_as_unraisable("reading the interpreter's opcode tables");
    made->ops.fill(0);
    made->entry_before_first = false;
  } catch (...) {
    made->ops.fill(0);
    made->entry_before_first = false;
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

// A Python function (or method) that Python's signal table holds for
// `number`: one of the program's handlers. korvex's own is a C function.
struct Handler {
  int number = 0;
  nb::object code;
  // Bound: Python's call passes the instance first.
  bool bound = false;
};

std::vector<Handler> handlers(const Known& k) {
  std::vector<Handler> found;
  for (int number = 1; number < k.signals; ++number) {
    PyObject* got = PyObject_CallFunction(k.getsignal, "i", number);
    if (!got) {
      PyErr_Clear();
      continue;
    }
    nb::object handler = nb::steal(got);
    const bool bound = Py_TYPE(handler.ptr()) == reinterpret_cast<PyTypeObject*>(k.method_type);
    if (bound) handler = attr_or_null(handler, "__func__");
    if (!handler.is_valid() || Py_TYPE(handler.ptr()) != reinterpret_cast<PyTypeObject*>(k.function_type)) continue;
    if (nb::object code = attr_or_null(handler, "__code__"); code.is_valid()) {
      found.push_back(Handler{number, std::move(code), bound});
    }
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

// Whether `frame` (of `code`) is one of the program's handlers as Python's
// signal machinery called it: with the signal's number, whose table entry
// it is, and the frame it interrupted, which is the handler's caller. The
// same function called as an ordinary function (by the policy, say) is not.
bool run_for_a_signal(const std::vector<Handler>& table, nb::handle frame, nb::handle code) {
  for (const Handler& h : table) {
    if (!h.code.is(code)) continue;
    const long first = h.bound ? 1 : 0;
    nb::object number = positional(frame, code, first);
    if (!number.is_valid() || !PyLong_Check(number.ptr())) continue;
    const long given = PyLong_AsLong(number.ptr());
    if (given == -1 && PyErr_Occurred()) PyErr_Clear();
    if (given != h.number) continue;
    nb::object interrupted = positional(frame, code, first + 1);
    nb::object caller = attr_or_null(frame, "f_back");
    if (!interrupted.is_valid() || !caller.is_valid()) continue;
    if (interrupted.is(caller)) return true;
  }
  return false;
}

// Whether the innermost traceback entry `tb` stands at a check of the
// interpreter's, not at a raise.
bool at_a_check(const Known& k, nb::handle tb) {
  nb::object frame = attr_or_null(tb, "tb_frame");
  nb::object lasti = attr_or_null(tb, "tb_lasti");
  nb::object code = frame.is_valid() ? attr_or_null(frame, "f_code") : nb::object();
  nb::object bytes = code.is_valid() ? attr_or_null(code, "co_code") : nb::object();
  if (!lasti.is_valid() || !bytes.is_valid() || !PyBytes_Check(bytes.ptr())) return false;
  long at = PyLong_AsLong(lasti.ptr());
  if (at == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (at < 0) return k.entry_before_first;
  const long size = static_cast<long>(PyBytes_Size(bytes.ptr()));
  const auto* ops = reinterpret_cast<const unsigned char*>(PyBytes_AsString(bytes.ptr()));
  // Code units of two bytes: an opcode and its argument. A prefix (the
  // argument's higher bytes) cannot raise; where an interpreter leaves lasti
  // at one, the instruction is the one it prefixes.
  while (at + 1 < size && (k.ops[ops[at]] & kPrefix) != 0) at += 2;
  if (at >= size) return false;
  const unsigned char op = ops[at];
  if ((k.ops[op] & kCheck) != 0) return true;
  if ((k.ops[op] & kFusesJump) == 0) return false;
  const long next = at + 2 * (1 + static_cast<long>(k.caches[op]));
  return next < size && (k.ops[ops[next]] & kBackward) != 0;
}

}  // namespace

bool raised_for_program(nb::handle exception) {
  const Known* k = known();
  if (!k || !exception.is_valid() || exception.is_none()) return false;
  nb::object tb = nb::steal(PyException_GetTraceback(exception.ptr()));
  if (!tb.is_valid() || tb.is_none()) return false;
  const std::vector<Handler> table = handlers(*k);
  nb::object innermost;
  // A traceback is as long as the stack it unwound; bounded all the same.
  for (int depth = 0; depth < 4096 && tb.is_valid() && !tb.is_none(); ++depth) {
    nb::object frame = attr_or_null(tb, "tb_frame");
    nb::object code = frame.is_valid() ? attr_or_null(frame, "f_code") : nb::object();
    if (code.is_valid() && run_for_a_signal(table, frame, code)) return true;
    innermost = tb;
    tb = attr_or_null(tb, "tb_next");
  }
  if (!innermost.is_valid()) return false;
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
    if (code.is_valid() && run_for_a_signal(table, frame, code)) return true;
    frame = attr_or_null(frame, "f_back");
  }
  return false;
}

void prepare_program_raise() { (void)known(); }

}  // namespace korvex_py
