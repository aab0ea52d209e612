// A table keyed by text, compared exactly (bytes, case included). Lookups take string_view
// keys without building a std::string. Single-threaded: callers that share a table hold their
// own lock around it.
#ifndef KVXCPS_PLATFORM_TABLE_H
#define KVXCPS_PLATFORM_TABLE_H

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace kvx::platform {

template <class V>
class TextTable {
public:
    V* find(std::string_view key)
    {
        const auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    const V* find(std::string_view key) const
    {
        const auto it = map_.find(key);
        return it == map_.end() ? nullptr : &it->second;
    }
    // The entry of `key`, made value-initialised (empty) when absent. The reference stays valid
    // until that entry is erased.
    V& findOrAdd(std::string_view key)
    {
        const auto it = map_.find(key);
        if (it != map_.end()) return it->second;
        return map_.try_emplace(std::string(key)).first->second;
    }
    // True when an entry was removed.
    bool erase(std::string_view key)
    {
        const auto it = map_.find(key);
        if (it == map_.end()) return false;
        map_.erase(it);
        return true;
    }
    // Calls f(key, value) for each entry, in no particular order. `f` must not add or erase.
    template <class F>
    void forEach(F&& f)
    {
        for (auto& [key, value] : map_) f(std::as_const(key), value);
    }
    template <class F>
    void forEach(F&& f) const
    {
        for (const auto& [key, value] : map_) f(key, value);
    }
    std::size_t size() const { return map_.size(); }
    bool empty() const { return map_.empty(); }
    void clear() { map_.clear(); }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };
    std::unordered_map<std::string, V, Hash, std::equal_to<>> map_;
};

}  // namespace kvx::platform

#endif  // KVXCPS_PLATFORM_TABLE_H
