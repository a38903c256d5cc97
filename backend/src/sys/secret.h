#pragma once

#include <string>
#include <string_view>

namespace tinkerholt::sys {

// Overwrites the bytes of a buffer in a way the compiler may not elide.
void wipe(void* data, size_t size);
// Overwrites the whole buffer of the text (spare capacity included) and
// leaves it empty.
void wipe(std::string& text);

// A text that holds secret material (an access token, a credentials
// document). Its bytes are overwritten when it goes away; it cannot be
// copied, so no stray copy outlives the owner. Moving leaves the source empty.
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : m_value(std::move(value)) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) noexcept : m_value(std::move(other.m_value)) { other.clear(); }
    Secret& operator=(Secret&& other) noexcept {
        if (this != &other) {
            clear();
            m_value.swap(other.m_value);
        }
        return *this;
    }
    ~Secret() { clear(); }

    const std::string& value() const { return m_value; }
    std::string_view view() const { return m_value; }
    bool empty() const { return m_value.empty(); }

    // The buffer to fill in place; reserve before writing so it is not
    // reallocated (a reallocation would leave the old bytes behind).
    std::string& buffer() { return m_value; }

    void clear() { wipe(m_value); }

private:
    std::string m_value;
};

}  // namespace tinkerholt::sys
