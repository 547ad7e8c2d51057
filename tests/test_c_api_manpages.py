"""The section-3 pages of liborbin_api, as the build writes them from the headers: every function
the library exports is either on a page that `man <function>` finds, or listed apart as an
internal step on liborbin_api(3); every function the example client calls has its page; and
every page renders without a warning (as lintian checks it)."""
import os
import re
import subprocess

import pytest

from test_readme import BUILD_DIR, ROOT

MAN3 = os.path.join(BUILD_DIR, "man", "man3")
LIBRARY = os.path.join(BUILD_DIR, "lib", "liborbin_api.so")


def tool_env(**settings):
    """The environment for system tools (man, troff, nm): no sanitizer runtime preloaded into
    them, which the sanitized suites give the interpreter."""
    env = dict(os.environ, **settings)
    env.pop("LD_PRELOAD", None)
    return env


def page(name):
    """The text of <name>.3 as man shows it, from the build's pages."""
    path = os.path.join(MAN3, f"{name}.3.gz")
    assert os.path.exists(path), f"no manual page {name}(3) in {MAN3}"
    run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path], capture_output=True,
                         text=True, timeout=60, env=tool_env(LC_ALL="C.UTF-8"))
    assert run.returncode == 0 and not run.stderr, run.stderr
    text = subprocess.run(["man", "-l", path], capture_output=True, text=True, timeout=60,
                          env=tool_env(LC_ALL="C.UTF-8", MANWIDTH="1000")).stdout
    return re.sub(r".\x08", "", text)


def exported_functions():
    out = subprocess.run(["nm", "-D", "--defined-only", LIBRARY], capture_output=True, text=True,
                         env=tool_env(), check=True).stdout
    return sorted(m.group(1) for m in re.finditer(r" T (\w+)$", out, re.M))


def section(text, title):
    """Lines of a rendered page's section or subsection `title`, up to the next heading."""
    m = re.search(rf"^ {{0,3}}{title}\n(.*?)(?=^ {{0,3}}\S|\Z)", text, re.M | re.S)
    return m.group(1) if m else ""


def test_example_client_calls_only_functions_with_a_page():
    called = set(re.findall(r"\b((?:orbin|evm)_\w+)\(", open(os.path.join(ROOT, "examples", "minimal_client.c")).read()))
    assert called >= {"orbin_init_async", "orbin_connect_async", "orbin_send_msg_async", "orbin_strerror",
                      "evm_create", "evm_dispatch", "evm_destroy"}
    for function in sorted(called):
        assert re.search(rf"\b{function}\b", section(page(function), "NAME")), function


CODEC = re.compile(r"wexl_\w+?_(encode_ext|decode_ext|duplicate|free_ext)")


def test_every_exported_function_has_a_page_or_is_an_internal_step():
    internal = section(page("liborbin_api"), "Internal steps")
    codec = page("wexl")  # the codec family, once for every message M
    missing = []
    for function in exported_functions():
        family = CODEC.fullmatch(function)
        if family:
            documented = f"wexl_M_{family.group(1)}(" in codec
        else:
            documented = os.path.exists(os.path.join(MAN3, f"{function}.3.gz")) or re.search(rf"\b{function}\b",
                                                                                            internal)
        if not documented:
            missing.append(function)
    assert not missing


@pytest.mark.parametrize("name", sorted(p[:-len(".3.gz")] for p in os.listdir(MAN3)) if os.path.isdir(MAN3) else [])
def test_page_renders_without_warnings(name):
    assert section(page(name), "NAME").strip()


THREAD_RULE = ("One thread: every call of liborbin_api and of the event manager, except evm_post(), is made on "
               "the thread that dispatches the event manager given to orbin_init_async(), and every callback runs "
               "on that thread, inside evm_dispatch(). Nothing takes a lock.")


def words(text):
    return " ".join(re.sub(r"^\s*\*", " ", text, flags=re.M).split())


def test_one_thread_rule_stated_the_same_in_the_headers_and_pages():
    for header in ["client_api/include/orbin_async_api.h", "platform/evm/include/evm.h", "platform/ipc/include/ipc.h"]:
        assert THREAD_RULE in words(open(os.path.join(ROOT, header)).read()), header
    for name in ["orbin_async_api", "evm"]:
        assert THREAD_RULE in words(page(name).replace("\u2010", "")), name


@pytest.mark.parametrize("question", ["What a callback may call", "Requests in flight when the connection ends",
                                      "Request ids", "NULL and empty strings", "Teardown", "Linking"])
def test_the_api_page_answers(question):
    assert f"{question}." in words(page("orbin_init_async")) or f"{question}:" in words(page("orbin_init_async"))


def test_link_line_of_every_page_is_pkg_config():
    for name in ["orbin_init_async", "orbin_disconnect_async", "evm_create", "evm_dispatch", "evm_destroy"]:
        assert "pkg-config --cflags --libs orbin_api" in words(section(page(name), "LIBRARY")), name
