/*
 * Carries errors from SQLite to Python and values from Python to SQLite. A SqliteError that leaves
 * bound code reaches the registered translator, which picks a class by the primary result code and
 * attaches the full code with its symbolic name. In the other direction a Python object passes a
 * fixed order of type checks and becomes one alternative of SqlValue, copied out so that it no
 * longer depends on the object. Conversion and translation both touch Python objects, so the GIL
 * must be held for them.
 */
#include "server/history/py_sqlite.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <string>

namespace py = pybind11;

namespace vt::history {
namespace {

// Gives the name of an attribute of Python's sqlite3 module, so each string must be a class that
// exists there. The mask drops the extended part: SQLITE_CONSTRAINT_UNIQUE is 2067, 2067 & 0xff is
// 19, which is SQLITE_CONSTRAINT, hence IntegrityError.
const char* exception_class(int code) {
  switch (code & 0xff) {
    case SQLITE_INTERNAL:
    case SQLITE_NOTFOUND: return "InternalError";
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA: return "OperationalError";
    case SQLITE_CORRUPT: return "DatabaseError";
    case SQLITE_TOOBIG: return "DataError";
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return "IntegrityError";
    case SQLITE_MISUSE:
    case SQLITE_RANGE: return "InterfaceError";
    default: return "DatabaseError";
  }
}

// The symbolic name of a result code, extended codes included, as sqlite3 exceptions carry it
// in sqlite_errorname.
const char* error_name(int code) {
// The # operator takes the argument unexpanded, so X(SQLITE_BUSY) returns "SQLITE_BUSY" and not
// "5".
#define X(name) \
  case name:    \
    return #name;
  // Switches on the whole code, without a mask, so 2067 gives SQLITE_CONSTRAINT_UNIQUE. An
  // extended code that is not listed gives "unknown", not the name of its primary code.
  switch (code) {
    X(SQLITE_ERROR)
    X(SQLITE_INTERNAL)
    X(SQLITE_PERM)
    X(SQLITE_ABORT)
    X(SQLITE_BUSY)
    X(SQLITE_LOCKED)
    X(SQLITE_NOMEM)
    X(SQLITE_READONLY)
    X(SQLITE_INTERRUPT)
    X(SQLITE_IOERR)
    X(SQLITE_CORRUPT)
    X(SQLITE_NOTFOUND)
    X(SQLITE_FULL)
    X(SQLITE_CANTOPEN)
    X(SQLITE_PROTOCOL)
    X(SQLITE_EMPTY)
    X(SQLITE_SCHEMA)
    X(SQLITE_TOOBIG)
    X(SQLITE_CONSTRAINT)
    X(SQLITE_MISMATCH)
    X(SQLITE_MISUSE)
    X(SQLITE_NOLFS)
    X(SQLITE_AUTH)
    X(SQLITE_FORMAT)
    X(SQLITE_RANGE)
    X(SQLITE_NOTADB)
    X(SQLITE_NOTICE)
    X(SQLITE_WARNING)
    X(SQLITE_ERROR_MISSING_COLLSEQ)
    X(SQLITE_ERROR_RETRY)
    X(SQLITE_ERROR_SNAPSHOT)
    X(SQLITE_IOERR_READ)
    X(SQLITE_IOERR_SHORT_READ)
    X(SQLITE_IOERR_WRITE)
    X(SQLITE_IOERR_FSYNC)
    X(SQLITE_IOERR_DIR_FSYNC)
    X(SQLITE_IOERR_TRUNCATE)
    X(SQLITE_IOERR_FSTAT)
    X(SQLITE_IOERR_UNLOCK)
    X(SQLITE_IOERR_RDLOCK)
    X(SQLITE_IOERR_DELETE)
    X(SQLITE_IOERR_BLOCKED)
    X(SQLITE_IOERR_NOMEM)
    X(SQLITE_IOERR_ACCESS)
    X(SQLITE_IOERR_CHECKRESERVEDLOCK)
    X(SQLITE_IOERR_LOCK)
    X(SQLITE_IOERR_CLOSE)
    X(SQLITE_IOERR_DIR_CLOSE)
    X(SQLITE_IOERR_SHMOPEN)
    X(SQLITE_IOERR_SHMSIZE)
    X(SQLITE_IOERR_SHMLOCK)
    X(SQLITE_IOERR_SHMMAP)
    X(SQLITE_IOERR_SEEK)
    X(SQLITE_IOERR_DELETE_NOENT)
    X(SQLITE_IOERR_MMAP)
    X(SQLITE_IOERR_GETTEMPPATH)
    X(SQLITE_IOERR_CONVPATH)
    X(SQLITE_IOERR_VNODE)
    X(SQLITE_IOERR_AUTH)
    X(SQLITE_IOERR_BEGIN_ATOMIC)
    X(SQLITE_IOERR_COMMIT_ATOMIC)
    X(SQLITE_IOERR_ROLLBACK_ATOMIC)
    X(SQLITE_IOERR_DATA)
    X(SQLITE_IOERR_CORRUPTFS)
    X(SQLITE_LOCKED_SHAREDCACHE)
    X(SQLITE_LOCKED_VTAB)
    X(SQLITE_BUSY_RECOVERY)
    X(SQLITE_BUSY_SNAPSHOT)
    X(SQLITE_BUSY_TIMEOUT)
    X(SQLITE_CANTOPEN_NOTEMPDIR)
    X(SQLITE_CANTOPEN_ISDIR)
    X(SQLITE_CANTOPEN_FULLPATH)
    X(SQLITE_CANTOPEN_CONVPATH)
    X(SQLITE_CANTOPEN_DIRTYWAL)
    X(SQLITE_CANTOPEN_SYMLINK)
    X(SQLITE_CORRUPT_VTAB)
    X(SQLITE_CORRUPT_SEQUENCE)
    X(SQLITE_CORRUPT_INDEX)
    X(SQLITE_READONLY_RECOVERY)
    X(SQLITE_READONLY_CANTLOCK)
    X(SQLITE_READONLY_ROLLBACK)
    X(SQLITE_READONLY_DBMOVED)
    X(SQLITE_READONLY_CANTINIT)
    X(SQLITE_READONLY_DIRECTORY)
    X(SQLITE_ABORT_ROLLBACK)
    X(SQLITE_CONSTRAINT_CHECK)
    X(SQLITE_CONSTRAINT_COMMITHOOK)
    X(SQLITE_CONSTRAINT_FOREIGNKEY)
    X(SQLITE_CONSTRAINT_FUNCTION)
    X(SQLITE_CONSTRAINT_NOTNULL)
    X(SQLITE_CONSTRAINT_PRIMARYKEY)
    X(SQLITE_CONSTRAINT_TRIGGER)
    X(SQLITE_CONSTRAINT_UNIQUE)
    X(SQLITE_CONSTRAINT_VTAB)
    X(SQLITE_CONSTRAINT_ROWID)
    X(SQLITE_CONSTRAINT_PINNED)
    X(SQLITE_CONSTRAINT_DATATYPE)
    X(SQLITE_NOTICE_RECOVER_WAL)
    X(SQLITE_NOTICE_RECOVER_ROLLBACK)
    X(SQLITE_WARNING_AUTOINDEX)
    X(SQLITE_AUTH_USER)
    X(SQLITE_OK_LOAD_PERMANENTLY)
    X(SQLITE_OK_SYMLINK)
    default: return "unknown";
  }
#undef X
}

[[noreturn]] void raise_programming_error(const std::string& message) {
  py::object cls = py::module_::import("sqlite3").attr("ProgrammingError");
  // The error must be set before the throw, because error_already_set takes over whatever Python
  // error is pending.
  PyErr_SetString(cls.ptr(), message.c_str());
  throw py::error_already_set();
}

}  // namespace

void register_sqlite_error_translator() {
  py::register_exception_translator([](std::exception_ptr error) {
    try {
      // An exception of another type leaves this lambda again, which is how pybind11 knows to try
      // the next translator.
      if (error) std::rethrow_exception(error);
    } catch (const SqliteError& e) {
      // Running out of memory becomes Python's MemoryError, so this code must be caught before
      // exception_class, whose default would make it a DatabaseError.
      if ((e.code() & 0xff) == SQLITE_NOMEM) {
        PyErr_NoMemory();
        return;
      }
      py::object cls = py::module_::import("sqlite3").attr(exception_class(e.extended_code()));
      // The instance is built first because the two attributes belong on the object that is
      // raised; setting only a class and a message would leave no place for them.
      py::object exc = cls(py::str(e.what()));
      exc.attr("sqlite_errorcode") = e.extended_code();
      exc.attr("sqlite_errorname") = error_name(e.extended_code());
      PyErr_SetObject(cls.ptr(), exc.ptr());
    }
  });
}

// The position serves only the message for an unsupported type. Subclasses pass the int, float and
// str checks too, so True arrives at the int branch and becomes 1.
SqlValue to_sql_value(py::handle value, int position) {
  PyObject* obj = value.ptr();
  if (obj == Py_None) return std::monostate{};
  if (PyLong_Check(obj)) {
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(obj, &overflow);
    // The call reports a value out of range through the flag and sets no Python error itself, so
    // one is set here. For example, 2**63 - 1 still fits, while 2**63 sets the flag.
    if (overflow) {
      PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to SQLite INTEGER");
      throw py::error_already_set();
    }
    // -1 is also a legitimate value, so only a pending error tells a failure from it.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return static_cast<std::int64_t>(n);
  }
  if (PyFloat_Check(obj)) return PyFloat_AsDouble(obj);
  if (PyUnicode_Check(obj)) return value.cast<std::string>();
  if (PyObject_CheckBuffer(obj)) {
    // bytes() copies the buffer's contents, so a bytearray or memoryview changed later does not
    // alter the bound value.
    py::bytes bytes(py::reinterpret_borrow<py::object>(py::module_::import("builtins").attr("bytes")(value)));
    return Blob{bytes.cast<std::string>()};
  }
  raise_programming_error("Error binding parameter " + std::to_string(position) + ": type '" +
                          std::string(Py_TYPE(obj)->tp_name) + "' is not supported");
}

SqlValue to_stored_text_value(py::handle value, int position) {
  if (!PyUnicode_Check(value.ptr())) return to_sql_value(value, position);
  PyObject* bytes = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogatepass");
  if (!bytes) throw py::error_already_set();
  const auto owned = py::reinterpret_steal<py::bytes>(bytes);
  // The explicit size keeps NUL characters inside the text, and `owned` keeps the bytes alive
  // until they are copied.
  return std::string(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
}

}  // namespace vt::history
