// The state of an extension module, the one way every module keeps it: made by the module's
// initialisation, once per process, and kept for the rest of the process (an extension module
// is never unloaded, and the platform may call its callbacks for as long as the process runs).
//
//   PYBIND11_MODULE(_tvcl, m)
//   {
//       auto making = orbin::ProcessState<tvcl::State>::make("_tvcl"); // ImportError the second time
//       tvcl::State &st = making.state();
//       ...
//       making.done();
//   }
//
// An initialisation that fails leaves no state behind, so that the import can be tried again.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace orbin
{

template <class State> class ProcessState
{
  public:
    class Making
    {
      public:
        explicit Making(State *state) : state_(state) {}
        ~Making()
        {
            if (state_) { // the initialisation failed
                instance_ = nullptr;
                delete state_;
            }
        }
        Making(const Making &) = delete;
        Making &operator=(const Making &) = delete;

        State &state() { return *state_; }
        void done() { state_ = nullptr; }

      private:
        State *state_;
    };

    // The state of a first initialisation; ImportError "<module> can be initialised once per
    // process" for any later one.
    static Making make(const char *module)
    {
        if (instance_) // pybind11's module initialisation raises this one as ImportError with its text
            throw pybind11::import_error(std::string(module) + " can be initialised once per process");
        instance_ = new State;
        return Making(instance_);
    }

    static State &get() { return *instance_; }

  private:
    static inline State *instance_ = nullptr;
};

} // namespace orbin
