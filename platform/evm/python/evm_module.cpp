// mervo._evm: the Python face of the platform event manager.
//
// dispatch() releases the interpreter lock while it waits and holds it while callbacks run,
// so native callbacks of client libraries and Python callbacks alike run on the dispatching
// thread with the lock held. A callback that leaves an exception pending stops the run there;
// dispatch() then raises it.
#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "evm.h"

namespace py = pybind11;

namespace
{

class EventManager;

// Context pointer handed to the native event manager for one Python callback. The owner's
// readers_, timers_ or posted_ keeps it alive while the native side may still use it; owner lets
// the captureless callbacks reach those containers.
struct PyCall {
    EventManager *owner;
    py::object fn;
};

// Runs with the interpreter lock held. A Python error is caught here so that no C++ exception
// unwinds through the event manager's loop.
void run_python(PyCall *call)
{
    // A callback may remove its own watch or timer, which frees `call`: hold the callable.
    py::object fn = call->fn;
    try {
        fn();
    } catch (py::error_already_set &e) {
        e.restore(); // left pending: evm_run_ready stops and dispatch() raises it
    }
}

// Wraps one native event manager and owns the Python callables registered with it. The native side
// holds only raw PyCall pointers, so a PyCall must outlive its watch, timer or posted call.
class EventManager
{
  public:
    EventManager() : evm_(evm_create()), owner_(std::this_thread::get_id())
    {
        if (!evm_)
            throw std::system_error(errno, std::generic_category(), "evm_create");
    }

    ~EventManager()
    {
        // Destroyed first, so that nothing native still points at the PyCalls freed next; readers_
        // and timers_ free theirs afterwards, as members.
        evm_destroy(evm_);
        for (PyCall *call : posted_)
            delete call;
    }

    EventManager(const EventManager &) = delete;
    EventManager &operator=(const EventManager &) = delete;

    uintptr_t native_handle() const { return reinterpret_cast<uintptr_t>(evm_); }

    int dispatch(py::object timeout)
    {
        // Converted before the interpreter lock is released, because to_ms() uses the Python API.
        int timeout_ms = to_ms(timeout);
        int rc;
        {
            // Lets other Python threads run, and call post(), during the wait; the end of the
            // block takes the lock back before an exception is thrown or a callback runs.
            py::gil_scoped_release unlocked;
            rc = evm_wait(evm_, timeout_ms);
        }
        if (rc < 0)
            throw std::system_error(-rc, std::generic_category(), "evm_wait");
        int ran = evm_run_ready(
            evm_, [](void *) { return PyErr_Occurred() ? 1 : 0; }, nullptr);
        // The run stopped after the callback that left the exception. Constructing
        // error_already_set takes the exception over, and the callbacks not yet run stay ready for
        // the next dispatch.
        if (PyErr_Occurred())
            throw py::error_already_set();
        return ran;
    }

    bool run_until(py::object predicate, double timeout)
    {
        using Clock = std::chrono::steady_clock;
        auto deadline = Clock::now() + std::chrono::duration<double>(timeout);
        // The predicate is asked before the clock, so a condition that already holds gives True
        // even with timeout 0, which otherwise gives False without dispatching.
        while (!truthy(predicate())) {
            double left = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            // Slices of at most 50 ms let it notice a condition that changes without any callback:
            // with 0.12 s left and nothing happening, the waits are about 50, 50 and 20 ms.
            dispatch(py::float_(std::min(left, 0.05)));
        }
        return true;
    }

    void add_reader(int fd, py::object fn)
    {
        check_thread();
        auto call = std::make_unique<PyCall>(PyCall{this, std::move(fn)});
        int rc = evm_fd_watch(
            evm_, fd, EVM_READ, [](evm_t *, int, uint32_t, void *ctx) { run_python(static_cast<PyCall *>(ctx)); },
            call.get());
        if (rc < 0)
            throw std::system_error(-rc, std::generic_category(), "add_reader");
        // Reached only when the watch was accepted: a second callback for a watched fd fails above
        // with EEXIST, and the first one stays.
        readers_[fd] = std::move(call);
    }

    void remove_reader(int fd)
    {
        check_thread();
        if (evm_fd_unwatch(evm_, fd) == 0)
            readers_.erase(fd);
    }

