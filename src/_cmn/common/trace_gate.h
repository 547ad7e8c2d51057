// Trace texts built only when the logger would write them. A module's trace text often holds a
// whole table; building it costs more than the operation that logs it, and with tracing off
// nobody reads it.
#pragma once

#include <pybind11/pybind11.h>

namespace orbin
{

namespace py = pybind11;

// Whether logger wants trace texts. It says so through trace_enabled(); a logger that cannot
// say (a plain object with a td method) counts as wanting them.
bool logger_traces(py::handle logger);

// One module's gate in front of its logger's td(). Within a Scope (one native operation: a
// module function, a method, a platform callback) the logger is asked at most once, instead of
// once per text; outside any Scope it is asked at each text.
class TraceGate
{
  public:
    bool open(py::handle logger);

    // Sends the text that build() makes to logger.td, building it only when the gate is open.
    // build returns anything that converts to a Python object (a py::str, say).
    template <typename Build> void td(py::handle logger, Build &&build)
    {
        if (open(logger))
            logger.attr("td")(build());
    }

    class Scope
    {
      public:
        explicit Scope(TraceGate &gate) noexcept : gate_(gate) { ++gate_.depth_; }
        ~Scope()
        {
            if (--gate_.depth_ == 0)
                gate_.answer_ = -1;
        }
        Scope(const Scope &) = delete;
        Scope &operator=(const Scope &) = delete;

      private:
        TraceGate &gate_;
    };

  private:
    int depth_ = 0;   // Scopes open
    int answer_ = -1; // the logger's answer within them; -1 before it is asked
};

} // namespace orbin
