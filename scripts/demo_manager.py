#!/usr/bin/python3
"""The manager's side of the demo: what the application manager does with the four extension
modules, over the platform stand-in.

  1. starts orbin-server and drives an OrbinClient through a whole application life;
  2. opens the port-arbitration client and a TvclClient, registers an application's ports, lets
     the broker stand-in open, confirm and claim them, and shows the binds that reach the
     port-arbitration stand-in;
  3. raises one system message and shows the line that reached syslog.

Run by scripts/demo-manager (which gives it a private /dev/log to read syslog from); needs
PYTHONPATH=<build>/python and ORBIN_BUILD_DIR=<build>.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile

BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
WAIT = 5.0  # seconds, for every single step


def step(text):
    print(f"\n== {text}", flush=True)


def show(text):
    print(f"   {text}", flush=True)


class Failed(Exception):
    pass


def wait_for(evm, predicate, what):
    if not evm.run_until(predicate, WAIT):
        raise Failed(f"timed out waiting for {what}")


# -- 1. the manager's server and OrbinClient ------------------------------------------------------

def start_server(platform_dir):
    server = subprocess.Popen([os.path.join(BUILD_DIR, "bin", "orbin-server")], stdout=subprocess.PIPE,
                              text=True, env=dict(os.environ, ORBIN_PLATFORM_DIR=platform_dir))
    line = server.stdout.readline().strip()  # "orbin-server ready <socket>", or nothing if it died
    if not line.startswith("orbin-server ready"):
        server.kill()
        raise Failed("orbin-server did not start")
    show(line)
    return server


def application_life(evm):
    from mervo.orbin._cmn import requests as rq
    from mervo.orbin._cmn._orbin_api import OrbinClient

    seen = {"init": [], "connect": [], "disconnect": [], "responses": []}
    client = OrbinClient(evm,
                         init_status_cb=lambda **kw: seen["init"].append(kw),
                         connected_cb=lambda **kw: seen["connect"].append(kw),
                         disconnected_cb=lambda **kw: seen["disconnect"].append(kw),
                         resp_cb=lambda **kw: seen["responses"].append(kw["response"]))

    client.init()
    wait_for(evm, lambda: seen["init"], "INIT_STATUS")
    show(f"init        -> {seen['init'][0]}")
    client.connect()
    wait_for(evm, lambda: seen["connect"], "CONNECT")
    show(f"connect     -> {seen['connect'][0]}")

    app = "webapp"
    requests = [
        rq.ClientRegisterRequest(request_id=1, client_id="demo-manager"),
        rq.AppRegisterRequest(request_id=2, app_id=app, image="registry.local/webapp:1.0",
                              run_cmd="/usr/bin/webapp --port 8080"),
        rq.AppActivateRequest(request_id=3, app_id=app),
        rq.AppStartRequest(request_id=4, app_id=app),
        rq.AppExecRequest(request_id=5, app_id=app, command="uptime"),
        rq.AppGetInfoRequest(request_id=6, app_id=app),
        rq.AppGetStatsRequest(request_id=7, app_id=app),
        rq.AppStopRequest(request_id=8, app_id=app),
        rq.AppDeactivateRequest(request_id=9, app_id=app),
        rq.AppUnregisterRequest(request_id=10, app_id=app),
        rq.ClientUnregisterRequest(request_id=11, client_id="demo-manager"),
    ]
    for request in requests:
        count = len(seen["responses"])
        client.send_request(request)
        wait_for(evm, lambda: len(seen["responses"]) > count, f"the answer to {type(request).__name__}")
        show(f"{type(request).__name__:<24} -> {seen['responses'][-1]}")

    client.disconnect()
    wait_for(evm, lambda: seen["disconnect"], "DISCONNECT")
    show(f"disconnect  -> {seen['disconnect'][0]}")


# -- 2. ports: socket broker and port arbitration -------------------------------------------------

def register_ports(evm):
    from mervo.orbin._cmn import _delf, _tvcl
    from mervo.sim import pa, travin

    pa_client = _delf.delf_pa_client_open(7, 0, evm)
    pa.connect(0)  # the port-arbitration service answers: connection up
    evm.dispatch(0)
    show(f"port-arbitration client opened: {pa_client is not None}")

    tvcl = _tvcl.TvclClient(evm)
    tvcl.init()
    app, flow, ports = "webapp", 103, "8080:0:9090"
    _tvcl.register_ports(app, flow, ports)
    show(f"register_ports({app!r}, {flow}, {ports!r}) recorded: {_tvcl.apps_port_list}")

    travin.open()  # the broker's connection opens: _tvcl registers every recorded port again
    wait_for(evm, lambda: travin.calls("reg_sock_own") and not travin.pending(), "the resync")
    entries = [e for call in travin.calls("reg_sock_own") for e in call["entries"]]
    show(f"broker asked for {len(entries)} sockets:")
    for e in entries:
        show(f"  vrf 0x{e['vrf_id']:08x} proto {e['protocol']:>2} family {e['addr_family']:>2} port {e['port']}")
    show(f"registrations confirmed by the broker: {len(_tvcl.port_reg_list)}")

    tcp4 = [e for e in entries if e["protocol"] == socket.IPPROTO_TCP and e["addr_family"] == socket.AF_INET]
    travin.claim([(e["vrf_id"], e["protocol"], e["addr_family"], e["port"], 0) for e in tcp4],
                 flags=travin.FLAG_RESYNC)
    wait_for(evm, lambda: not travin.pending(), "the claim")
    show(f"broker claimed {len(tcp4)} TCP/IPv4 sockets; resync reported complete: "
         f"{len(travin.calls('notify_resync_complete')) == 1}")
    show("binds that reached the port-arbitration service:")
    for bind in pa.binds():
        for record in bind.records:
            r = pa.parse_record(record)
            show(f"  mode {bind.mode} l4 {r['l4proto']} l3 {r['l3proto']} port {r['lport']} "
                 f"vrf 0x{r['vrf_id']:08x} flow {r['flow_type']}")
    show(f"_delf.bind_list: {_delf.bind_list}")


# -- 3. a system message --------------------------------------------------------------------------

def system_message(syslog_sock):
    from mervo.orbin._cmn import _syslog

    show("_syslog.port_registration_failed(8080, b'refused by the broker')")
    _syslog.port_registration_failed(8080, b"refused by the broker")
    if syslog_sock is None:
        show("(no private /dev/log here: the line went to the machine's syslog)")
        return
    syslog_sock.settimeout(WAIT)
    show(f"syslog received: {syslog_sock.recv(4096).decode(errors='replace')}")


def open_private_syslog():
    """Binds /dev/log when scripts/demo-manager gave this process a private one."""
    if os.environ.get("ORBIN_DEMO_PRIVATE_DEVLOG") != "1":
        return None
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("/dev/log")
    return sock


def main():
    from mervo.event_manager import EventManager

    platform_dir = tempfile.mkdtemp(prefix="orbin-demo-")
    os.environ["ORBIN_PLATFORM_DIR"] = platform_dir
    server = None
    syslog_sock = open_private_syslog()
    try:
        evm = EventManager()
        step("orbin-server: the manager's server, registered as the service \"orbin\"")
        server = start_server(platform_dir)
        step("OrbinClient: a whole application life")
        application_life(evm)
        step("_tvcl and _delf: an application's ports")
        register_ports(evm)
        step("_syslog: one system message")
        system_message(syslog_sock)
        print("\nmanager demo: done")
        return 0
    except Failed as e:
        print(f"\nmanager demo FAILED: {e}", file=sys.stderr)
        return 1
    finally:
        if server is not None:
            server.terminate()
            try:
                server.wait(WAIT)
            except subprocess.TimeoutExpired:
                server.kill()
        if syslog_sock is not None:
            syslog_sock.close()
        shutil.rmtree(platform_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
