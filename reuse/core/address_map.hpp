// A map from object addresses to 64-bit values (open addressing, linear
// probing). Built by one thread; once built, any number of threads may look
// addresses up at once, since a lookup writes nothing.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::core {

class AddressMap {
public:
    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }

    // Sets the value of a (nonzero); may throw std::bad_alloc, leaving the
    // map as it was.
    void put(std::uintptr_t a, std::uint64_t value) {
        if ((size_ + 1) * 2 > table_.size())
            rehash(table_.empty() ? 16 : table_.size() * 2);
        if (place(table_, a, value))
            ++size_;
    }

    // The value of a, or null.
    const std::uint64_t* find(std::uintptr_t a) const noexcept {
        if (size_ == 0)
            return nullptr;
        const std::size_t mask = table_.size() - 1;
        for (std::size_t i = slot(a, mask);; i = (i + 1) & mask) {
            if (table_[i].key == a)
                return &table_[i].value;
            if (table_[i].key == 0)
                return nullptr;
        }
    }

    void clear() noexcept {
        if (table_.size() > 1024)
            std::vector<Item>().swap(table_);
        else
            for (Item& it : table_)
                it = Item{};
        size_ = 0;
    }

private:
    struct Item {
        std::uintptr_t key = 0;   // 0: free
        std::uint64_t value = 0;
    };

    static std::size_t slot(std::uintptr_t a, std::size_t mask) noexcept {
        return static_cast<std::size_t>(((a >> 4) * 0x9E3779B97F4A7C15ull) >> 32) & mask;
    }
    // Puts a into t (a power-of-two table with room); false if it was there.
    static bool place(std::vector<Item>& t, std::uintptr_t a, std::uint64_t value) noexcept {
        const std::size_t mask = t.size() - 1;
        for (std::size_t i = slot(a, mask);; i = (i + 1) & mask) {
            if (t[i].key == a) {
                t[i].value = value;
                return false;
            }
            if (t[i].key == 0) {
                t[i] = Item{a, value};
                return true;
            }
        }
    }
    void rehash(std::size_t capacity) {
        std::vector<Item> t(capacity);
        for (const Item& it : table_)
            if (it.key)
                place(t, it.key, it.value);
        table_.swap(t);
    }

    std::vector<Item> table_;
    std::size_t size_ = 0;
};

}  // namespace qv::core
