// The pool of free cache objects of one table file (TRecordStack,
// TPageStack, TBlockStack): objects are recycled so that their image
// buffers keep their capacity.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/files/cache/cache_object.h"

namespace kelpar {

template <class T>
class TObjectStack {
    static_assert(std::is_base_of_v<TCacheObject, T>, "pooled objects derive from TCacheObject");

public:
    using Factory = std::function<std::unique_ptr<T>()>;

    // factory makes a new object sized for the file when the pool is empty;
    // reserve is the room the pool list starts with (it grows without limit).
    TObjectStack(Factory factory, size_t reserve) : factory_(std::move(factory)) {
        free_.reserve(reserve);
    }

    // The last pooled object, its image cleared (under its old number) and its
    // pins cleared; a new object when the pool is empty.
    std::unique_ptr<T> Pop() {
        std::unique_ptr<T> object;
        if (free_.empty()) {
            object = factory_();
        } else {
            object = std::move(free_.back());
            free_.pop_back();
            object->Reset();
        }
        object->ClearPins();
        object->older_ = nullptr;
        object->newer_ = nullptr;
        object->watcher_ = nullptr;
        object->on_dirty_ = false;
        object->place_ = TCacheObject::Place::Loose;
        return object;
    }

    // Takes the object back; an empty pointer is ignored. Never fails: with
    // no memory for a longer list the object is freed instead.
    void Push(std::unique_ptr<T> object) noexcept {
        if (!object) return;
        object->older_ = nullptr;
        object->newer_ = nullptr;
        object->watcher_ = nullptr;
        object->on_dirty_ = false;
        object->place_ = TCacheObject::Place::Pooled;
        try {
            free_.push_back(std::move(object));
        } catch (...) {
        }
    }

    // Frees every pooled object.
    void Clear() { free_.clear(); }

    size_t Count() const { return free_.size(); }

private:
    Factory factory_;
    std::vector<std::unique_ptr<T>> free_;
};

}  // namespace kelpar
