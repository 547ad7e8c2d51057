// _tvcl: registers hosted applications' TCP and UDP ports with the platform's socket broker,
// registers them again whenever the broker connection opens, and binds the sockets the broker
// reports claimed through _delf.
#include <pybind11/pybind11.h>

#include "bookkeeping.h"
#include "callback_holders.h"
#include "module_global.h"
#include "port_requests.h"
#include "process_state.h"
#include "required_import.h"
#include "tvcl_client.h"
#include "tvcl_state.h"

namespace py = pybind11;

namespace
{

// Becomes the module's docstring. The example registers host-order port 8080, and the records show
// 36895, the same two bytes swapped. One port yields four records, one for each pair of transport
// protocol and address family.
constexpr const char kDoc[] = R"doc(Registers hosted applications' ports with the platform's socket broker.

Example, over the platform stand-in, whose broker (mervo.sim.travin) opens the connection only
when told to; every open registers the recorded ports again:

>>> from mervo.event_manager import EventManager
>>> from mervo.orbin._cmn import _tvcl
>>> import mervo.sim.travin
>>> evm = EventManager()
>>> tvcl = _tvcl.TvclClient(evm)
>>> tvcl.init()
>>> mervo.sim.travin.open()
>>> _tvcl.register_ports("webapp", 103, "8080")
>>> evm.run_until(lambda: len(_tvcl.port_reg_list) == 4, 5.0)
True
>>> print(_tvcl.apps_port_list)
{'webapp': {8080: 103}}
>>> for registration in _tvcl.port_reg_list:
...     print(registration)
{'l4proto': 17, 'l3proto': 2, 'port': 36895, 'vrfid': 1610612736}
{'l4proto': 17, 'l3proto': 10, 'port': 36895, 'vrfid': 1610612736}
{'l4proto': 6, 'l3proto': 2, 'port': 36895, 'vrfid': 1610612736}
{'l4proto': 6, 'l3proto': 10, 'port': 36895, 'vrfid': 1610612736}
>>> _tvcl.unregister_app_all_ports("webapp")
>>> evm.run_until(lambda: not _tvcl.port_reg_list, 5.0)
True
>>> print(_tvcl.apps_port_list, _tvcl.port_reg_list)
{'webapp': {}} []
)doc";

// Imports what the module relies on; any failure fails the import of _tvcl.
void import_platform(tvcl::State &st)
{
    // These results are dropped: the imports are there so that a missing module fails now and not
    // at first use.
    for (const char *name : {"logging", "weakref", "inspect", "collections", "enum", "socket"})
        py::module_::import(name);
    st.logging = py::module_::import("logging");
    st.zip = py::module_::import("builtins").attr("zip");
    st.errors = orbin::PlatformErrors::import();
    // client_init checks its evm argument against this type.
    st.event_manager_type = orbin::required_import("mervo.event_manager", {"SigEvent"}).attr("EventManager");
    orbin::required_import("mervo.wirelet", {"Channel", "Connection"});
    // The function itself is kept, so rebinding the name in mervo.tabul later has no effect here.
    st.vrf_name_to_id = py::module_::import("mervo.tabul").attr("vrf_name_to_id");
    py::module_::import("mervo.orbin._cmn.requests");
    py::module_::import("mervo.langtools");
    py::module_::import("mervo.quenta");
    st.delf = py::module_::import("mervo.orbin._cmn._delf");
    st.syslog = py::module_::import("mervo.orbin._cmn._syslog");
}

} // namespace

PYBIND11_MODULE(_tvcl, m)
{
    // The state has to exist before the steps below, which fill it in or reach it through state().
    auto making = orbin::ProcessState<tvcl::State>::make("_tvcl");
    tvcl::State &st = making.state();
    import_platform(st);

    m.doc() = kDoc;
    // This is the module's live namespace: storing ctx in it changes the module attribute, and a
    // _log rebound from Python is picked up on the next read.
    st.globals = m.attr("__dict__");
    // The order is binding: RegIndex pairs these keys by position with its values, width limits
    // and shifts.
    st.reg_keys = py::make_tuple("l4proto", "l3proto", "port", "vrfid");
    st.port_key = py::str("port");
    st.log_name = orbin::interned("_log");
    st.ctx_name = orbin::interned("ctx");
    st.no_port = py::str("0");
    st.default_vrf = py::bytes("default");

    m.attr("_log") = py::module_::import("mervo.orbin._cmn.logger").attr("get_logger")("orbin.tvcl");
    orbin::install_callback_holders(m);
    // Both containers are shared with Python, not copied. Native code keeps using these objects,
    // so Python must change them in place; rebinding the module attribute would not reach the
    // native side.
    m.attr("apps_port_list") = st.apps_port_list;
    m.attr("port_reg_list") = st.port_reg_list;
    m.attr("ctx") = py::none();
    // Has the same value as kFlagResync, which client_claim_resp compares with.
    m.attr("TV_CLIENT_FLAG_RESYNC") = 1;
    m.attr("ENCODING") = "utf-8";

    // ctx_client() checks ctx against this type, so it must be set before a client can be used.
    st.client_type = tvcl::create_client_type();
    m.attr("TvclClient") = py::handle(reinterpret_cast<PyObject *>(st.client_type));
    tvcl::def_bookkeeping(m);
    tvcl::def_port_requests(m);
    // Reached only when all earlier steps succeeded, since a failure leaves the function by
    // exception.
    making.done();
}
