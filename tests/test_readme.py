"""The README's examples, taken from README.md when the test runs and run as they stand.

Shell and Python examples run in a directory laid out like the top of a checkout (`build` and
`examples` link to the real ones), with HOME and ORBIN_PLATFORM_DIR of their own; where a
fenced `text` block follows an example, the example must print exactly that. The relay example
runs in a private mount namespace, so that its namespace names are its own.
"""
import os
import re
import select
import signal
import subprocess
import time
from dataclasses import dataclass

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD_DIR = os.environ.get("ORBIN_BUILD_DIR", os.path.join(ROOT, "build"))
README = os.path.join(ROOT, "README.md")
EXAMPLE = os.path.join(ROOT, "examples", "minimal_client.c")


@dataclass
class Block:
    lang: str
    text: str
    output: str | None  # the fenced `text` block right after it, if any


def readme_blocks():
    blocks = []
    end = 0
    for m in re.finditer(r"^```(\w*)\n(.*?)^```\n", open(README).read(), re.M | re.S):
        lang, text = m.groups()
        if lang == "text" and blocks and not m.string[end:m.start()].strip():
            blocks[-1].output = text
        else:
            blocks.append(Block(lang, text, None))
        end = m.end()
    return blocks


def block(lang, marker):
    """The one block of `lang` whose text holds `marker`."""
    found = [b for b in readme_blocks() if b.lang == lang and marker in b.text]
    assert len(found) == 1, f"README.md: {len(found)} {lang} blocks hold {marker!r}, expected one"
    return found[0]


def python_run_command():
    """How the README says to run a Python example, with FILE for the file's name."""
    m = re.search(r"`(PYTHONPATH=build/python /usr/bin/python3 FILE)`", open(README).read())
    assert m, "README.md no longer says how to run the Python examples"
    return m.group(1)


def python_blocks():
    params = []
    for b in readme_blocks():
        if b.lang == "python":
            module = re.search(r"import (_\w+)|_cmn\.(_\w+) import", b.text)
            params.append(pytest.param(b, id=module.group(1) or module.group(2)))
    return params


def sanitized_build():
    return "ORBIN_SANITIZE:BOOL=ON" in open(os.path.join(BUILD_DIR, "CMakeCache.txt")).read()


def read_line(stream, seconds):
    """One line of `stream`, or '' after `seconds`."""
    ready, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if ready else ""


def stop(proc):
    """Ends `proc` and everything it started (its own session)."""
    if proc.poll() is None:
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(10)


@pytest.fixture(scope="module")
def checkout(tmp_path_factory):
    top = tmp_path_factory.mktemp("checkout")
    os.symlink(BUILD_DIR, top / "build")
    os.symlink(os.path.join(ROOT, "examples"), top / "examples")
    (top / "home").mkdir()
    env = dict(os.environ, HOME=str(top / "home"), ORBIN_PLATFORM_DIR=str(top / "platform"))
    # The shell examples run system tools, which must not get a sanitizer runtime preloaded
    # (the sanitized programs carry their own); the Python examples get it back.
    for name in ("PYTHONPATH", "PKG_CONFIG_PATH", "LD_PRELOAD"):
        env.pop(name, None)
    return top, env


@pytest.fixture(scope="module")
def server(checkout):
    """The README's orbin-server, as in a terminal of its own."""
    top, env = checkout
    proc = subprocess.Popen(["bash", "-c", block("sh", "build/bin/orbin-server").text], cwd=top, env=env,
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        line = read_line(proc.stdout, 10)
        assert line.startswith("orbin-server ready"), f"orbin-server did not start: {line!r}"
        yield
    finally:
        stop(proc)


def squeezed(c_code):
    """C code without comments and white space."""
    return re.sub(r"\s+", "", re.sub(r"/\*.*?\*/|//[^\n]*", "", c_code, flags=re.S))


def test_c_example_is_an_excerpt_of_the_example_file():
    # The README shows parts of the file in order, with "..." (or "/* ... */") for what it leaves
    # out; layout and comments may differ.
    parts = re.split(r"^[ \t]*(?:\.\.\.|/\* \.\.\. \*/)[ \t]*\n", block("c", "main(").text, flags=re.M)
    example = squeezed(open(EXAMPLE).read())
    at = 0
    for part in parts:
        found = example.find(squeezed(part), at)
        assert found >= 0, f"this part of README.md's C example is not in {EXAMPLE}:\n{part}"
        at = found + len(squeezed(part))


def test_c_example_builds_and_runs_against_orbin_server(checkout, server):
    if sanitized_build():
        pytest.skip("a client built with plain cc cannot link the sanitized library")
    top, env = checkout
    run = subprocess.run(["bash", "-e", "-c", block("sh", "pkg-config --cflags --libs orbin_api").text], cwd=top,
                         env=env, capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("example", python_blocks())
def test_python_example_prints_what_the_readme_shows(example, checkout, server):
    top, env = checkout
    (top / "example.py").write_text(example.text)
    python_env = dict(env, **{k: v for k, v in os.environ.items() if k == "LD_PRELOAD"})
    run = subprocess.run(["bash", "-c", python_run_command().replace("FILE", "example.py")], cwd=top,
                         env=python_env, capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout == example.output


def test_tvcl_docstring_holds_the_readme_example():
    from mervo.orbin._cmn import _tvcl

    # Its code lines in order; a docstring may write them as a doctest, with its output between.
    # (`in` on an iterator consumes it up to the match, so each line is looked for after the last.)
    doc = [re.sub(r"^(>>>|\.\.\.) ", "", line.strip()).strip() for line in (_tvcl.__doc__ or "").splitlines()]
    lines = iter(doc)
    missing = [line.strip() for line in block("python", "_tvcl.register_ports").text.splitlines()
               if line.strip() and line.strip() not in lines]
    assert not missing, f"_tvcl's docstring lacks the README's example from: {missing[0]!r}"


@pytest.mark.skipif(os.geteuid() != 0, reason="the relay example needs root")
def test_relay_example_reaches_the_destination_vrf(checkout):
    top, env = checkout
    start, use = block("sh", "ip netns add"), block("sh", "curl")
    relay_log = top / "relay.log"
    # One shell, as a user types the two blocks, inside a mount namespace whose /run/netns is its own.
    proc = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "bash", "-e"], cwd=top, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    try:
        proc.stdin.write("mkdir -p /run/netns; mount -t tmpfs readme-test /run/netns\n" + start.text)
        proc.stdin.flush()
        deadline = time.monotonic() + 30
        while "Session started" not in (relay_log.read_text() if relay_log.exists() else ""):
            assert time.monotonic() < deadline and proc.poll() is None, "the relay did not start"
            time.sleep(0.2)
        out, _ = proc.communicate(use.text, timeout=60)
        log = relay_log.read_text()
        assert proc.returncode == 0, out + log
        assert out == use.output, log
    finally:
        stop(proc)


def test_layout_names_only_directories_that_exist():
    """Every directory of the layout section is in the tree, and so are the module directories
    named beside src/_cmn/."""
    layout = block("", "client_api/include/").text
    named = [line.split()[0] for line in layout.splitlines() if line and not line[0].isspace()]
    modules = re.search(r"^src/_cmn/(.*?)\n(?=\S)", layout, re.M | re.S).group(1)
    named += ["src/_cmn/" + d for d in re.findall(r"\b(\w+)/", modules)]
    missing = [d for d in named if not os.path.isdir(os.path.join(ROOT, d))]
    assert named and missing == []