    uint64_t call_later(double delay, py::object fn, py::object interval)
    {
        check_thread();
        auto call = std::make_unique<PyCall>(PyCall{this, std::move(fn)});
        // None and 0 both mean one-shot; to_ms() rounds up, so a tiny positive interval still
        // repeats, 0.0001 s becoming 1 ms.
        uint64_t interval_ms = interval.is_none() ? 0 : uint64_t(to_ms(interval, "call_later() argument 'interval'"));
        bool repeating = interval_ms > 0;
        auto cb = repeating ? evm_timer_cb([](evm_t *, uint64_t, void *ctx) { run_python(static_cast<PyCall *>(ctx)); })
                            : evm_timer_cb([](evm_t *, uint64_t id, void *ctx) {
                                  auto *call = static_cast<PyCall *>(ctx);
                                  auto keep = std::move(call->owner->timers_[id]); // one-shot: gone after it fires
                                  call->owner->timers_.erase(id);
                                  run_python(call);
                              });
        uint64_t id = evm_timer_add(evm_, uint64_t(to_ms(py::float_(delay), "call_later() argument 'delay'")), interval_ms, cb, call.get());
        timers_[id] = std::move(call);
        return id;
    }

    bool cancel(uint64_t id)
    {
        check_thread();
        // False for an unknown id, a cancelled timer, or a one-shot that has fired or is running
        // now.
        if (evm_timer_cancel(evm_, id) != 0)
            return false;
        timers_.erase(id);
        return true;
    }

    // The one call that any Python thread may make.
    void post(py::object fn)
    {
        auto *call = new PyCall{this, std::move(fn)};
        posted_.insert(call); // under the interpreter lock, like every other change of posted_
        int rc = evm_post(
            evm_,
            [](evm_t *, void *ctx) {
                // Takes ownership back, so the PyCall is freed after its one run; it leaves
                // posted_ first, so the destructor cannot free it again.
                std::unique_ptr<PyCall> call(static_cast<PyCall *>(ctx));
                call->owner->posted_.erase(call.get());
                run_python(call.get());
            },
            call);
        if (rc < 0) {
            posted_.erase(call);
            delete call;
            throw std::system_error(-rc, std::generic_category(), "post");
        }
    }

  private:
    static bool truthy(const py::object &value)
    {
        int t = PyObject_IsTrue(value.ptr());
        if (t < 0)
            throw py::error_already_set();
        return t != 0;
    }

    // name: the method and parameter, for the TypeError of a value that is not a number.
    static int to_ms(py::handle timeout, const char *name = "dispatch() argument 'timeout'")
    {
        if (timeout.is_none())
            return -1;
        double seconds = PyFloat_AsDouble(timeout.ptr());
        if (seconds == -1.0 && PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError))
                throw py::error_already_set();
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "%s must be a number of seconds or None, not %.200s", name,
                         Py_TYPE(timeout.ptr())->tp_name);
            throw py::error_already_set();
        }
        if (std::isnan(seconds) || seconds < 0)
            throw py::value_error("timeout must be a non-negative number of seconds or None");
        // Rounds up so that a short wait does not become a zero wait: 0.0004 s gives 1 ms. The
        // cap, applied before the cast, keeps huge values and infinity within int.
        return int(std::min(std::ceil(seconds * 1000.0), 2147483647.0));
    }

    // Called first by the methods that change readers_ and timers_, which no lock protects; owner_
    // is the thread that created the object.
    void check_thread() const
    {
        if (std::this_thread::get_id() != owner_)
            throw std::runtime_error("EventManager: only post() may be called from another thread");
    }

    evm_t *evm_;
    std::thread::id owner_;
    std::map<int, std::unique_ptr<PyCall>> readers_;
    std::map<uint64_t, std::unique_ptr<PyCall>> timers_;
    // Raw pointers to calls queued and not yet run, kept so that the destructor can free them.
    std::set<PyCall *> posted_;
};

} // namespace

PYBIND11_MODULE(_evm, m)
{
    m.doc() = "Native event manager of the platform (epoll loop with fd watches, timers and posted calls).";
    py::class_<EventManager>(m, "EventManager")
        .def(py::init<>())
        .def_property_readonly("_native_handle", &EventManager::native_handle,
                               "Address of the native event manager, for platform client libraries.")
        .def("dispatch", &EventManager::dispatch, py::arg("timeout") = 0.0,
             "Wait at most timeout seconds (None: no limit) for something to be ready, then run what is "
             "ready on this thread. Returns how many callbacks ran; raises an exception a callback left.")
        .def("run_until", &EventManager::run_until, py::arg("predicate"), py::arg("timeout"),
             "Dispatch until predicate() is true (returns True) or timeout seconds pass (returns False).")
        .def("add_reader", &EventManager::add_reader, py::arg("fd"), py::arg("callback"))
        .def("remove_reader", &EventManager::remove_reader, py::arg("fd"))
        .def("call_later", &EventManager::call_later, py::arg("delay"), py::arg("callback"),
             py::arg("interval") = py::none(), "Run callback after delay seconds (then every interval). Returns an id.")
        .def("cancel", &EventManager::cancel, py::arg("timer_id"))
        .def("post", &EventManager::post, py::arg("callback"),
             "Queue callback for the dispatching thread; the one method any thread may call.");
}
