// mervo.kerrno._kerrno: the native success test of platform error codes, for Python and, as a
// capsule, for extension modules; and the one-line description of a code.
#include <dlfcn.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kerrno.h"

namespace py = pybind11;

static int kerrno_is_ok(uint32_t code)
{
    return code == 0;
}

// The texts of the codes are the client library's (orbin_strerror), which knows its own codes
// and those of the IPC library and service directory. The platform does not depend on it: when
// the library cannot be loaded, codes have no description.
using strerror_fn = const char *(*)(uint32_t);

static void *open_in_search_path_of_this_module()
{
    Dl_info self;
    void *me = dladdr(reinterpret_cast<void *>(&open_in_search_path_of_this_module), &self)
                   ? dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD)
                   : nullptr;
    Dl_serinfo size;
    if (!me || dlinfo(me, RTLD_DI_SERINFOSIZE, &size) != 0)
        return nullptr;
    std::vector<char> buffer(size.dls_size);
    auto *info = reinterpret_cast<Dl_serinfo *>(buffer.data());
    *info = size;
    void *lib = nullptr;
    if (dlinfo(me, RTLD_DI_SERINFO, info) == 0)
        for (unsigned i = 0; i < info->dls_cnt && !lib; ++i)
            lib = dlopen((std::string(info->dls_serpath[i].dls_name) + "/" + KERRNO_TEXTS_LIBRARY).c_str(),
                         RTLD_NOW | RTLD_LOCAL);
    dlclose(me);
    return lib;
}

static strerror_fn find_strerror()
{
    void *lib = dlopen(KERRNO_TEXTS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    // A dlopen that goes through an interposer (a sanitizer runtime) does not search this
    // module's run path: search it by hand.
    if (!lib)
        lib = open_in_search_path_of_this_module();
    return lib ? reinterpret_cast<strerror_fn>(dlsym(lib, "orbin_strerror")) : nullptr;
}

static std::optional<std::string> describe(uint32_t code)
{
    static strerror_fn texts = find_strerror();
    const char *text = texts && code != 0 ? texts(code) : nullptr;
    if (!text || strcmp(text, KERRNO_UNKNOWN_TEXT) == 0)
        return std::nullopt;
    return std::string(text);
}

PYBIND11_MODULE(_kerrno, m)
{
    m.doc() = "Native part of mervo.kerrno.";
    m.def(
        "is_ok", [](uint32_t code) { return kerrno_is_ok(code) != 0; }, py::arg("code"),
        "True when the 32-bit platform error code means success.");
    m.def("describe", &describe, py::arg("code"),
          "The code's name and meaning (\"ZARQ_ERR_NOT_FOUND, no such service ...\"), or None when unknown.");
    m.attr("_is_ok_api") = py::capsule(reinterpret_cast<void *>(&kerrno_is_ok), KERRNO_IS_OK_CAPSULE);
}
