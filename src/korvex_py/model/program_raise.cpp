#include "korvex_py/model/program_raise.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_py {

namespace {

// Made once, under the interpreter lock, and kept for the life of the
// process (making them may import, which runs Python code: see `prepare`).
struct Known {
  PyObject* getsignal = nullptr;
  int signals = 0;
  PyObject* function_type = nullptr;
  PyObject* method_type = nullptr;
  // The opcodes at which the interpreter looks for an asynchronous
  // exception: a function's entry, a jump back, the return of a call.
  std::array<bool, 256> checks{};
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
    nb::object names = nb::module_::import_("opcode").attr("opname");
    const std::size_t count = std::min<std::size_t>(nb::len(names), made->checks.size());
    for (std::size_t op = 0; op < count; ++op) {
      nb::object item = names[op];
      Py_ssize_t size = 0;
      const char* text = PyUnicode_Check(item.ptr()) ? PyUnicode_AsUTF8AndSize(item.ptr(), &size) : nullptr;
      if (!text) {
        PyErr_Clear();
        continue;
      }
      const std::string_view n(text, static_cast<std::size_t>(size));
      made->checks[op] = n == "RESUME" || n == "JUMP_BACKWARD" || n.substr(0, 4) == "CALL" ||
                         n.substr(0, 7) == "PRECALL";
    }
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

// The code objects of the Python functions (and methods) in Python's signal
// table: a handler of the program's. korvex's own is a C function.
std::vector<nb::object> handler_codes(const Known& k) {
  std::vector<nb::object> codes;
  for (int number = 1; number < k.signals; ++number) {
    PyObject* got = PyObject_CallFunction(k.getsignal, "i", number);
    if (!got) {
      PyErr_Clear();
      continue;
    }
    nb::object handler = nb::steal(got);
    if (Py_TYPE(handler.ptr()) == reinterpret_cast<PyTypeObject*>(k.method_type)) {
      handler = attr_or_null(handler, "__func__");
    }
    if (!handler.is_valid() || Py_TYPE(handler.ptr()) != reinterpret_cast<PyTypeObject*>(k.function_type)) continue;
    if (nb::object code = attr_or_null(handler, "__code__"); code.is_valid()) codes.push_back(std::move(code));
  }
  return codes;
}

bool among(const std::vector<nb::object>& codes, nb::handle code) {
  for (const nb::object& c : codes) {
    if (c.is(code)) return true;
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
  const long at = PyLong_AsLong(lasti.ptr());
  if (at == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (at < 0 || at >= PyBytes_Size(bytes.ptr())) return false;
  const auto op = static_cast<unsigned char>(PyBytes_AsString(bytes.ptr())[at]);
  return k.checks[op];
}

}  // namespace

bool raised_for_program(nb::handle exception) {
  const Known* k = known();
  if (!k || !exception.is_valid() || exception.is_none()) return false;
  nb::object tb = nb::steal(PyException_GetTraceback(exception.ptr()));
  if (!tb.is_valid() || tb.is_none()) return false;
  const std::vector<nb::object> codes = handler_codes(*k);
  nb::object innermost;
  // A traceback is as long as the stack it unwound; bounded all the same.
  for (int depth = 0; depth < 4096 && tb.is_valid() && !tb.is_none(); ++depth) {
    nb::object frame = attr_or_null(tb, "tb_frame");
    nb::object code = frame.is_valid() ? attr_or_null(frame, "f_code") : nb::object();
    if (code.is_valid() && among(codes, code)) return true;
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
  const std::vector<nb::object> codes = handler_codes(*k);
  if (codes.empty()) return false;
  PyObject* current = reinterpret_cast<PyObject*>(PyEval_GetFrame());
  if (!current) return false;
  nb::object frame = nb::borrow(current);
  for (int depth = 0; depth < 4096 && frame.is_valid() && !frame.is_none(); ++depth) {
    nb::object code = attr_or_null(frame, "f_code");
    if (code.is_valid() && among(codes, code)) return true;
    frame = attr_or_null(frame, "f_back");
  }
  return false;
}

void prepare_program_raise() { (void)known(); }

}  // namespace korvex_py
