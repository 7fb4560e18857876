#pragma once

// Application state: one value per type, shared by reference count. A second
// placement of a type never replaces the first.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace zv::core {

class StateRegistry {
public:
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        const auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    template <class T>
    bool contains() const {
        return get<T>() != nullptr;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace zv::core
