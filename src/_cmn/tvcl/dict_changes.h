// Whether any of a set of dicts has changed since the module last looked: what lets an index
// kept beside a table that Python code may change answer from itself while the table is as the
// index saw it, and rebuild itself otherwise.
//
// Python 3.12 and later notify changes (dict watchers): a change of a followed dict sets a flag,
// and asking costs nothing. Earlier versions notify nothing, but give every dict a version that
// changes with each change of it and is never given to another dict (PEP 509): asking reads the
// version of each followed dict, a pointer read per dict and no call into Python.
//
// The dicts followed are kept alive while followed, so that none is freed while followed. The
// module's own changes go through own(), after which the dict counts as unchanged again unless
// something else had changed it before.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#if PY_VERSION_HEX >= 0x030C0000
#define TVCL_DICT_WATCHERS 1
#endif

namespace tvcl
{

namespace py = pybind11;

class DictChanges
{
  public:
    // slot tells the module's instances apart (0 or 1): each has a watcher of its own.
    explicit DictChanges(int slot) : slot_(slot) {}
    DictChanges(const DictChanges &) = delete;
    DictChanges &operator=(const DictChanges &) = delete;

    // Follows nothing any more, and nothing has changed.
    void reset()
    {
#ifdef TVCL_DICT_WATCHERS
        for (const py::object &d : followed_)
            unwatch(d.ptr());
        dirty() = false;
#else
        versions_.clear();
#endif
        slot_of_.clear();
        followed_.clear();
    }

    // Follows d (a dict) as it is now.
    void follow(PyObject *d)
    {
        if (slot_of_.count(d))
            return;
#ifdef TVCL_DICT_WATCHERS
        if (watcher_ < 0) {
            watcher_ = PyDict_AddWatcher(slot_ == 0 ? on_change<0> : on_change<1>);
            if (watcher_ < 0)
                throw py::error_already_set();
        }
        if (PyDict_Watch(watcher_, d) < 0)
            throw py::error_already_set();
#else
        versions_.push_back(version(d));
#endif
        slot_of_[d] = followed_.size();
        followed_.push_back(py::reinterpret_borrow<py::object>(d));
    }

    // Room for count more dicts, taken at once.
    void reserve(size_t count)
    {
        followed_.reserve(followed_.size() + count);
        slot_of_.reserve(slot_of_.size() + count);
#ifndef TVCL_DICT_WATCHERS
        versions_.reserve(versions_.size() + count);
#endif
    }

    // Follows d no more (the index let it go).
    void unfollow(PyObject *d)
    {
        auto found = slot_of_.find(d);
        if (found == slot_of_.end())
            return;
        size_t at = found->second, last = followed_.size() - 1;
        slot_of_.erase(found);
#ifdef TVCL_DICT_WATCHERS
        unwatch(d);
#else
        versions_[at] = versions_[last];
        versions_.pop_back();
#endif
        if (at != last) {
            followed_[at] = std::move(followed_[last]);
            slot_of_[followed_[at].ptr()] = at;
        }
        followed_.pop_back();
    }

    // Whether a followed dict has changed since it was followed.
    bool changed() const
    {
#ifdef TVCL_DICT_WATCHERS
        return dirty();
#else
        for (size_t i = 0; i < versions_.size(); ++i)
            if (version(followed_[i].ptr()) != versions_[i])
                return true;
        return false;
#endif
    }

    // The module changes d itself (edit()): d counts as unchanged afterwards, unless it had
    // changed before.
    template <typename Edit> void own(PyObject *d, Edit &&edit)
    {
#ifdef TVCL_DICT_WATCHERS
        bool was = dirty();
        std::forward<Edit>(edit)();
        dirty() = was;
#else
        uint64_t before = version(d);
        std::forward<Edit>(edit)();
        auto found = slot_of_.find(d);
        if (found != slot_of_.end() && versions_[found->second] == before)
            versions_[found->second] = version(d);
#endif
    }

  private:
    int slot_;
    std::vector<py::object> followed_;
    std::unordered_map<PyObject *, size_t> slot_of_; // place in followed_
#ifdef TVCL_DICT_WATCHERS
    int watcher_ = -1;
    void unwatch(PyObject *d)
    {
        if (PyDict_Unwatch(watcher_, d) < 0)
            PyErr_Clear();
    }
    static bool &flag(int slot)
    {
        static bool flags[2] = {false, false};
        return flags[slot];
    }
    bool &dirty() const
    {
        return flag(slot_);
    }
    template <int Slot> static int on_change(PyDict_WatchEvent, PyObject *, PyObject *, PyObject *)
    {
        flag(Slot) = true;
        return 0;
    }
#else
    static uint64_t version(PyObject *d)
    {
        return reinterpret_cast<PyDictObject *>(d)->ma_version_tag;
    }
    std::vector<uint64_t> versions_; // of followed_, when followed or last changed by the module
#endif
};

} // namespace tvcl
